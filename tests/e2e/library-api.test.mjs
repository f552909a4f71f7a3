import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { call, serve, stop, sleep, tempDir } from './lib/program.mjs';
import { worldAndProgram, worldEnv } from './lib/world.mjs';
import { rss, feedRoute, audioRoute, chaptersRoute } from '../fakes/podcasts.mjs';

const keyOf = (url) => crypto.createHash('sha256').update(url).digest('hex');
const podcast = { title: 'Fala Connosco', feed: 'https://feeds.fake.test/fala.xml', artwork: '', author: 'Ana' };
const episode = (n, extra = {}) => ({
  id: `ep-${n}`,
  title: `Episódio ${n}`,
  url: `https://audio.fake.test/ep${n}.mp3`,
  date: 1700000000000 + n * 86400000,
  link: '',
  duration: 60,
  ...extra,
});

async function until(check, what, ms = 10000) {
  const t0 = Date.now();
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() - t0 > ms) throw new Error(`timed out waiting for ${what}`);
    await sleep(30);
  }
}

const state = async (app) => (await call(app, 'GET', '/api/state')).json;
const jobOf = async (app, url) => (await state(app)).jobs[keyOf(url)];
const finished = (app, url) =>
  until(async () => {
    const j = await jobOf(app, url);
    return j && ['done', 'error', 'cancelled'].includes(j.status) && j;
  }, `the job of ${url}`);

async function ask(app, ep, op = 'download', on = false) {
  return call(app, 'POST', '/api/entry', { body: { podcast, episode: ep, op, on } });
}

