// The catalogue, the shared download queue and the synced settings, end to
// end: programs paired (in memory) with the fake service, and the phone
// writing and reading the account's rows of each kind.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { call, serve, sleep, stop, tempDir } from './lib/program.mjs';
import { worldEnv } from './lib/world.mjs';
import { startWorld } from '../fakes/world.mjs';
import { wavRoute } from '../fakes/audio.mjs';
import { catalogRowKey } from '../fakes/phone.mjs';

const world = await startWorld();
const env = worldEnv(world);
test.after(() => world.close());
test.beforeEach(() => world.reset());

const keyOf = (url) => crypto.createHash('sha256').update(url).digest('hex');
const show = (n) => ({
  title: `Programa ${String(n).padStart(2, '0')}`, feed: `https://feeds.fake.test/${n}.xml`, artwork: `https://cdn.fake.test/${n}.png`, author: 'Rita',
});
const podcast = show(1);
const episode = (n, p = podcast) => ({
  id: `ep-${n}`, title: `Conversa ${n}`, url: `https://audio.fake.test/${new URL(p.feed).pathname.slice(1, -4)}/${n}.wav`,
  date: Date.UTC(2025, 0, n), link: `https://site.fake.test/${n}`, duration: 1800 + n,
});

const sync = (app, active = '') => call(app, 'POST', '/api/listening-sync', { body: { active } });
const state = async (app) => (await call(app, 'GET', '/api/state')).json;
const exchanges = () => world.pairing.requests({ op: 'desktop', action: 'progress_exchange' });
const lastData = () => exchanges().at(-1).body.data;

async function ok(reply) {
  const r = await reply;
  assert.equal(r.status, 200, r.text);
  return r.json;
}
const post = (app, path, body) => ok(call(app, 'POST', path, { body }));

// A program with a fresh library, paired for this run only.
async function pairedProgram() {
  const app = await serve(tempDir('dizudor-account-'), { env });
  const started = await post(app, '/api/pair-start', { temporary: true });
  const approval = world.phone.approve({ fingerprint: started.fingerprint });
  assert.equal((await ok(call(app, 'GET', '/api/pair-status'))).status, 'paired');
  return { app, deviceId: approval.device_id };
}

