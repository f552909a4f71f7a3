// Measures the interface in Debian's Chromium against floors taken in the same
// run, and prints a table of ratios: the first home view after start, a podcast
// page of a 10,000-episode feed, the library view of a 10,000-entry library, the
// processor time of the 3 s state refresh over that library (page and server
// together), a click's round trip from the page while an episode plays, a
// community channel of 1,000 messages and its unchanged 7 s refresh, and the
// community's content check per message.
// Usage: DIZUDOR_BINARY=<seam build> node bench/ui_bench.mjs
import fs from 'node:fs';
import { call, serve, stop, sleep } from '../tests/e2e/lib/program.mjs';
import { browser, closeBrowser } from '../tests/e2e/lib/browser.mjs';
import { libraryOf, libraryPodcast } from '../tests/e2e/lib/library.mjs';
import { worldEnv } from '../tests/e2e/lib/world.mjs';
import { startWorld } from '../tests/fakes/world.mjs';
import { bigFeedRoute } from '../tests/fakes/catalogue.mjs';
import { feedRoute, rss } from '../tests/fakes/podcasts.mjs';
import { wavRoute } from '../tests/fakes/audio.mjs';
import { attachCommunity } from '../tests/fakes/community.mjs';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const rows = [];
const row = (what, value, floor, unit, goal = '') =>
  rows.push({ what, value: value.toFixed(1) + unit, floor: floor.toFixed(1) + unit, ratio: (value / floor).toFixed(2), goal });

const folders = [];
const folder = (n) => {
  const dir = libraryOf(n, { podcast: { ...libraryPodcast, artwork: '' } });
  folders.push(dir);
  return dir;
};

// Draw time of the current view: the script, then style, layout and paint of the next frame.
const drawOnce = (page) => page.evaluate(() => new Promise((resolve) => {
  const t0 = performance.now();
  render();
  requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
}));

async function drawTime(page, setup, times = 7) {
  await page.evaluate(setup);
  await drawOnce(page);
  const out = [];
  for (let i = 0; i < times; i++) out.push(await drawOnce(page));
  return median(out);
}

const emptyView = () => { view = 'favorites'; };

async function openPage(app, width = 1280, args = []) {
  const b = await browser(args);
  const context = await b.newContext({ viewport: { width, height: 860 }, locale: 'pt-PT' });
  const page = await context.newPage();
  return { context, page };
}

const world = await startWorld();
const playing = { title: 'Tocar', guid: 'tocar-1', pubDate: new Date(Date.UTC(2025, 0, 1)).toUTCString(), duration: '120',
  url: 'https://audio.fake.test/tocar.wav', type: 'audio/wav' };
world.podcasts.setRoutes([bigFeedRoute('/big.xml', 10000), feedRoute('feeds.fake.test', '/play.xml', rss({ title: 'Tocar', items: [playing] })),
  wavRoute('audio.fake.test', '/tocar.wav', { seconds: 120 })]);
const env = worldEnv(world);
await browser();

// 1. Start to the first drawn home view, against an empty view drawn in the same page.
{
  const starts = [];
  let empty = 0;
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now();
    const app = await serve(folder(0), { env });
    const { context, page } = await openPage(app);
    await page.goto(app.address);
    await page.waitForFunction(() => renderEpoch > 0 && document.querySelector('#content .page-title'));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    starts.push(performance.now() - t0);
    if (i === 0) empty = await drawTime(page, emptyView);
    await context.close();
    await stop(app);
  }
  row('start to first home view (program start included)', median(starts), empty, ' ms');
}

// 2. Podcast page of a 10,000-episode feed, 150 rows shown.
{
  const app = await serve(folder(0), { env });
  const { context, page } = await openPage(app);
  await page.goto(app.address);
  await page.waitForFunction(() => renderEpoch > 0);
  const empty = await drawTime(page, emptyView);
  await page.evaluate(() => openFeed({ feed: 'https://feeds.fake.test/big.xml', title: 'x' }));
  await page.waitForFunction(() => feed && feed.result && document.querySelectorAll('#content .row').length === 150, null, { timeout: 60000 });
  const full = await drawTime(page, () => { view = 'feed'; });
  row('podcast page, 10,000 episodes (150 rows) / empty view', full, empty, ' ms', '< 5×');
  await context.close();
  await stop(app);
}

