// Measures the interface in Debian's Chromium against floors taken in the same
// run, and prints a table of ratios: the first home view after start, a podcast
// page of a 10,000-episode feed, the library view of a 10,000-entry library, the
// processor time of the 3 s state refresh over that library (page and server
// together), a click's round trip from the page while an episode plays, a
// community channel of 1,000 messages and its unchanged 7 s refresh, and the
// community's content check per message; a private history of 1,000 messages
// listed from the vault, and a private conversation of 150 first shown.
// Usage: DIZUDOR_BINARY=<seam build> node bench/ui_bench.mjs
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { call, serve, stop, sleep, tempDir } from '../tests/e2e/lib/program.mjs';
import { browser, closeBrowser } from '../tests/e2e/lib/browser.mjs';
import { libraryOf, libraryPodcast } from '../tests/e2e/lib/library.mjs';
import { worldEnv } from '../tests/e2e/lib/world.mjs';
import { startWorld } from '../tests/fakes/world.mjs';
import { bigFeedRoute } from '../tests/fakes/catalogue.mjs';
import { feedRoute, rss } from '../tests/fakes/podcasts.mjs';
import { wavRoute } from '../tests/fakes/audio.mjs';
import { attachCommunity } from '../tests/fakes/community.mjs';
import { attachPrivate } from '../tests/fakes/private.mjs';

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

