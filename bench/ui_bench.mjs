// Measures the interface in Debian's Chromium against floors taken in the same
// run, and prints a table of ratios: the first home view after start, a podcast
// page of a 10,000-episode feed, the library view of a 10,000-entry library,
// and the page's CPU time for the 3 s state refresh of that library.
// Usage: DIZUDOR_BINARY=<seam build> node bench/ui_bench.mjs
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { serve, stop, tempDir, sleep } from '../tests/e2e/lib/program.mjs';
import { browser, closeBrowser } from '../tests/e2e/lib/browser.mjs';
import { worldEnv } from '../tests/e2e/lib/world.mjs';
import { startWorld } from '../tests/fakes/world.mjs';
import { bigFeedRoute } from '../tests/fakes/catalogue.mjs';

const keyOf = (url) => crypto.createHash('sha256').update(url).digest('hex');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const rows = [];
const row = (what, value, floor, unit, goal = '') =>
  rows.push({ what, value: value.toFixed(1) + unit, floor: floor.toFixed(1) + unit, ratio: (value / floor).toFixed(2), goal });

// A library folder of n downloaded episodes (the store trusts a non-empty audio file).
const folders = [];
function libraryOf(n) {
  const dir = tempDir('dizudor-uibench-');
  folders.push(dir);
  fs.mkdirSync(path.join(dir, 'audio'), { recursive: true, mode: 0o700 });
  const podcast = { title: 'Arquivo Infinito', feed: 'https://feeds.fake.test/big.xml', artwork: '', author: 'Arquivo' };
  const entries = {};
  const start = Date.UTC(2025, 0, 1);
  for (let i = 0; i < n; i++) {
    const url = `https://audio.fake.test/lib/${i}.mp3`;
    const key = keyOf(url);
    entries[key] = {
      podcast,
      episode: { id: `lib-${i}`, title: `Episódio guardado ${i}`, url, date: start - i * 3600000, link: '', duration: 1800 },
      position: i % 7 === 0 ? 600 : 0, duration: 1800, favorite: false, completed: false, downloaded: true, updated: start,
    };
    fs.writeFileSync(path.join(dir, 'audio', key + '.media'), 'x');
  }
  const settings = { language: 'pt-PT', theme: 'dark', order: 'oldest', downloadOrder: 'oldest', country: 'PT',
    interests: [], speed: 1, autoDownload: false, onboarded: true, localScope: false };
  fs.writeFileSync(path.join(dir, 'library.json'), JSON.stringify({ schema: 1, subscriptions: {}, entries, last: '', settings, orders: {}, seen: {} }));
  return dir;
}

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

async function openPage(app, width = 1280) {
  const b = await browser();
  const context = await b.newContext({ viewport: { width, height: 860 }, locale: 'pt-PT' });
  const page = await context.newPage();
  return { context, page };
}

const world = await startWorld();
world.podcasts.setRoutes([bigFeedRoute('/big.xml', 10000)]);
const env = worldEnv(world);
await browser();

// 1. Start to the first drawn home view, against an empty view drawn in the same page.
{
  const starts = [];
  let empty = 0;
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now();
    const app = await serve(libraryOf(0), { env });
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
  const app = await serve(libraryOf(0), { env });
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

// 3 and 4. The library view of 10,000 entries, and the page's CPU time for the periodic refresh.
async function refreshCost(page, seconds = 30) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const a = await metric();
  await sleep(seconds * 1000);
  const b = await metric();
  await cdp.detach();
  // TaskDuration: the renderer main thread's busy time (script, style, layout, paint).
  return { busy: (b.TaskDuration - a.TaskDuration) / (b.Timestamp - a.Timestamp) };
}

{
  const small = await serve(libraryOf(0), { env });
  const smallPage = await openPage(small);
  await smallPage.page.goto(small.address);
  await smallPage.page.waitForFunction(() => renderEpoch > 0);
  await smallPage.page.evaluate(() => nav('library'));
  const idle = await refreshCost(smallPage.page);

  const big = await serve(libraryOf(10000), { env });
  const { context, page } = await openPage(big);
  await page.goto(big.address);
  await page.waitForFunction(() => renderEpoch > 0 && Object.keys(state.entries).length === 10000, null, { timeout: 60000 });
  const empty = await drawTime(page, emptyView, 5);
  const library = await drawTime(page, () => { view = 'library'; }, 5);
  row('library view, 10,000 entries / empty view', library, empty, ' ms');
  await page.evaluate(() => nav('library'));
  const busy = await refreshCost(page);
  rows.push({ what: 'page CPU for the 3 s refresh, 10,000 entries (share of one core)', value: (busy.busy * 100).toFixed(2) + '%',
    floor: (idle.busy * 100).toFixed(2) + '%', ratio: (busy.busy / Math.max(idle.busy, 1e-6)).toFixed(2), goal: '< 10%' });
  await context.close();
  await smallPage.context.close();
  await stop(big);
  await stop(small);
}

await closeBrowser();
await world.close();
for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });

const cols = ['what', 'value', 'floor', 'ratio', 'goal'];
const width = cols.map((c) => Math.max(c.length, ...rows.map((r) => String(r[c]).length)));
const line = (r) => cols.map((c, i) => String(r[c]).padEnd(width[i])).join('  ');
console.log(line(Object.fromEntries(cols.map((c) => [c, c]))));
for (const r of rows) console.log(line(r));
console.log('floor: an empty view drawn in the same page (for the refresh: the same page over an empty library)');