async function until(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

test('the catalogue both ways: what the phone curates arrives, what is removed here leaves with its known base', async () => {
  const { app, deviceId } = await pairedProgram();
  try {
    const other = show(2);
    const subscribed = world.phone.subscribe(podcast);
    world.phone.favourite(podcast, { ...episode(1), description: 'Notas' });
    const ordered = world.phone.order(podcast, 'newest');
    world.phone.excludeEpisode(other, { ...episode(9, other), chapters: [{ start: 0, title: 'Início' }] });
    world.phone.excludePodcast(show(3));

    const summary = await ok(sync(app));
    assert.equal(summary.catalogChanged, true);
    assert.equal(summary.catalogOK, true);
    let { state: s } = await state(app);
    assert.deepEqual(s.subscriptions[podcast.feed], podcast);
    const fav = s.entries[keyOf(episode(1).url)];
    assert.equal(fav.favorite, true, 'a favourite of an unknown episode creates the entry');
    assert.equal(fav.duration, episode(1).duration);
    assert.equal(fav.episode.description, undefined);
    assert.equal(s.orders[podcast.feed], 'newest');
    assert.deepEqual(s.excludedEpisodes[episode(9, other).url], {
      kind: 'excludeEpisode', id: episode(9, other).url, value: '1', podcast: other, episode: episode(9, other),
    });
    assert.deepEqual(s.excludedPodcasts[show(3).feed], show(3));
    assert.deepEqual(lastData().catalog.changes, []);

    // Agreed: nothing goes back. Then the user unsubscribes and drops the order here.
    await ok(sync(app));
    assert.deepEqual(lastData().catalog.changes, []);
    await post(app, '/api/subscription', { podcast, on: false });
    await post(app, '/api/order', { feed: podcast.feed, order: 'default' });
    await post(app, '/api/order', { feed: show(4).feed, order: 'oldest' });
    await ok(sync(app));
    const changes = lastData().catalog.changes;
    const bases = Object.fromEntries(changes.map((c) => [c.key, c.base]));
    assert.deepEqual(bases, {
      [catalogRowKey(world.phone.libraryKey, 'subscription', podcast.feed)]: subscribed.revision,
      [catalogRowKey(world.phone.libraryKey, 'order', podcast.feed)]: ordered.revision,
      [catalogRowKey(world.phone.libraryKey, 'order', show(4).feed)]: 0,
    });
    const sub = world.phone.readCatalog('subscription', podcast.feed);
    assert.equal(sub.event.value, '0');
    assert.equal(sub.device, deviceId);
    assert.deepEqual(sub.event.podcast, podcast);
    assert.equal(world.phone.readCatalog('order', podcast.feed).event.value, 'default');
    assert.deepEqual(world.phone.readCatalog('order', show(4).feed).event.podcast,
      { title: 'Podcast RSS', feed: show(4).feed, artwork: '', author: '' }, 'an order of a podcast not subscribed');

    // The phone subscribes again; the item comes back here.
    world.phone.subscribe(podcast);
    await ok(sync(app));
    ({ state: s } = await state(app));
    assert.ok(s.subscriptions[podcast.feed]);
  } finally {
    await stop(app);
  }
});

test('twenty changed rows go 8, 8 and 4, in key order, with more until the last', async () => {
  const { app } = await pairedProgram();
  try {
    for (let n = 1; n <= 20; n++) await post(app, '/api/subscription', { podcast: show(n), on: true });
    const sent = [];
    const more = [];
    for (let i = 0; i < 3; i++) {
      more.push((await ok(sync(app))).more);
      sent.push(lastData().catalog.changes.map((c) => c.key));
    }
    assert.deepEqual(sent.map((k) => k.length), [8, 8, 4]);
    assert.deepEqual(more, [true, true, false]);
    const all = sent.flat();
    assert.deepEqual(all, [...all].sort());
    for (let n = 1; n <= 20; n++) assert.equal(world.phone.readCatalog('subscription', show(n).feed).event.value, '1');
  } finally {
    await stop(app);
  }
});

test('a subscription changed here during an exchange is not overwritten by the reply', async () => {
  const { app } = await pairedProgram();
  try {
    await post(app, '/api/subscription', { podcast, on: true });
    await ok(sync(app));
    // The phone writes the row again (a new title); meanwhile the user unsubscribes here.
    const again = world.phone.subscribe({ ...podcast, title: 'Novo título' });
    world.pairing.script({ op: 'desktop', action: 'progress_exchange', delayMs: 1000 });
    const inFlight = sync(app);
    await sleep(300);
    await post(app, '/api/subscription', { podcast, on: false });
    await ok(inFlight);
    assert.equal((await state(app)).state.subscriptions[podcast.feed], undefined);

    await ok(sync(app));
    assert.deepEqual(lastData().catalog.changes.map((c) => c.base), [again.revision]);
    assert.equal(world.phone.readCatalog('subscription', podcast.feed).event.value, '0');
  } finally {
    await stop(app);
  }
});

test('a download made on one desktop is fetched by another while automatic downloads are on, and only marked while off', async () => {
  world.podcasts.setRoutes([1, 2, 3].map((n) => wavRoute('audio.fake.test', new URL(episode(n).url).pathname, { seconds: 1 })));
  const a = await pairedProgram();
  const b = await pairedProgram();
  const c = await pairedProgram();
  try {
    for (const n of [1, 2, 3]) await post(a.app, '/api/entry', { podcast, episode: episode(n), op: 'download' });
    await until('the downloads on A', async () => {
      const { state: s } = await state(a.app);
      return [1, 2, 3].every((n) => s.entries[keyOf(episode(n).url)]?.downloaded);
    });
    await ok(sync(a.app));
    const published = world.phone.readDownloads();
    assert.deepEqual(published.map((r) => r.event.episode.url).sort(), [1, 2, 3].map((n) => episode(n).url).sort());
    assert.ok(published.every((r) => r.device === a.deviceId && r.event.episode.description === undefined));

    // On B the user had cancelled episode 3's download before any row came.
    await post(b.app, '/api/entry', { podcast, episode: episode(3), op: 'select' });
    await post(b.app, '/api/cancel', { key: keyOf(episode(3).url) });
    // Listening rows still wait after B's first exchange: its downloads wait with them.
    world.pairing.configure({ pageSize: 2 });
    for (const n of [11, 12, 13]) world.phone.listen({ podcast, episode: episode(n), position: n, duration: 1800 });
    const first = await ok(sync(b.app));
    assert.equal(first.changed, true);
    assert.equal(first.downloadsOK, true);
    assert.equal(first.progressMore, true);
    await sleep(300);
    assert.deepEqual((await state(b.app)).jobs, {});
    const last = await ok(sync(b.app));
    assert.equal(last.progressMore, false);
    world.pairing.configure({ pageSize: 500 });
    await until('the shared downloads on B', async () => {
      const { state: s } = await state(b.app);
      return [1, 2].every((n) => s.entries[keyOf(episode(n).url)]?.downloaded);
    });
    let got = await state(b.app);
    const three = got.state.entries[keyOf(episode(3).url)];
    assert.equal(three.sharedDownload, true);
    assert.equal(three.downloaded, false);
    assert.equal(got.jobs[keyOf(episode(3).url)], undefined, 'a cancelled shared download is never scheduled');
    await ok(sync(b.app));
    assert.deepEqual(lastData().downloads.changes, [], "B does not publish what the account already holds");
    got = await state(b.app);
    assert.equal(got.jobs[keyOf(episode(3).url)], undefined);

    // C keeps automatic downloads off on this computer only.
    await post(c.app, '/api/settings', { localScope: true, autoDownload: false });
    assert.equal((await ok(sync(c.app))).changed, true);
    await sleep(500);
    got = await state(c.app);
    for (const n of [1, 2, 3]) {
      const e = got.state.entries[keyOf(episode(n).url)];
      assert.equal(e.sharedDownload, true, `C: ${n} marked`);
      assert.equal(e.downloaded, false, `C: ${n} not fetched`);
      assert.equal(e.duration, episode(n).duration);
    }
    assert.deepEqual(got.jobs, {});
    assert.equal(world.requests('audio.fake.test').length, 5, 'three for A, two for B, none for C');
  } finally {
    await Promise.all([stop(a.app), stop(b.app), stop(c.app)]);
  }
});

test('a theme changed on the phone reaches the desktop unless it is a local override; settings changed here reach the phone', async () => {
  const { app } = await pairedProgram();
  const settings = async () => (await state(app)).state.settings;
  try {
    world.phone.setPreference('theme', 'dark');
    world.phone.setPreference('interests', ['music', 'culture']);
    let summary = await ok(sync(app));
    assert.equal(summary.preferencesChanged, true);
    assert.equal(summary.preferencesOK, true);
    assert.equal((await settings()).theme, 'dark');
    assert.deepEqual((await settings()).interests, ['Cultura e artes', 'Música']);

    await post(app, '/api/settings', { speed: 2, interests: ['Cinema', 'Tecnologia'] });
    summary = await ok(sync(app));
    assert.deepEqual(lastData().preferences.map((p) => p.key), ['interests', 'speed']);
    assert.equal(summary.preferencesPending, false);
    assert.equal(world.phone.readPreference('speed').value, 2);
    assert.deepEqual(world.phone.readPreference('interests').value, ['culture', 'tech']);

    // Only on this computer: neither sent nor overwritten.
    await post(app, '/api/settings', { localScope: true, theme: 'light' });
    world.phone.setPreference('theme', 'system');
    summary = await ok(sync(app));
    assert.deepEqual(lastData().preferences, []);
    assert.equal(summary.preferencesChanged, false);
    assert.equal((await settings()).theme, 'light');
    assert.deepEqual((await settings()).localOverrides, ['theme']);
    assert.equal(world.phone.readPreference('theme').value, 'system');

    // "Repor definições da conta": the account's theme again.
    await post(app, '/api/settings', { resetOverrides: true });
    summary = await ok(sync(app));
    assert.equal(summary.preferencesChanged, true);
    assert.equal((await settings()).theme, 'system');
    assert.equal((await settings()).localOverrides, null);
  } finally {
    await stop(app);
  }
});

test('a settings change made right after pairing with another account goes to that account alone', async () => {
  const { app } = await pairedProgram();
  try {
    await ok(sync(app));
    world.pairing.failPart({ part: 'preferences', times: Infinity });
    await post(app, '/api/settings', { theme: 'dark' });
    assert.equal((await ok(sync(app))).preferencesOK, false);
    assert.ok((await state(app)).state.preferenceSync.pending.theme, 'refused: still pending');
    await post(app, '/api/pair-disconnect', {});

    world.pairing.reset();
    const started = await post(app, '/api/pair-start', { temporary: true });
    world.phone.approve({ fingerprint: started.fingerprint, identity: 5150, username: 'rui' });
    assert.equal((await ok(call(app, 'GET', '/api/pair-status'))).status, 'paired');
    await post(app, '/api/settings', { speed: 1.5 });
    const summary = await ok(sync(app));
    assert.equal(summary.username, 'rui');
    assert.deepEqual(lastData().preferences.map((p) => p.key), ['speed'], "the first account's pending theme is dropped");
    assert.equal(summary.preferencesPending, false);
    assert.equal(world.pairing.rows('preferences', 5150).length, 1);
  } finally {
    await stop(app);
  }
});

test('a part that fails, by its error or by one bad row, leaves the other parts merged and is read again', async () => {
  const parts = [
    { part: 'catalog', flag: 'catalogOK', bad: (mode) => world.phone.subscribe(show(5), true, { mode }) },
    { part: 'downloads', flag: 'downloadsOK', bad: (mode) => world.phone.publishDownload({ podcast: show(5), episode: episode(5, show(5)) }, { mode }) },
    { part: 'preferences', flag: 'preferencesOK', bad: (mode) => world.phone.setPreference('speed', mode === 'ok' ? 1.5 : 3.5) },
  ];
  const flags = ['catalogOK', 'downloadsOK', 'preferencesOK'];
  for (const p of parts) {
    world.reset();
    const { app } = await pairedProgram();
    try {
      await ok(sync(app));
      // Good rows of every kind, and one bad row in this part.
      world.phone.listen({ podcast: { title: podcast.title, feed: podcast.feed, artwork: '', author: '' }, episode: episode(1), position: 61, duration: 1800 });
      world.phone.subscribe(show(2));
      world.phone.publishDownload({ podcast, episode: episode(2) });
      world.phone.setPreference('theme', 'dark');
      p.bad('foreign');
      const summary = await ok(sync(app));
      for (const f of flags) assert.equal(summary[f], f !== p.flag, `${p.part}: ${f}`);
      const { state: s } = await state(app);
      assert.equal(s.entries[keyOf(episode(1).url)].position, 61, p.part);
      assert.equal(Boolean(s.subscriptions[show(2).feed]), p.part !== 'catalog', p.part);
      assert.equal(Boolean(s.entries[keyOf(episode(2).url)]?.sharedDownload), p.part !== 'downloads', p.part);
      assert.equal(s.settings.theme, p.part === 'preferences' ? 'system' : 'dark', p.part);

      // The phone writes the row again, properly; then the service refuses the part once.
      p.bad('ok');
      world.pairing.failPart({ part: p.part, error: 'indisponível' });
      const refused = await ok(sync(app));
      for (const f of flags) assert.equal(refused[f], f !== p.flag, `${p.part} refused: ${f}`);
      const fixed = await ok(sync(app));
      for (const f of flags) assert.equal(fixed[f], true, `${p.part} fixed: ${f}`);
      const { state: after } = await state(app);
      assert.ok(after.subscriptions[show(2).feed] && after.entries[keyOf(episode(2).url)].sharedDownload, p.part);
      assert.equal(after.settings.theme, 'dark', p.part);
      if (p.part === 'catalog') assert.ok(after.subscriptions[show(5).feed]);
      if (p.part === 'downloads') assert.equal(after.entries[keyOf(episode(5, show(5)).url)].sharedDownload, true);
      if (p.part === 'preferences') assert.equal(after.settings.speed, 1.5);
    } finally {
      await stop(app);
    }
  }
});