test('download jobs', async (t) => {
  const { world, app, dataDir } = await worldAndProgram();
  const audioDir = path.join(dataDir, 'audio');
  const files = () => fs.readdirSync(audioDir).sort();
  t.after(async () => {
    await stop(app);
    await world.close();
  });

  await t.test('a finished download is a file, and a second ask makes no second job', async () => {
    const ep = episode(1);
    world.podcasts.setRoutes([audioRoute('audio.fake.test', '/ep1.mp3', { size: 200000, bodyDelayMs: 300 })]);
    const first = await ask(app, ep);
    assert.equal(first.status, 200, first.text);
    assert.deepEqual(first.json, { key: keyOf(ep.url) });
    assert.equal((await ask(app, ep)).status, 200);
    const job = await finished(app, ep.url);
    assert.deepEqual(job, { status: 'done', received: 200000, total: 200000 });
    assert.equal(world.requests('audio.fake.test').filter((r) => r.url === '/ep1.mp3').length, 1);
    assert.deepEqual(files(), [`${keyOf(ep.url)}.media`]);
    assert.equal((await state(app)).state.entries[keyOf(ep.url)].downloaded, true);
    // Already downloaded: the key, and no job.
    assert.equal((await ask(app, ep)).status, 200);
    assert.equal(world.requests('audio.fake.test').filter((r) => r.url === '/ep1.mp3').length, 1);
  });

  await t.test('two transfer at once, a third waits, a cancelled queued job asks nothing', async () => {
    const eps = [2, 3, 4, 5].map((n) => episode(n));
    world.podcasts.setRoutes(
      eps.map((e) => audioRoute('audio.fake.test', new URL(e.url).pathname, { size: 100000, bodyDelayMs: 1500 })),
    );
    for (const e of eps.slice(0, 3)) assert.equal((await ask(app, e)).status, 200);
    await until(async () => {
      const jobs = (await state(app)).jobs;
      const s = eps.slice(0, 3).map((e) => jobs[keyOf(e.url)]?.status);
      return s.filter((x) => x === 'downloading').length === 2 && s.includes('queued');
    }, 'two downloading and one queued');
    assert.equal((await ask(app, eps[3])).status, 200);
    const cancel = await call(app, 'POST', '/api/cancel', { body: { key: keyOf(eps[3].url) } });
    assert.deepEqual(cancel.json, { ok: true });
    assert.equal((await finished(app, eps[3].url)).status, 'cancelled');
    for (const e of eps.slice(0, 3)) assert.equal((await finished(app, e.url)).status, 'done');
    assert.equal(world.requests('audio.fake.test').filter((r) => r.url === '/ep5.mp3').length, 0);
    assert.equal((await state(app)).state.entries[keyOf(eps[3].url)].downloadDismissed, true);
  });

  await t.test('a long queue waits without a thread per job, and a cancel takes a queued job out at once', async () => {
    const eps = Array.from({ length: 80 }, (_, i) => episode(100 + i));
    world.podcasts.setRoutes(
      eps.map((e) => audioRoute('audio.fake.test', new URL(e.url).pathname, { size: 2000, bodyDelayMs: 40 })),
    );
    const threads = () => Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${app.child.pid}/status`, 'utf8'))[1]);
    const before = threads();
    for (const e of eps) assert.equal((await ask(app, e)).status, 200);
    const most = threads();
    const last = eps.at(-1);
    assert.equal((await jobOf(app, last.url)).status, 'queued');
    await call(app, 'POST', '/api/cancel', { body: { key: keyOf(last.url) } });
    assert.equal((await jobOf(app, last.url)).status, 'cancelled', 'no wait for a worker to notice');
    for (const e of eps.slice(0, -1)) assert.equal((await finished(app, e.url)).status, 'done', e.url);
    assert.ok(most - before < 20, `threads ${before} → ${most} with ${eps.length} jobs queued`);
    assert.equal(world.requests('audio.fake.test').filter((r) => r.url === new URL(last.url).pathname).length, 0);
  });

  await t.test('failures leave no file, with their messages', async () => {
    const cases = [
      [6, { contentType: 'text/html' }, 'ficheiro áudio inválido ou demasiado grande'],
      [7, { truncateAfter: 900 }, 'download incompleto'],
      [8, { status: 404 }, 'servidor do podcast respondeu HTTP 404'],
      [9, { contentType: 'application/ogg' }, 'ficheiro áudio inválido ou demasiado grande'],
    ];
    world.podcasts.setRoutes(
      cases.map(([n, extra]) => audioRoute('audio.fake.test', `/ep${n}.mp3`, { size: 1000, ...extra })),
    );
    const before = files();
    for (const [n] of cases) assert.equal((await ask(app, episode(n))).status, 200);
    for (const [n, , message] of cases) {
      const job = await finished(app, episode(n).url);
      assert.equal(job.status, 'error', `episode ${n}`);
      assert.equal(job.error, message, `episode ${n}`);
    }
    assert.deepEqual(files(), before, 'neither finished nor partial files');
    const plain = await call(app, 'POST', '/api/entry', {
      body: { podcast, episode: episode(10, { url: 'http://audio.fake.test/ep10.mp3' }), op: 'download' },
    });
    assert.equal(plain.status, 400);
    assert.equal(plain.json.error, 'episódio inválido');
  });

  await t.test('a disk that refuses the data gives its own error, with or without an announced length', async () => {
    const full = await serve(tempDir(), { env: worldEnv(world), fileLimitKiB: 200 });
    try {
      world.podcasts.setRoutes([audioRoute('audio.fake.test', '/big.mp3', { size: 600000 }),
        { host: 'audio.fake.test', path: '/big-unknown.mp3', contentType: 'audio/mpeg', size: 600000, noLength: true }]);
      for (const name of ['big', 'big-unknown']) {
        const ep = episode(name, { url: `https://audio.fake.test/${name}.mp3` });
        assert.equal((await ask(full, ep)).status, 200);
        const job = await finished(full, ep.url);
        assert.equal(job.status, 'error', name);
        assert.match(job.error, /^write .*\.media\.partial: File too large$/, name);
        assert.deepEqual(fs.readdirSync(path.join(full.dataDir, 'audio')), [], name);
      }
    } finally {
      await stop(full);
    }
  });

  await t.test('no announced length, parameters and capitals in the type', async () => {
    world.podcasts.setRoutes([
      { host: 'audio.fake.test', path: '/ep11.mp3', contentType: 'AUDIO/MPEG; charset=binary', body: 'hello', noLength: true },
    ]);
    assert.equal((await ask(app, episode(11))).status, 200);
    const job = await finished(app, episode(11).url);
    assert.deepEqual(job, { status: 'done', received: 5, total: -1 });
  });

  await t.test('a completed episode that is not a favourite keeps no file', async () => {
    const ep = episode(12);
    world.podcasts.setRoutes([audioRoute('audio.fake.test', '/ep12.mp3', { size: 3000 })]);
    assert.equal((await ask(app, ep, 'select')).status, 200);
    const done = await call(app, 'POST', '/api/progress', { body: { key: keyOf(ep.url), position: 60, duration: 60, done: true } });
    assert.equal(done.status, 200, done.text);
    assert.equal((await ask(app, ep)).status, 200);
    assert.equal((await finished(app, ep.url)).status, 'done');
    assert.ok(!files().includes(`${keyOf(ep.url)}.media`));
    assert.equal((await state(app)).state.entries[keyOf(ep.url)].downloaded, false);
  });
});