// 3 and 4. The library view of 10,000 entries, and the processor time of the
// periodic refresh: every process of the browser, and the server, over 30 s.
const ticks = 100; // clock ticks per second of /proc/<pid>/stat on Linux
function serverSeconds(app) {
  const fields = fs.readFileSync(`/proc/${app.child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks; // utime and stime
}

async function refreshCost(page, app, seconds = 30) {
  const cdp = await page.context().browser().newBrowserCDPSession();
  const browserSeconds = async () => (await cdp.send('SystemInfo.getProcessInfo')).processInfo.reduce((sum, p) => sum + p.cpuTime, 0);
  const t0 = performance.now();
  const [b0, s0] = [await browserSeconds(), serverSeconds(app)];
  await sleep(seconds * 1000);
  const [b1, s1] = [await browserSeconds(), serverSeconds(app)];
  const wall = (performance.now() - t0) / 1000;
  await cdp.detach();
  return { page: (b1 - b0) / wall, server: (s1 - s0) / wall };
}

{
  const small = await serve(folder(0), { env });
  const smallPage = await openPage(small);
  await smallPage.page.goto(small.address);
  await smallPage.page.waitForFunction(() => renderEpoch > 0);
  await smallPage.page.evaluate(() => nav('library'));
  const idle = await refreshCost(smallPage.page, small);
  await smallPage.context.close();
  await stop(small);

  const big = await serve(folder(10000), { env });
  const { context, page } = await openPage(big);
  await page.goto(big.address);
  await page.waitForFunction(() => renderEpoch > 0 && Object.keys(state.entries).length === 10000, null, { timeout: 60000 });
  const empty = await drawTime(page, emptyView, 5);
  const library = await drawTime(page, () => { view = 'library'; }, 5);
  row('library view, 10,000 entries / empty view', library, empty, ' ms', '≤ 1000 ms');
  await page.evaluate(() => nav('library'));
  const busy = await refreshCost(page, big);
  // The browser's processes are never quite idle; what the refresh itself costs
  // is what the big library adds to the same measure over an empty one.
  const percent = (x) => (x * 100).toFixed(2) + '%';
  const shareRow = (what, value, floor, goal = '') =>
    rows.push({ what, value: percent(value), floor: percent(floor), ratio: (value / Math.max(floor, 1e-6)).toFixed(2), goal });
  shareRow('3 s refresh of 10,000 unchanged entries: browser and server, share of one core', busy.page + busy.server,
    idle.page + idle.server, '≤ 1% over the floor');
  shareRow('  of which the server', busy.server, idle.server);
  rows.push({ what: '  the refresh\'s own share (value − floor)', value: percent(busy.page + busy.server - idle.page - idle.server),
    floor: '', ratio: '', goal: '≤ 1%' });
  await context.close();
  await stop(big);
}

// 5. A click's round trip: a position report from the page while an episode
// plays, against a fetch of a static file from the same server.
{
  const app = await serve(folder(0), { env });
  const { context, page } = await openPage(app, 1280, ['--autoplay-policy=no-user-gesture-required']);
  await page.goto(app.address);
  await page.waitForFunction(() => renderEpoch > 0);
  await page.evaluate(async () => {
    const result = await api('feed?url=' + encodeURIComponent('https://feeds.fake.test/play.xml'));
    await playEpisode(result.podcast, result.episodes[0], null, true, false);
  });
  await page.waitForFunction(() => !document.getElementById('audio').paused && document.getElementById('audio').currentTime > 0.5,
    null, { timeout: 20000 });
  const times = (kind) => page.evaluate(async (kind) => {
    const out = [];
    for (let i = 0; i < 41; i++) {
      const t0 = performance.now();
      if (kind === 'report') {
        const audio = document.getElementById('audio');
        await api('progress', { key: currentKey, position: audio.currentTime + i, duration: audio.duration, done: false, active: true });
      } else await (await fetch('/logo.png')).arrayBuffer();
      out.push(performance.now() - t0);
    }
    return out;
  }, kind);
  const floor = median(await times('static'));
  const report = median(await times('report'));
  row('a position report while playing / fetch of /logo.png', report, floor, ' ms');
  await context.close();
  await stop(app);
}

// 6. A community channel of 1,000 messages: drawn, then the 7 s refresh with
// nothing new, which must not draw again; both against an empty view. Then the
// content check over 10,000 typical messages against lower-casing them.
{
  const community = attachCommunity(world.pairing);
  community.configure({ rateLimit: 1e9 });
  const app = await serve(folder(0), { env });
  const started = await call(app, 'POST', '/api/pair-start', { body: { temporary: true } });
  world.phone.approve({ fingerprint: started.json.fingerprint });
  const rui = community.person({ identity: 5190, username: 'rui' });
  rui.acceptRules();
  for (let i = 0; i < 1000; i++) rui.post(1, `Mensagem ${i}: gostei muito do episódio de ontem sobre baterias, e tu?`);
  const { context, page } = await openPage(app);
  await page.goto(app.address);
  await page.waitForFunction(() => renderEpoch > 0);
  const empty = await drawTime(page, emptyView);
  await page.evaluate(async () => { await refreshPairing(); nav('community'); });
  await page.waitForSelector('.channel[data-room="1"]');
  await page.click('.channel[data-room="1"]');
  await page.waitForFunction(() => document.querySelectorAll('.chat-message').length === 1000, null, { timeout: 60000 });
  const drawn = await drawTime(page, () => { view = 'community'; });
  row('community channel, 1,000 messages / empty view', drawn, empty, ' ms');
  const refresh = await page.evaluate(async () => {
    const out = [];
    const before = renderEpoch;
    for (let i = 0; i < 9; i++) {
      const t0 = performance.now();
      await Community.refresh(false);
      out.push(performance.now() - t0);
    }
    return { times: out, redrawn: renderEpoch !== before };
  });
  row('  its 7 s refresh with nothing new / empty view', median(refresh.times), empty, ' ms',
    refresh.redrawn ? 'REDRAWN (must not)' : 'not redrawn');

  const perMessage = await page.evaluate(() => {
    const words = ['olá', 'episódio', 'ontem', 'gostei', 'muito', 'podcast', 'história', 'ciência', 'concordo', 'contigo',
      'achei', 'interessante', 'parte', 'sobre', 'baterias', 'amanhã', 'ouvir', 'novo', 'Roma', 'às', '10:30', '2024'];
    let seed = 7;
    const pick = () => words[(seed = (seed * 1103515245 + 12345) % 2147483648) % words.length];
    const texts = Array.from({ length: 10000 }, (_, i) => Array.from({ length: 6 + (i % 20) }, pick).join(' ') + (i % 7 ? '.' : '?'));
    const time = (f) => {
      const t0 = performance.now();
      let n = 0;
      for (const t of texts) n += f(t).length;
      return [(performance.now() - t0) / texts.length, n];
    };
    time((t) => ChatSafety.reason(t));
    const [check] = time((t) => ChatSafety.reason(t));
    const [lower] = time((t) => t.toLowerCase());
    return { check: check * 1000, lower: lower * 1000 };
  });
  row('content check of a typical message / lower-casing it', perMessage.check, perMessage.lower, ' µs');
  await context.close();
  await stop(app);
}

await closeBrowser();
await world.close();
for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });

const cols = ['what', 'value', 'floor', 'ratio', 'goal'];
const width = cols.map((c) => Math.max(c.length, ...rows.map((r) => String(r[c]).length)));
const line = (r) => cols.map((c, i) => String(r[c]).padEnd(width[i])).join('  ');
console.log(line(Object.fromEntries(cols.map((c) => [c, c]))));
for (const r of rows) console.log(line(r));
console.log('floor: an empty view drawn in the same page (for the refresh: the same measure over an empty library;'
  + ' for the report: a static file from the same server)');
