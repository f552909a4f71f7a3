// Listening sync under stress: the program killed in the middle of its
// writes and exchanges, two desktops of one account beside the phone, and a
// long run of reports and exchanges in compressed time.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { call, serve, sleep, stop, tempDir } from './lib/program.mjs';
import { worldEnv } from './lib/world.mjs';
import { startKeyring } from './lib/keyring.mjs';
import { startWorld } from '../fakes/world.mjs';
import { listenRowKey, rowLabel, unsealJSON } from '../fakes/phone.mjs';

const world = await startWorld();
const keyring = await startKeyring();
const env = { ...worldEnv(world), ...keyring.env };
test.after(async () => {
  await world.close();
  await keyring.close();
});
test.beforeEach(() => world.reset());

const keyOf = (url) => crypto.createHash('sha256').update(url).digest('hex');
const podcast = { title: 'Longas Noites', feed: 'https://feeds.fake.test/noites.xml', artwork: '', author: 'Inês' };
const episode = (n) => ({
  id: `noites-${n}`, title: `Noite ${n}`, url: `https://audio.fake.test/noites/${n}.mp3`, date: Date.UTC(2025, 1, 1 + (n % 28)),
  link: '', duration: 7200,
});
const rowPodcast = { title: podcast.title, feed: podcast.feed, artwork: '', author: '' };
const journalMembers = ['catalogCursor', 'catalogKnown', 'cursor', 'downloadCursor', 'downloadKnown', 'sequence', 'seen', 'pending'];

async function ok(reply) {
  const r = await reply;
  assert.equal(r.status, 200, r.text);
  return r.json;
}
const sync = (app) => call(app, 'POST', '/api/listening-sync', { body: { active: '' } });
const select = (app, n) => ok(call(app, 'POST', '/api/entry', { body: { podcast, episode: episode(n), op: 'select' } }));
const report = (app, n, position, done = false) =>
  call(app, 'POST', '/api/progress', { body: { key: keyOf(episode(n).url), position, duration: 7200, done, active: false } });
const dismiss = (app, n) => call(app, 'POST', '/api/dismiss-episode', { body: { key: keyOf(episode(n).url) } });
const entryOf = async (app, n) => (await ok(call(app, 'GET', '/api/state'))).state.entries[keyOf(episode(n).url)];
const phoneSees = (n) => world.phone.readListen(episode(n).url)?.event;

// Exchanges until the outbox is empty and the service has nothing more.
async function drain(app, limit = 40) {
  for (let i = 0; i < limit; i++) {
    const s = await ok(sync(app));
    if (s.pending === 0 && !s.more) return i + 1;
  }
  assert.fail(`the outbox did not drain in ${limit} exchanges`);
}

async function pair(app, temporary) {
  const started = await ok(call(app, 'POST', '/api/pair-start', { body: { temporary } }));
  const approval = world.phone.approve({ fingerprint: started.fingerprint });
  assert.equal((await ok(call(app, 'GET', '/api/pair-status'))).status, 'paired');
  return approval;
}

// Every listening change the service stored, per row key, in the order of
// its revisions, opened with the phone's key.
function acceptedByKey() {
  const out = new Map();
  for (const r of world.pairing.requests({ op: 'desktop', action: 'progress_exchange' })) {
    const sent = new Map((r.body?.data?.changes ?? []).map((c) => [c.key, c]));
    for (const a of r.reply?.body?.accepted ?? []) {
      const c = sent.get(a.key);
      const event = unsealJSON(world.phone.libraryKey, c.ciphertext, rowLabel('progress', world.phone.identity, a.key));
      if (!out.has(a.key)) out.set(a.key, []);
      out.get(a.key).push({ revision: a.revision, position: event.position });
    }
  }
  for (const list of out.values()) list.sort((a, b) => a.revision - b.revision);
  return out;
}