test('media: local files with ranges, relayed audio otherwise', async (t) => {
  const { world, app, dataDir } = await worldAndProgram();
  t.after(async () => {
    await stop(app);
    await world.close();
  });
  const local = episode(20, { url: 'https://audio.fake.test/Show/EP20.M4A?x=1' });
  world.podcasts.setRoutes([
    audioRoute('audio.fake.test', '/Show/EP20.M4A', { size: 5000 }),
    audioRoute('audio.fake.test', '/ep21.mp3', { size: 4000 }),
    { host: 'audio.fake.test', path: '/ep22.mp3', contentType: 'text/html', body: '<html>' },
  ]);
  await ask(app, local);
  assert.equal((await finished(app, local.url)).status, 'done');
  const before = world.requests().length;

  const ranged = await call(app, 'GET', `/api/media?key=${keyOf(local.url)}`, { headers: { Range: 'bytes=1000-' } });
  assert.equal(ranged.status, 206);
  assert.equal(ranged.headers['content-type'], 'audio/mp4');
  assert.equal(ranged.headers['content-range'], 'bytes 1000-4999/5000');
  assert.equal(ranged.headers['accept-ranges'], 'bytes');
  assert.equal(Buffer.byteLength(ranged.text), 4000);
  const bad = await call(app, 'GET', `/api/media?key=${keyOf(local.url)}`, { headers: { Range: 'bytes=9000-' } });
  assert.equal(bad.status, 416);
  assert.equal(world.requests().length, before, 'no network request for a local file');

  const remote = episode(21);
  await ask(app, remote, 'select');
  const relayed = await call(app, 'GET', `/api/media?key=${keyOf(remote.url)}`, { headers: { Range: 'bytes=0-99' } });
  assert.equal(relayed.status, 206);
  assert.equal(relayed.headers['content-range'], 'bytes 0-99/4000');
  assert.equal(relayed.headers['content-length'], '100');
  assert.equal(relayed.headers['x-frame-options'], 'DENY');
  const lastRequest = world.requests('audio.fake.test').at(-1);
  assert.equal(lastRequest.headers.range, 'bytes=0-99');
  assert.equal(lastRequest.headers['user-agent'], 'ZivarezEvizurar-Oruzuzo/1.0.2');
  const head = await call(app, 'HEAD', `/api/media?key=${keyOf(remote.url)}`);
  assert.equal(head.status, 200);
  assert.equal(head.headers['content-length'], '4000');
  assert.equal(head.text, '');

  const html = episode(22);
  await ask(app, html, 'select');
  const notAudio = await call(app, 'GET', `/api/media?key=${keyOf(html.url)}`);
  assert.equal(notAudio.status, 502);
  assert.equal(notAudio.json.error, 'origem não devolveu áudio');

  // A downloaded flag whose file vanished: relayed from the podcast server.
  fs.rmSync(path.join(dataDir, 'audio', `${keyOf(local.url)}.media`));
  const vanished = await call(app, 'GET', `/api/media?key=${keyOf(local.url)}`);
  assert.equal(vanished.status, 200);
  assert.equal(Buffer.byteLength(vanished.text), 5000);

  for (const k of ['nope', keyOf('https://audio.fake.test/unknown.mp3')]) {
    const missing = await call(app, 'GET', `/api/media?key=${k}`);
    assert.equal(missing.status, 404);
    assert.equal(missing.text, '404 page not found\n');
  }
  assert.equal((await call(app, 'POST', `/api/media?key=${keyOf(local.url)}`)).status, 405);
});

