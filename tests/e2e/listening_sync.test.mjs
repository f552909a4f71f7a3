// Listening sync, end to end: the program paired (in memory) with the fake
// service, and the phone writing and reading the account's listening rows.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { call, serve, sleep, stop, tempDir } from './lib/program.mjs';
import { worldEnv } from './lib/world.mjs';
import { startWorld } from '../fakes/world.mjs';

const world = await startWorld();
const env = worldEnv(world);
test.after(() => world.close());
test.beforeEach(() => world.reset());

const keyOf = (url) => crypto.createHash('sha256').update(url).digest('hex');
const podcast = { title: 'Conversas Lentas', feed: 'https://feeds.fake.test/lentas.xml', artwork: 'https://cdn.fake.test/l.png', author: 'Rita' };
const episode = (n) => ({
  id: `lentas-${n}`, title: `Conversa ${n}`, url: `https://audio.fake.test/lentas/${n}.mp3`, date: Date.UTC(2025, 0, n),
  link: `https://site.fake.test/${n}`, duration: 1800,
});
// The podcast as it travels in a listening row.
const rowPodcast = { title: podcast.title, feed: podcast.feed, artwork: '', author: '' };

const sync = (app, active = '') => call(app, 'POST', '/api/listening-sync', { body: { active } });
const entries = async (app) => (await call(app, 'GET', '/api/state')).json.state.entries;
const exchanges = () => world.pairing.requests({ op: 'desktop', action: 'progress_exchange' });
const sentChanges = () => exchanges().at(-1).body.data.changes;

async function ok(reply) {
  const r = await reply;
  assert.equal(r.status, 200, r.text);
  return r.json;
}
const select = (app, n) => ok(call(app, 'POST', '/api/entry', { body: { podcast, episode: episode(n), op: 'select' } }));
const report = (app, n, position, { done = false, active = false } = {}) =>
  ok(call(app, 'POST', '/api/progress', { body: { key: keyOf(episode(n).url), position, duration: 1800, done, active } }));

// A program with a fresh library, paired for this run only.
async function pairedProgram() {
  const dataDir = tempDir('dizudor-sync-');
  const app = await serve(dataDir, { env });
  const started = await ok(call(app, 'POST', '/api/pair-start', { body: { temporary: true } }));
  const approval = world.phone.approve({ fingerprint: started.fingerprint });
  assert.equal((await ok(call(app, 'GET', '/api/pair-status'))).status, 'paired');
  return { app, dataDir, deviceId: approval.device_id, journal: path.join(dataDir, `listening-${approval.identity}.json`) };
}

test('positions travel both ways, and the route checks what the page sends', async () => {
  const dataDir = tempDir('dizudor-sync-');
  const alone = await serve(dataDir, { env });
  try {
    assert.deepEqual(await ok(sync(alone)), { status: 'unpaired' });
    assert.equal(exchanges().length, 0);
  } finally {
    await stop(alone);
  }

  const { app, deviceId, journal } = await pairedProgram();
  try {
    const bad = await sync(app, 'abc');
    assert.equal(bad.status, 400);
    assert.deepEqual(bad.json, { error: 'episódio inválido' });

    // The phone listened to episode 1, which this computer has never seen.
    const written = world.phone.listen({ podcast: rowPodcast, episode: episode(1), position: 321.5, duration: 1790 });
    const summary = await ok(sync(app));
    assert.deepEqual(summary, {
      status: 'paired', username: 'marta', changed: true, catalogChanged: false, catalogOK: true, pending: 0, more: false,
      downloadsOK: true, progressMore: false, preferencesChanged: false, preferencesPending: false, preferencesOK: true,
    });
    const got = (await entries(app))[keyOf(episode(1).url)];
    assert.equal(got.position, 321.5);
    assert.equal(got.duration, 1790);
    assert.equal(got.episode.title, 'Conversa 1');
    const first = exchanges().at(-1).body.data;
    assert.deepEqual(first.after, 0);
    assert.deepEqual(first.catalog, { after: 0, changes: [] });
    assert.deepEqual(first.downloads, { after: 0, changes: [] });
    assert.deepEqual(first.preferences, []);
    assert.equal(first.preferences_version, 2);

    // Episode 2 is listened to here.
    await select(app, 2);
    await report(app, 2, 42, { active: true });
    assert.equal((await ok(sync(app, keyOf(episode(2).url)))).pending, 0);
    assert.equal(exchanges().at(-1).body.data.after, written.revision);
    const row = world.phone.readListen(episode(2).url);
    assert.equal(row.device, deviceId);
    assert.deepEqual(row.event, {
      podcast: rowPodcast, episode: { ...episode(2), link: '' }, position: 42, duration: 1800, completed: false,
    });
    const onDisk = JSON.parse(fs.readFileSync(journal, 'utf8'));
    assert.deepEqual(Object.keys(onDisk), ['catalogCursor', 'catalogKnown', 'cursor', 'downloadCursor', 'downloadKnown', 'sequence', 'seen', 'pending']);
    assert.equal(onDisk.cursor, written.revision);
    assert.deepEqual(onDisk.pending, {});
    assert.equal(fs.statSync(journal).mode & 0o777, 0o600);
    assert.equal(fs.readFileSync(journal, 'utf8').includes(podcast.artwork), false);
  } finally {
    await stop(app);
  }
});

