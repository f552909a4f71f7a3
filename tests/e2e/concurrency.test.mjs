import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { call, stop, sleep } from './lib/program.mjs';
import { worldAndProgram } from './lib/world.mjs';
import { audioRoute } from '../fakes/podcasts.mjs';

const keyOf = (url) => crypto.createHash('sha256').update(url).digest('hex');
const podcast = { title: 'Muitos ao mesmo tempo', feed: 'https://feeds.fake.test/many.xml', artwork: '', author: '' };
const episodes = Array.from({ length: 50 }, (_, i) => ({
  id: `m${i}`,
  title: `Episódio ${i}`,
  url: `https://audio.fake.test/m${i}.mp3`,
  date: 1700000000000 + i,
  link: '',
  duration: 600,
}));

test('twenty clients at once leave a library.json equal to the state in memory', { timeout: 120000 }, async () => {
  const { world, app, dataDir } = await worldAndProgram();
  world.podcasts.setRoutes(
    episodes.map((e) => audioRoute('audio.fake.test', new URL(e.url).pathname, { size: 300000, bodyDelayMs: 400 })),
  );
  // Failures the routes may give when actions race on one episode.
  const allowed = new Set(['posição inválida', 'episódio não encontrado', 'download removido']);
  const unexpected = [];
  try {
    await Promise.all(
      Array.from({ length: 20 }, async (_, client) => {
        for (let step = 0; step < 40; step++) {
          const e = episodes[(client * 7 + step * 3) % 50];
          const k = keyOf(e.url);
          const pick = (client + step) % 6;
          let r;
          if (pick === 0) r = await call(app, 'POST', '/api/entry', { body: { podcast, episode: e, op: 'play' } });
          else if (pick === 1) r = await call(app, 'POST', '/api/entry', { body: { podcast, episode: e, op: 'favorite', on: step % 2 === 0 } });
          else if (pick === 2) r = await call(app, 'POST', '/api/entry', { body: { podcast, episode: e, op: 'download' } });
          else if (pick === 3) r = await call(app, 'POST', '/api/progress', { body: { key: k, position: step * 10, duration: 600, active: true } });
          else if (pick === 4) r = await call(app, 'POST', '/api/dismiss-episode', { body: { key: k } });
          else r = await call(app, 'GET', '/api/state');
          if (r.status !== 200 && !allowed.has(r.json?.error)) unexpected.push(`${pick}: ${r.status} ${r.text}`);
        }
      }),
    );
    assert.deepEqual(unexpected, []);
    // Let the transfers end; then disk and memory must agree.
    for (let i = 0; i < 200; i++) {
      const jobs = Object.values((await call(app, 'GET', '/api/state')).json.jobs);
      if (jobs.every((j) => !['queued', 'downloading'].includes(j.status))) break;
      await sleep(100);
    }
    const memory = (await call(app, 'GET', '/api/state')).json.state;
    const disk = JSON.parse(fs.readFileSync(path.join(dataDir, 'library.json'), 'utf8'));
    assert.deepEqual(disk, memory);
    assert.ok(Object.keys(memory.entries).length > 0);
    assert.deepEqual(fs.readdirSync(dataDir).filter((f) => f.startsWith('.library-')), []);
    const audio = fs.readdirSync(path.join(dataDir, 'audio'));
    assert.deepEqual(audio.filter((f) => f.endsWith('.partial')), []);
    for (const f of audio) {
      const entry = memory.entries[f.replace(/\.media$/, '')];
      assert.ok(entry?.downloaded, `${f} on disk belongs to a downloaded entry`);
    }
    for (const [k, entry] of Object.entries(memory.entries))
      if (entry.downloaded) assert.ok(audio.includes(`${k}.media`), `downloaded ${k} has its file`);
  } finally {
    await stop(app);
    await world.close();
  }
});