test('refresh, feed and search', async (t) => {
  const { world, app } = await worldAndProgram();
  t.after(async () => {
    await stop(app);
    await world.close();
  });
  assert.deepEqual((await call(app, 'POST', '/api/refresh')).json, { updated: 0, total: 0, downloads: 0 });

  const items = (from, to) =>
    Array.from({ length: to - from + 1 }, (_, i) => {
      const n = from + i;
      return { title: `Ep ${n}`, guid: `g${n}`, url: `https://audio.fake.test/r${n}.mp3`, pubDate: new Date(Date.UTC(2026, 0, n)).toUTCString() };
    });
  const feed = (list) => feedRoute('feeds.fake.test', '/fala.xml', rss({ title: 'Fala Connosco', author: 'Ana', items: list }));
  const plain = feedRoute('feeds.fake.test', '/antiga.xml',
    rss({ title: 'Antiga', items: [{ title: 'Velho', guid: 'v', url: 'http://audio.fake.test/v.mp3' }, ...items(1, 1)] }));
  world.podcasts.setRoutes([feed(items(1, 2)), plain, ...items(1, 40).map((i) => audioRoute('audio.fake.test', new URL(i.url).pathname, { size: 500 }))]);

  const parsed = await call(app, 'GET', `/api/feed?url=${encodeURIComponent(podcast.feed)}`);
  assert.equal(parsed.status, 200, parsed.text);
  assert.deepEqual(Object.keys(parsed.json), ['podcast', 'episodes', 'insecureEpisodes']);
  assert.equal(parsed.json.podcast.title, 'Fala Connosco');
  assert.equal(parsed.json.episodes.length, 2);
  assert.equal(parsed.json.insecureEpisodes, 0);
  // Items left out for their plain-HTTP audio are counted, not listed.
  const old = (await call(app, 'GET', `/api/feed?url=${encodeURIComponent('https://feeds.fake.test/antiga.xml')}`)).json;
  assert.deepEqual([old.episodes.map((e) => e.title), old.insecureEpisodes], [['Ep 1'], 1]);
  for (const [url, error] of [
    ['http://feeds.fake.test/fala.xml', 'apenas endereços HTTPS públicos são aceites'],
    ['https://10.0.0.1/feed.xml', 'Get "https://10.0.0.1/feed.xml": endereço de rede privada não permitido'],
  ]) {
    const refused = await call(app, 'GET', `/api/feed?url=${encodeURIComponent(url)}`);
    assert.equal(refused.status, 502);
    assert.equal(refused.json.error, error);
  }

  await call(app, 'POST', '/api/subscription', { body: { podcast, on: true } });
  const broken = { title: 'Avaria', feed: 'https://feeds.fake.test/broken.xml', artwork: '', author: '' };
  await call(app, 'POST', '/api/subscription', { body: { podcast: broken, on: true } });
  // First refresh: records the newest date, downloads nothing; the broken feed counts in total only.
  assert.deepEqual((await call(app, 'POST', '/api/refresh')).json, { updated: 1, total: 2, downloads: 0 });
  assert.equal((await state(app)).state.seen[podcast.feed], Date.UTC(2026, 0, 2));

  world.podcasts.setRoutes([feed(items(1, 17))]);
  assert.deepEqual((await call(app, 'POST', '/api/refresh')).json, { updated: 1, total: 2, downloads: 10 });
  const s = await state(app);
  assert.equal(s.state.seen[podcast.feed], Date.UTC(2026, 0, 17));
  assert.equal(s.state.subscriptions[podcast.feed].author, 'Ana');
  assert.equal(Object.keys(s.jobs).length, 10);

  world.directory.configure({
    results: [
      { collectionName: 'Ciência Viva', feedUrl: 'https://feeds.fake.test/cv.xml', artworkUrl600: 'https://cdn.fake.test/cv.jpg', artistName: 'CV' },
    ],
  });
  const found = await call(app, 'GET', '/api/search?q=ci%C3%AAncia');
  assert.equal(found.status, 200, found.text);
  assert.equal(found.json[0].title, 'Ciência Viva');
  const q = world.requests('directory.fake.test').at(-1);
  assert.match(q.url, /^\/search\?/);
  assert.match(q.url, /country=PT/);
});