test('the routes record finishing, replaying, dismissing and taking up again; small moves are not news', async () => {
  const { app } = await pairedProgram();
  const url = episode(1).url;
  const phoneSees = () => world.phone.readListen(url).event;
  try {
    await select(app, 1);
    await report(app, 1, 100);
    await ok(sync(app));
    await report(app, 1, 100.4);
    await ok(sync(app));
    assert.deepEqual(sentChanges(), [], 'a move of 0.4 s is not sent');
    await report(app, 1, 100.9);
    await ok(sync(app));
    assert.equal(phoneSees().position, 100.9);

    await report(app, 1, 1800, { done: true });
    await ok(sync(app));
    assert.equal(phoneSees().completed, true);
    assert.equal(phoneSees().position, 0);

    await ok(call(app, 'POST', '/api/entry', { body: { podcast, episode: episode(1), op: 'play' } }));
    await ok(sync(app));
    assert.equal(phoneSees().reset, true, 'playing a finished episode again');
    assert.equal(phoneSees().completed, false);

    await ok(call(app, 'POST', '/api/dismiss-episode', { body: { key: keyOf(url) } }));
    await ok(sync(app));
    assert.equal(phoneSees().dismissed, true);
    assert.equal(phoneSees().reset, true);

    await report(app, 1, 700);
    assert.equal((await ok(sync(app))).pending, 0);
    assert.deepEqual(sentChanges(), [], 'a report on a dismissed episode records nothing');

    // The phone takes it up again.
    world.phone.listen({ podcast: rowPodcast, episode: episode(1), position: 50, duration: 1800, reset: true });
    assert.equal((await ok(sync(app))).changed, true);
    const here = (await entries(app))[keyOf(url)];
    assert.equal(here.dismissed, undefined);
    assert.equal(here.position, 50);
  } finally {
    await stop(app);
  }
});

test('eleven pending changes go 8 then 3, and a long backlog comes in pages', async () => {
  const { app } = await pairedProgram();
  try {
    for (let n = 1; n <= 11; n++) {
      await select(app, n);
      await report(app, n, 10 * n);
    }
    let summary = await ok(sync(app));
    assert.equal(sentChanges().length, 8);
    assert.equal(summary.pending, 3);
    const firstEight = sentChanges().map((c) => c.key);
    summary = await ok(sync(app));
    assert.equal(sentChanges().length, 3);
    assert.equal(summary.pending, 0);
    assert.equal(sentChanges().some((c) => firstEight.includes(c.key)), false);
    for (let n = 1; n <= 11; n++) assert.equal(world.phone.readListen(episode(n).url).event.position, 10 * n);

    world.pairing.configure({ pageSize: 2 });
    for (let n = 20; n < 25; n++) world.phone.listen({ podcast: rowPodcast, episode: episode(n), position: n, duration: 1800 });
    const pages = [];
    do {
      summary = await ok(sync(app));
      pages.push(summary.progressMore);
    } while (summary.more && pages.length < 10);
    assert.deepEqual(pages, [true, true, false]);
    const all = await entries(app);
    for (let n = 20; n < 25; n++) assert.equal(all[keyOf(episode(n).url)].position, n);
  } finally {
    await stop(app);
  }
});

