import test from 'node:test';
import assert from 'node:assert/strict';
import { call, stop, sleep } from './lib/program.mjs';
import { worldAndProgram } from './lib/world.mjs';
import { audioRoute } from '../fakes/podcasts.mjs';

const podcast = { title: 'Etiquetas', feed: 'https://feeds.fake.test/tags.xml', artwork: '', author: '' };
const episode = { id: 'e1', title: 'Um', url: 'https://audio.fake.test/tags1.mp3', date: 1700000000000, link: '', duration: 60 };

test('the state reply is tagged; an unchanged state answers 304, any change a new tag', async () => {
  const { world, app } = await worldAndProgram();
  try {
    const get = (tag) => call(app, 'GET', '/api/state', { headers: tag ? { 'If-None-Match': tag } : {} });
    const first = await get();
    assert.equal(first.status, 200);
    const tag = first.headers.etag;
    assert.match(tag, /^"[^"]+"$/);

    const same = await get(tag);
    assert.equal(same.status, 304);
    assert.equal(same.text, '');
    assert.equal(same.headers.etag, tag);
    for (const h of ['x-content-type-options', 'referrer-policy', 'cache-control', 'x-frame-options', 'content-security-policy'])
      assert.ok(same.headers[h], `${h} on a 304`);
    assert.equal((await get('"another"')).status, 200);

    // Each kind of change gives a new tag and the new state.
    const tags = new Set([tag]);
    const changed = async (what, change, check) => {
      const before = [...tags].at(-1);
      await change();
      const r = await get(before);
      assert.equal(r.status, 200, `${what} shows`);
      assert.ok(!tags.has(r.headers.etag), `${what} gives a new tag`);
      tags.add(r.headers.etag);
      check(r.json);
    };
    await changed('a setting', () => call(app, 'POST', '/api/settings', { body: { speed: 1.5 } }),
      (s) => assert.equal(s.state.settings.speed, 1.5));
    await changed('an entry', () => call(app, 'POST', '/api/entry', { body: { podcast, episode, op: 'favorite', on: true } }),
      (s) => assert.equal(Object.values(s.state.entries)[0].favorite, true));

    world.podcasts.setRoutes([audioRoute('audio.fake.test', '/tags1.mp3', { size: 4 << 20, bodyDelayMs: 400 })]);
    const key = (await call(app, 'POST', '/api/entry', { body: { podcast, episode, op: 'download' } })).json.key;
    let seen = null;
    for (let i = 0; i < 200 && seen?.status !== 'done'; i++) {
      const r = await get([...tags].at(-1));
      if (r.status === 200) {
        assert.ok(!tags.has(r.headers.etag));
        tags.add(r.headers.etag);
        seen = r.json.jobs[key];
      }
      await sleep(20);
    }
    assert.equal(seen?.status, 'done', 'the job reached its end through tagged replies');
    assert.ok(tags.size >= 5, 'queued, downloading and done each gave a tag');
  } finally {
    await stop(app);
    await world.close();
  }
});