test('local extras, chapters and the storage report', async (t) => {
  const { world, app } = await worldAndProgram();
  t.after(async () => {
    await stop(app);
    await world.close();
  });
  const put = (key, value) => call(app, 'POST', '/api/local-extras', { body: value === undefined ? { key } : { key, value } });
  assert.equal((await call(app, 'GET', '/api/local-extras')).text, 'null\n');
  const cases = [
    ['a'.repeat(121), 1, 400, 'opção local inválida'],
    ['', 1, 400, 'opção local inválida'],
    ['with space', 1, 400, 'opção local inválida'],
    ['dot.key', 1, 400, 'opção local inválida'],
    ['missing-value', undefined, 400, 'opção local inválida'],
    ['chats:1:2', { on: true }, 200],
    ['big', 'x'.repeat(750000 - 2), 200],
    ['too-big', 'x'.repeat(750000 - 1), 400, 'opção local inválida'],
    ['never-stored', null, 200],
  ];
  for (const [key, value, status, error] of cases) {
    const r = await put(key, value);
    assert.equal(r.status, status, `${key.slice(0, 20)}: ${r.text}`);
    if (error) assert.equal(r.json.error, error);
  }
  const all = (await call(app, 'GET', '/api/local-extras')).json;
  assert.deepEqual(Object.keys(all), ['big', 'chats:1:2']);
  // held as sent, white space aside: members in their order, numbers as written
  const sent = '{"key":"as-sent","value":{ "zeta" : [1, 2.50], "alpha":{"n":12345678901234567890123,"e":1e2} }}';
  assert.equal((await call(app, 'POST', '/api/local-extras', { body: sent })).status, 200);
  const back = (await call(app, 'GET', '/api/local-extras')).text;
  assert.ok(back.includes('"as-sent":{"zeta":[1,2.50],"alpha":{"n":12345678901234567890123,"e":1e2}}'), back.slice(0, 200));
  assert.equal((await put('as-sent', null)).status, 200);
  assert.equal((await put('big', null)).status, 200);
  for (let i = 0; i < 99; i++) assert.equal((await put(`k${i}`, i)).status, 200);
  const over = await put('one-too-many', true);
  assert.equal(over.status, 400);
  assert.equal(over.json.error, 'limite de preferências locais');
  assert.equal((await call(app, 'GET', '/api/local-extras')).json['one-too-many'], undefined);

  world.podcasts.setRoutes([
    chaptersRoute('cdn.fake.test', '/ch.json', {
      version: '1.2',
      chapters: [
        { startTime: 60, title: 'B' },
        { startTime: 0, title: ' A ' },
        { startTime: 60, title: 'C' },
        { startTime: -5, title: 'D' },
      ],
    }),
    { host: 'cdn.fake.test', path: '/huge.json', contentType: 'application/json', size: 2 * 1048576 },
  ]);
  const ch = await call(app, 'GET', `/api/chapters?url=${encodeURIComponent('https://cdn.fake.test/ch.json')}`);
  assert.deepEqual(ch.json, [{ start: 0, title: 'A' }, { start: 60, title: 'B' }]);
  const huge = await call(app, 'GET', `/api/chapters?url=${encodeURIComponent('https://cdn.fake.test/huge.json')}`);
  assert.equal(huge.status, 502);
  assert.equal(huge.json.error, 'resposta demasiado grande');
  const plain = await call(app, 'GET', `/api/chapters?url=${encodeURIComponent('http://cdn.fake.test/ch.json')}`);
  assert.equal(plain.json.error, 'endereço inválido');

  assert.deepEqual((await call(app, 'GET', '/api/space-by-podcast')).json, []);
});