// No change reached the service twice, nor an older one after a newer: the
// positions each episode was given only grow, so every stored one is new.
function eachStoredOnce() {
  for (const [key, list] of acceptedByKey()) {
    for (let i = 1; i < list.length; i++) {
      assert.ok(list[i].position > list[i - 1].position,
        `row ${key.slice(0, 8)}: revision ${list[i].revision} stored ${list[i].position} after ${list[i - 1].position}`);
    }
  }
}

// The service answers every exchange after a pause, its changes already
// stored: a kill in that pause loses the reply, not the change.
function slowAfterStoring(maxMs) {
  const actions = world.pairing.desktopActions;
  const original = actions.progress_exchange;
  actions.progress_exchange = async (ctx) => {
    const reply = original(ctx);
    await sleep(Math.random() * maxMs);
    return reply;
  };
  return () => { actions.progress_exchange = original; };
}

test('SIGKILL during reports and exchanges: the journal stays whole, and the outbox keeps what the service has not stored', async (t) => {
  const dir = tempDir('dizudor-crash-sync-');
  const journal = path.join(dir, `listening-${world.phone.identity}.json`);
  const episodes = [1, 2, 3, 4, 5];
  const acked = new Map(episodes.map((n) => [n, 0]));   // the last position a report was answered for
  const inFlight = new Map();                           // a report cut off by the kill
  let next = 10;
  let waited = 0;        // answered changes found waiting after a kill
  let replyLost = 0;     // changes stored at the service whose acceptance the kill cut off
  const restore = slowAfterStoring(120);
  try {
    let app = await serve(dir, { env });
    await pair(app, false);
    for (const n of episodes) await select(app, n);
    await ok(report(app, episodes[0], 5));
    acked.set(episodes[0], 5);
    await drain(app);

    for (let round = 0; round < 14; round++) {
      let running = true;
      const reports = (async () => {
        while (running) {
          const n = episodes[next % episodes.length];
          const position = next++ * 10;
          inFlight.set(n, position);
          let r;
          try {
            r = await report(app, n, position);
          } catch {
            return;
          }
          assert.equal(r.status, 200, r.text);
          inFlight.delete(n);
          acked.set(n, position);
        }
      })();
      const exchanges = (async () => {
        while (running) {
          try {
            const r = await sync(app);
            assert.equal(r.status, 200, r.text);
          } catch {
            return;
          }
          await sleep(Math.random() * 40);
        }
      })();
      await sleep(150 + Math.random() * 500);
      app.child.kill('SIGKILL');
      running = false;
      await app.exited;
      await Promise.all([reports, exchanges]);

      // One complete journal, in its own member order.
      const text = fs.readFileSync(journal, 'utf8');
      const onDisk = JSON.parse(text);
      assert.deepEqual(Object.keys(onDisk), journalMembers, `round ${round}`);
      const strays = fs.readdirSync(dir).filter((f) => f.startsWith('.listening-'));
      assert.ok(strays.length <= 1, `round ${round}: stray temporary files ${strays}`);
      for (const s of strays) fs.rmSync(path.join(dir, s));

      // What the service has not stored of a change that was answered waits in the outbox.
      for (const n of episodes) {
        const stored = phoneSees(n)?.position ?? 0;
        const waiting = onDisk.pending[listenRowKey(world.phone.libraryKey, episode(n).url)];
        if (waiting && waiting.event.position === stored) replyLost++;
        if (stored >= acked.get(n)) continue;
        waited++;
        assert.ok(waiting, `round ${round}: episode ${n} at ${acked.get(n)} is neither stored (${stored}) nor waiting`);
        assert.ok([acked.get(n), inFlight.get(n)].includes(waiting.event.position),
          `round ${round}: episode ${n} waits with ${waiting.event.position}, answered ${acked.get(n)}`);
      }
      // A cut-off report either made it or did not; from here on its position counts as answered.
      for (const [n, position] of inFlight) {
        const stored = phoneSees(n)?.position;
        const waiting = onDisk.pending[listenRowKey(world.phone.libraryKey, episode(n).url)]?.event.position;
        if (stored === position || waiting === position) acked.set(n, position);
      }
      inFlight.clear();
      app = await serve(dir, { env });
    }

    restore();
    await drain(app);
    for (const n of episodes) assert.equal(phoneSees(n).position, acked.get(n), `episode ${n} after the last restart`);
    eachStoredOnce();
    assert.ok(world.pairing.requests({ op: 'desktop', action: 'progress_exchange' }).length > 14);
    t.diagnostic(`${waited} answered changes waiting after a kill, ${replyLost} stored with their reply cut off`);
    await stop(app);
  } finally {
    restore();
  }
});

