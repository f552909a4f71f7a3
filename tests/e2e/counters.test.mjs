// A damaged file whose change counter stands at the top of its range: the
// next change is refused in words, the program lives on and the file stays.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { call, serve, stop, tempDir } from './lib/program.mjs';
import { worldEnv } from './lib/world.mjs';
import { startWorld } from '../fakes/world.mjs';

const top = '9223372036854775807';
const podcast = { title: 'P', feed: 'https://feeds.fake.test/p.xml', artwork: '', author: '' };
const episode = { id: 'e', title: 'E', url: 'https://audio.fake.test/e.mp3', date: 0, link: '', duration: 60 };
const keyOf = (url) => crypto.createHash('sha256').update(url).digest('hex');

test('change counters at the top of their range', async (t) => {
  const world = await startWorld();
  const env = worldEnv(world);
  t.after(() => world.close());
  const paired = async (dir) => {
    const app = await serve(dir, { env });
    const started = await call(app, 'POST', '/api/pair-start', { body: { temporary: true } });
    world.phone.approve({ fingerprint: started.json.fingerprint });
    assert.equal((await call(app, 'GET', '/api/pair-status')).json.status, 'paired');
    return app;
  };

  await t.test('the listening journal', async () => {
    const dir = tempDir('counters-');
    const file = path.join(dir, `listening-${world.phone.identity}.json`);
    fs.writeFileSync(file, `{"catalogCursor":0,"catalogKnown":null,"cursor":0,"downloadCursor":0,"downloadKnown":null,"sequence":${top},"seen":{},"pending":{}}`);
    const before = fs.readFileSync(file, 'utf8');
    const app = await paired(dir);
    try {
      await call(app, 'POST', '/api/entry', { body: { podcast, episode, op: 'select' } });
      const r = await call(app, 'POST', '/api/progress', { body: { key: keyOf(episode.url), position: 30, duration: 60 } });
      assert.equal(r.status, 400);
      assert.equal(r.json.error, 'diário de sincronização inválido');
      assert.equal((await call(app, 'GET', '/api/alive')).status, 200);
      assert.equal(fs.readFileSync(file, 'utf8'), before);
    } finally {
      assert.equal((await stop(app)).status, 0);
    }
  });

  await t.test('the synced settings', async () => {
    const dir = tempDir('counters-');
    fs.writeFileSync(path.join(dir, 'library.json'), JSON.stringify({ schema: 1, settings: { onboarded: true } })
      .replace('"schema":1', `"schema":1,"preferenceSync":{"identity":${world.phone.identity},"sequence":${top},"seen":{},"pending":{}}`));
    const app = await paired(dir);
    try {
      const r = await call(app, 'POST', '/api/settings', { body: { speed: 1.5 } });
      assert.equal(r.status, 400);
      assert.equal(r.json.error, 'definições inválidas');
      assert.equal((await call(app, 'GET', '/api/state')).json.state.settings.speed, 1);
    } finally {
      assert.equal((await stop(app)).status, 0);
    }
  });
});