test('settings, exclusions, OPML and entry actions', async (t) => {
  const { world, app } = await worldAndProgram();
  t.after(async () => {
    await stop(app);
    await world.close();
  });
  const settings = async () => (await state(app)).state.settings;

  const ok = await call(app, 'POST', '/api/settings', { body: { theme: 'dark', speed: 1.5, interests: ['Ciência', 'Humor'] } });
  assert.equal(ok.status, 200, ok.text);
  let s = await settings();
  assert.equal(s.theme, 'dark');
  assert.equal(s.speed, 1.5);
  const eleven = Object.fromEntries(Array.from({ length: 11 }, (_, i) => [`k${i}`, 1]));
  const tooMany = await call(app, 'POST', '/api/settings', { body: eleven });
  assert.equal(tooMany.json.error, 'definições inválidas');
  const mixed = await call(app, 'POST', '/api/settings', { body: { theme: 'light', speed: 9 } });
  assert.equal(mixed.status, 400);
  s = await settings();
  assert.equal(s.theme, 'dark', 'a bad member undoes the whole patch');
  assert.equal(s.speed, 1.5);

  const excluded = { kind: 'excludePodcast', id: podcast.feed, value: '1', podcast };
  assert.equal((await call(app, 'POST', '/api/exclude', { body: excluded })).status, 200);
  assert.deepEqual((await state(app)).state.excludedPodcasts, { [podcast.feed]: podcast });
  assert.equal((await call(app, 'POST', '/api/exclude', { body: { ...excluded, value: '0' } })).status, 200);
  assert.equal((await state(app)).state.excludedPodcasts, undefined);
  const wrongKind = await call(app, 'POST', '/api/exclude', { body: { ...excluded, kind: 'subscription' } });
  assert.equal(wrongKind.json.error, 'exclusão inválida');

  const opml =
    '<?xml version="1.0"?><opml version="2.0"><body>' +
    '<outline text="A" title="Alfa" type="rss" xmlUrl="https://feeds.fake.test/a.xml"/>' +
    '<outline text="x"><outline title="Beta" xmlUrl="https://feeds.fake.test/b.xml"/></outline>' +
    '<outline title="Plain" xmlUrl="http://feeds.fake.test/c.xml"/>' +
    '</body></opml>';
  const imported = await call(app, 'POST', '/api/opml', { body: { xml: opml } });
  assert.deepEqual(imported.json, { added: 2 });
  const exported = await call(app, 'GET', '/api/opml');
  assert.equal(exported.headers['content-disposition'], 'attachment; filename="dizudor-izedirav.opml"');
  assert.match(exported.text, /xmlUrl="https:\/\/feeds\.fake\.test\/a\.xml"/);
  assert.match(exported.text, /xmlUrl="https:\/\/feeds\.fake\.test\/b\.xml"/);
  const broken = await call(app, 'POST', '/api/opml', { body: { xml: '<opml><body>' } });
  assert.equal(broken.status, 400);

  const ep = episode(30);
  const played = await ask(app, ep, 'play');
  assert.deepEqual(played.json, { key: keyOf(ep.url) });
  assert.equal((await state(app)).state.last, keyOf(ep.url));
  assert.equal((await ask(app, ep, 'favorite', true)).status, 200);
  assert.equal((await state(app)).state.entries[keyOf(ep.url)].favorite, true);
  const unknown = await ask(app, ep, 'explode');
  assert.equal(unknown.json.error, 'ação inválida');
  const badKey = await call(app, 'POST', '/api/dismiss-episode', { body: { key: 'xyz' } });
  assert.equal(badKey.json.error, 'episódio inválido');
  assert.equal((await call(app, 'POST', '/api/remove-download', { body: { key: keyOf(ep.url) } })).status, 200);
  const after = (await state(app)).state;
  assert.equal(after.entries[keyOf(ep.url)].dismissed, true);
  assert.equal(after.entries[keyOf(ep.url)].downloadDismissed, true);
  assert.equal(after.last, '');
  const progress = await call(app, 'POST', '/api/progress', { body: { key: 'nope', position: 3 } });
  assert.equal(progress.json.error, 'posição inválida');
  assert.deepEqual((await call(app, 'POST', '/api/listening-sync', { body: {} })).json, { status: 'unpaired' });
  assert.equal((await call(app, 'POST', '/api/community', { body: {} })).json.error, 'Computador não emparelhado');
  const del = await call(app, 'DELETE', '/api/entry');
  assert.equal(del.status, 405);
  assert.equal(del.json.error, 'método inválido');
});

test('quitting during downloads cancels them and ends cleanly', async () => {
  const { world, app, dataDir } = await worldAndProgram();
  try {
    const eps = [40, 41, 42].map((n) => episode(n));
    world.podcasts.setRoutes(
      eps.map((e) => audioRoute('audio.fake.test', new URL(e.url).pathname, { size: 400000, bodyDelayMs: 5000 })),
    );
    for (const e of eps) await ask(app, e);
    await until(async () => (await jobOf(app, eps[0].url))?.status === 'downloading', 'a transfer');
    assert.deepEqual((await call(app, 'POST', '/api/exit')).json, { ok: true });
    const end = await app.exited;
    assert.equal(end.status, 0, end.stderr);
    assert.equal(end.stderr, '');
    const audio = fs.readdirSync(path.join(dataDir, 'audio'));
    assert.deepEqual(audio, [], 'no partial or finished file is left');
    assert.equal(fs.existsSync(path.join(dataDir, 'instance.json')), false);
  } finally {
    await world.close();
  }
});