// The same account on two computers; each case starts from one position
// both agree on, then both change it before either exchanges.
test('two desktops and the phone: progress crosses within two exchanges, and conflicting changes end as the win rules say', async () => {
  const a = await serve(tempDir('dizudor-desk-a-'), { env });
  const b = await serve(tempDir('dizudor-desk-b-'), { env });
  try {
    const pa = await pair(a, true);
    const pb = await pair(b, true);
    assert.notEqual(pa.device_id, pb.device_id);

    // One exchange on each side: A sends, B receives an episode it never had.
    await select(a, 1);
    await ok(report(a, 1, 1234.5));
    assert.equal((await ok(sync(a))).pending, 0);
    const got = await ok(sync(b));
    assert.equal(got.changed, true);
    assert.equal((await entryOf(b, 1)).position, 1234.5);
    // The phone's own row reaches both.
    world.phone.listen({ podcast: rowPodcast, episode: episode(2), position: 42, duration: 7200 });
    await ok(sync(a));
    await ok(sync(b));
    assert.equal((await entryOf(a, 2)).position, 42);
    assert.equal((await entryOf(b, 2)).position, 42);

    const act = async (app, n, change) => {
      if (change.dismiss) return ok(dismiss(app, n));
      return ok(report(app, n, change.done ? 7200 : change.position, !!change.done));
    };
    const cases = [
      { name: 'further first, behind second', first: { position: 3000 }, second: { position: 2000 }, want: { position: 3000 } },
      { name: 'behind first, further second', first: { position: 2000 }, second: { position: 3000 }, want: { position: 3000 } },
      { name: 'finished first', first: { done: true }, second: { position: 6000 }, want: { completed: true, position: 0 } },
      { name: 'finished second', first: { position: 6000 }, second: { done: true }, want: { completed: true, position: 0 } },
      { name: 'dismissed first, finished second', first: { dismiss: true }, second: { done: true }, want: { dismissed: true, position: 0 } },
      { name: 'finished first, dismissed second', first: { done: true }, second: { dismiss: true }, want: { dismissed: true, position: 0 } },
    ];
    let n = 10;
    for (const c of cases) {
      for (const [first, second] of [[a, b], [b, a]]) {
        n++;
        await select(first, n);
        await ok(report(first, n, 1000));
        await ok(sync(first));
        await ok(sync(second));
        assert.equal((await entryOf(second, n)).position, 1000, c.name);

        await act(first, n, c.first);
        await act(second, n, c.second);
        const label = `${c.name} (${first === a ? 'A' : 'B'} first)`;
        await ok(sync(first));
        await ok(sync(second));
        await drain(second);
        await drain(first);
        for (const [side, app] of [['first', first], ['second', second]]) {
          const e = await entryOf(app, n);
          assert.equal(e.position, c.want.position, `${label}: position on the ${side}`);
          if (c.want.completed) assert.equal(e.completed, true, `${label}: finished on the ${side}`);
          assert.equal(!!e.dismissed, !!c.want.dismissed, `${label}: dismissed on the ${side}`);
        }
        const row = phoneSees(n);
        assert.equal(row.position, c.want.position, `${label}: position at the account`);
        if (c.want.completed) assert.equal(row.completed, true, `${label}: finished at the account`);
        assert.equal(!!row.dismissed, !!c.want.dismissed, `${label}: dismissed at the account`);
      }
    }
  } finally {
    await stop(a);
    await stop(b);
  }
});

const rssOf = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