test('a change recorded again while the exchange is in flight keeps its newer content', async () => {
  const { app } = await pairedProgram();
  try {
    await select(app, 1);
    await report(app, 1, 100, { active: true });
    world.pairing.script({ op: 'desktop', action: 'progress_exchange', delayMs: 1200 });
    const inFlight = sync(app);
    await sleep(300);
    await report(app, 1, 200, { active: true });
    assert.deepEqual(await ok(sync(app)), { status: 'busy' });
    const summary = await ok(inFlight);
    assert.equal(summary.pending, 1);
    const stored = world.phone.readListen(episode(1).url);
    assert.equal(stored.event.position, 100);

    assert.equal((await ok(sync(app))).pending, 0);
    assert.equal(sentChanges()[0].base, stored.revision);
    assert.equal(world.phone.readListen(episode(1).url).event.position, 200);
    assert.equal(exchanges().length, 2, 'the busy answer asked the service nothing');
  } finally {
    await stop(app);
  }
});

test('a bad row fails the exchange, leaves the journal on disk alone, and is read again', async () => {
  const { app, journal } = await pairedProgram();
  try {
    await ok(sync(app));
    const cases = [
      { mode: 'malformed', error: 'estado remoto inválido', url: (u) => u },
      { mode: 'mismatched', error: 'estado remoto inválido', url: (u) => `${u}?other` },
      { mode: 'foreign', error: 'falha na autenticação dos dados cifrados', url: (u) => u },
    ];
    let n = 1;
    for (const c of cases) {
      const before = fs.readFileSync(journal, 'utf8');
      const good = episode(n++);
      const bad = episode(n++);
      world.phone.listen({ podcast: rowPodcast, episode: good, position: 77, duration: 1800 });
      world.phone.listen({ podcast: rowPodcast, episode: bad, position: 88, duration: 1800 }, { mode: c.mode });
      const failed = await sync(app);
      assert.equal(failed.status, 502, c.mode);
      assert.deepEqual(failed.json, { error: c.error }, c.mode);
      assert.equal(fs.readFileSync(journal, 'utf8'), before, `${c.mode}: the journal on disk`);
      assert.equal((await entries(app))[keyOf(good.url)].position, 77, `${c.mode}: the row before it stays applied`);

      // The phone writes that row again, properly: the next exchange reads it.
      const fixed = { ...bad, url: c.url(bad.url) };
      world.phone.listen({ podcast: rowPodcast, episode: fixed, position: 99, duration: 1800 });
      assert.equal((await ok(sync(app))).changed, true, c.mode);
      assert.equal((await entries(app))[keyOf(fixed.url)].position, 99, c.mode);
      assert.equal(JSON.parse(fs.readFileSync(journal, 'utf8')).cursor, world.pairing.rows('progress').at(-1).revision);
    }
  } finally {
    await stop(app);
  }
});

test('a change made here against a row it has not seen: the service answers with a conflict, the win rules decide', async () => {
  const { app } = await pairedProgram();
  try {
    for (const n of [1, 2]) {
      await select(app, n);
      await report(app, n, 600);
    }
    // Meanwhile the phone got further behind on 1, and finished 2.
    const behind = world.phone.listen({ podcast: rowPodcast, episode: episode(1), position: 300, duration: 1800 });
    world.phone.listen({ podcast: rowPodcast, episode: episode(2), position: 0, duration: 1800, completed: true });

    let summary = await ok(sync(app));
    assert.equal(exchanges().at(-1).reply.body.conflicts.length, 2);
    assert.equal(summary.pending, 1, 'the position 300 s ahead stays to be sent');
    const all = await entries(app);
    assert.equal(all[keyOf(episode(1).url)].position, 600);
    assert.equal(all[keyOf(episode(2).url)].completed, true);

    summary = await ok(sync(app));
    assert.equal(summary.pending, 0);
    assert.deepEqual(sentChanges().map((c) => c.base), [behind.revision]);
    assert.equal(world.phone.readListen(episode(1).url).event.position, 600);
    assert.equal(world.phone.readListen(episode(2).url).event.completed, true);
  } finally {
    await stop(app);
  }
});