// 7. Private conversations, their history in the vault of this computer, each
// item a sealed file whose opening asks the keychain (the stand-in macOS
// command, every call counted) for the local key. A history of 1,000 messages
// listed through the route, against reading the same sealed files straight
// from the folder, and beside it what 1,000 keychain commands cost alone; then
// a conversation of 150 messages first shown in the page, against an empty
// view, split into its vault list, its service calls and the rest (script and
// drawing).
{
  const community = attachCommunity(world.pairing);
  community.configure({ rateLimit: 1e9 });
  attachPrivate(world.pairing);
  const keychainDir = tempDir('bench-keychain-');
  const keychainLog = path.join(keychainDir, 'calls.log');
  const keychainCalls = () => (fs.existsSync(keychainLog) ? fs.readFileSync(keychainLog, 'utf8').split('\n').filter(Boolean).length : 0);
  const security = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'fakes', 'security');
  const keychainEnv = { FAKE_SECURITY_STATE: path.join(keychainDir, 'keychain.json'), FAKE_SECURITY_LOG: keychainLog };
  const app = await serve(folder(0), { env: { ...env, DIZUDOR_TEST_SECURITY: security, ...keychainEnv } });
  const started = await call(app, 'POST', '/api/pair-start', { body: {} });
  if (started.status !== 200) throw new Error(`pairing did not start: ${started.text}`);
  const me = world.phone.approve({ fingerprint: started.json.fingerprint });
  const paired = await call(app, 'GET', '/api/pair-status');
  if (paired.json?.status !== 'paired') throw new Error(`not paired: ${paired.text}`);
  community.person({ identity: me.identity, username: me.username }).acceptRules();
  const rui = community.person({ identity: 5190, username: 'rui' });
  rui.acceptRules();
  community.person({ identity: me.identity, username: me.username }).requestContact('rui');
  rui.act('contact_accept', { peer: me.identity });

  // Items of the shape the page stores, all read long ago, so that opening the
  // conversation asks the service for no receipts and marks nothing read.
  const scope = `${me.identity}:${me.device_id}`;
  const vault = (body) => call(app, 'POST', '/api/private-vault', { body: { scope, ...body } });
  const since = Date.now() - 5 * 86400 * 1000;
  async function fill(peer, n) {
    for (let i = 0; i < n; i++) {
      const outgoing = i % 3 === 0;
      const record = { id: crypto.randomUUID(), peer, outgoing, body: `Mensagem ${i}: ouviste o episódio de ontem sobre baterias?`,
        time: since + i * 60000, status: 3 };
      const put = await vault({ op: 'put', key: `msg-${peer}-${record.id}`, value: record });
      if (put.status !== 200) throw new Error(`put: ${put.text}`);
    }
  }
  await fill(6001, 1000);
  await fill(5190, 150);

  const folderOf = path.join(app.dataDir ?? '', 'private-chat-v2', crypto.createHash('sha256').update(scope).digest('hex'));
  const listMs = [];
  let perList = 0;
  for (let i = 0; i < 3; i++) {
    const before = keychainCalls();
    const t0 = performance.now();
    const listed = await vault({ op: 'list', key: 'msg-6001-' });
    listMs.push(performance.now() - t0);
    if (listed.status !== 200 || listed.json.rows.length !== 1000) throw new Error(`list: ${listed.status}`);
    perList = keychainCalls() - before;
  }
  const readMs = [];
  for (let i = 0; i < 7; i++) {
    const t0 = performance.now();
    let bytes = 0;
    for (const name of fs.readdirSync(folderOf)) if (name.startsWith('msg-6001-')) bytes += fs.readFileSync(path.join(folderOf, name)).length;
    readMs.push(performance.now() - t0);
    if (!bytes) throw new Error('no sealed files read');
  }
  // The program's own lookup, its output (the key) thrown away and the call not counted.
  const lookup = fs.readFileSync(keychainLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l).argv)
    .findLast((argv) => argv[0] === 'find-generic-password');
  const oneCommand = [];
  for (let i = 0; i < 20; i++) {
    const t0 = performance.now();
    execFileSync(security, lookup, { env: { ...process.env, FAKE_SECURITY_STATE: keychainEnv.FAKE_SECURITY_STATE }, stdio: 'ignore' });
    oneCommand.push(performance.now() - t0);
  }
  const history = median(listMs);
  row(`private history, 1,000 messages listed (${perList} keychain calls) / the same sealed files read directly`, history,
    median(readMs), ' ms');
  row('  1,000 keychain commands alone (20 timed) / the same list', median(oneCommand) * 1000, history, ' ms');

  const shows = [];
  let emptyMs = 0;
  for (let i = 0; i < 3; i++) {
    const { context, page } = await openPage(app);
    await page.goto(app.address);
    await page.waitForFunction(() => renderEpoch > 0);
    if (i === 0) emptyMs = await drawTime(page, emptyView);
    await page.evaluate(async () => { await refreshPairing(); nav('community'); });
    await page.waitForFunction(() => pairing.status === 'paired' && typeof Community !== 'undefined'
      && typeof PrivateMessages !== 'undefined' && PrivateMessages.ready(),
      null, { timeout: 30000 });
    // The directory in hand, so that the chat opens at once rather than after a refresh.
    await page.evaluate(() => Community.refresh(true));
    const before = keychainCalls();
    const shown = await page.evaluate(() => new Promise((resolve, reject) => {
      const calls = [];
      const fetchFirst = window.fetch;
      window.fetch = async (...args) => {
        const t = performance.now();
        try {
          const reply = await fetchFirst(...args);
          await reply.clone().arrayBuffer();
          return reply;
        } finally {
          calls.push({ url: String(args[0]?.url ?? args[0]), ms: performance.now() - t });
        }
      };
      const t0 = performance.now();
      Community.openChat('p5190');
      const wait = () => {
        if (performance.now() - t0 > 60000) return reject(new Error('the conversation was not shown'));
        if (document.querySelectorAll('.conversation-pane .chat-message').length < 150) return requestAnimationFrame(wait);
        requestAnimationFrame(() => setTimeout(() => {
          window.fetch = fetchFirst;
          const sum = (part) => calls.filter((c) => c.url.includes(part)).reduce((a, c) => a + c.ms, 0);
          resolve({ total: performance.now() - t0, vault: sum('private-vault'), service: sum('/api/community'), calls: calls.length });
        }, 0));
      };
      wait();
    }));
    shows.push({ ...shown, keychain: keychainCalls() - before });
    await context.close();
  }
  const show = shows.sort((a, b) => a.total - b.total)[1];
  row(`private conversation, 150 messages, first shown (${show.calls} requests, ${show.keychain} keychain calls) / empty view`,
    show.total, emptyMs, ' ms');
  const share = (what, value) => rows.push({ what, value: value.toFixed(1) + ' ms', floor: '', ratio: (value / show.total).toFixed(2), goal: 'share' });
  share('  of which vault requests', show.vault);
  share('  of which service requests', show.service);
  share('  of which the rest: script, style, layout and paint', Math.max(0, show.total - show.vault - show.service));
  await stop(app);
  fs.rmSync(keychainDir, { recursive: true, force: true });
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