test('a soak of reports and exchanges while the phone writes: nothing lost, the journal bounded, memory flat', async (t) => {
  const dir = tempDir('dizudor-soak-');
  // Without the sanitizer's quarantine of freed memory, resident size shows what the program keeps.
  const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':');
  const app = await serve(dir, { env: { ...env, ASAN_OPTIONS: asan } });
  const journal = path.join(dir, `listening-${world.phone.identity}.json`);
  const desk = Array.from({ length: 20 }, (_, i) => 100 + i);
  const phone = Array.from({ length: 10 }, (_, i) => 200 + i);
  const acked = new Map();
  const written = new Map();
  try {
    await pair(app, true);
    for (const n of desk) await select(app, n);
    world.pairing.configure({ pageSize: 6 });

    const samples = [];   // { at, rss, journal }
    const t0 = Date.now();
    const soakMs = 36000;
    const elapsed = () => Date.now() - t0;
    let reports = 0;
    let exchanges = 0;
    let step = 0;
    const reporter = (async () => {
      while (elapsed() < soakMs) {
        const n = desk[step % desk.length];
        const position = 5 + 3 * ++step;
        await ok(report(app, n, position));
        acked.set(n, position);
        reports++;
      }
    })();
    const exchanger = (async () => {
      while (elapsed() < soakMs) {
        const s = await ok(sync(app));
        assert.ok(s.status === 'paired' || s.status === 'busy', JSON.stringify(s));
        exchanges++;
        await sleep(20);
      }
    })();
    const writer = (async () => {
      let k = 0;
      while (elapsed() < soakMs) {
        const n = phone[k % phone.length];
        const position = 1 + 2 * ++k;
        world.phone.listen({ podcast: rowPodcast, episode: episode(n), position, duration: 7200 });
        written.set(n, position);
        await sleep(15);
      }
    })();
    const sampler = (async () => {
      while (elapsed() < soakMs) {
        await sleep(1000);
        samples.push({ at: elapsed(), rss: rssOf(app.child.pid), journal: fs.statSync(journal).size });
      }
    })();
    await Promise.all([reporter, exchanger, writer, sampler]);
    await drain(app);

    for (const n of desk) assert.equal(phoneSees(n).position, acked.get(n), `episode ${n} from this computer`);
    const state = (await ok(call(app, 'GET', '/api/state'))).state;
    for (const n of phone) assert.equal(state.entries[keyOf(episode(n).url)].position, written.get(n), `episode ${n} from the phone`);
    eachStoredOnce();

    // The journal holds one seen revision per row and at most one waiting
    // change per episode, however long the run.
    const onDisk = JSON.parse(fs.readFileSync(journal, 'utf8'));
    assert.equal(Object.keys(onDisk.seen).length, desk.length + phone.length);
    assert.deepEqual(onDisk.pending, {});
    const warm = samples.filter((s) => s.at > soakMs / 3);
    const late = samples.filter((s) => s.at > (2 * soakMs) / 3);
    const mostJournal = Math.max(...samples.map((s) => s.journal));
    const finalJournal = fs.statSync(journal).size;
    assert.ok(mostJournal < 3 * finalJournal + 20 * 1024, `journal up to ${mostJournal} bytes, ${finalJournal} at rest`);
    // Resident memory: the last third no higher than the middle third allows
    // (the sanitizer's own records of allocation sites still grow a little).
    const middle = warm.filter((s) => s.at <= (2 * soakMs) / 3);
    const base = Math.max(...middle.map((s) => s.rss));
    const top = Math.max(...late.map((s) => s.rss));
    const detail = `${reports} reports, ${exchanges} exchanges; RSS ${samples.map((s) => (s.rss / 1048576).toFixed(1)).join(' ')} MiB`;
    assert.ok(reports > 500 && exchanges > 100, detail);
    // A copy of the journal or the library kept per report would add megabytes a third.
    assert.ok(top <= base * 1.05 + 4 * 1048576, `resident memory grew: ${detail}`);
    t.diagnostic(detail);
  } finally {
    await stop(app);
  }
});
