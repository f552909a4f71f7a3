// What the feed route says beyond the library records (the channel's
// description, each episode's transcript), and the transcript route: the guarded
// fetch, its size bound, and the cues of each format.
import test from 'node:test';
import assert from 'node:assert/strict';
import { call, stop } from './lib/program.mjs';
import { worldAndProgram } from './lib/world.mjs';
import { feedRoute, rss } from '../fakes/podcasts.mjs';

const at = (path) => `https://cdn.fake.test${path}`;
const transcript = (app, url) => call(app, 'GET', '/api/transcript?url=' + encodeURIComponent(url));

test('the feed reply carries the description and transcripts; the stored episode does not', async (t) => {
  const { world, app } = await worldAndProgram();
  t.after(async () => {
    await stop(app);
    await world.close();
  });
  world.podcasts.setRoutes([feedRoute('feeds.fake.test', '/t.xml', rss({
    title: 'Com Transcrição',
    description: '<p>Sobre <b>nós</b></p>',
    items: [
      { title: 'Um', guid: 'um', url: 'https://audio.fake.test/1.mp3', description: 'Notas', transcripts: [
        { url: at('/1.txt'), type: 'text/plain' }, { url: 'http://cdn.fake.test/1.vtt', type: 'text/vtt' },
        { url: at('/1.srt'), type: 'application/x-subrip' }] },
      { title: 'Dois', guid: 'dois', url: 'https://audio.fake.test/2.mp3' },
    ],
  }))]);
  const feed = await call(app, 'GET', '/api/feed?url=' + encodeURIComponent('https://feeds.fake.test/t.xml'));
  assert.equal(feed.status, 200);
  assert.equal(feed.json.description, '<p>Sobre <b>nós</b></p>');
  assert.deepEqual(feed.json.transcripts, { 'https://audio.fake.test/1.mp3': { url: at('/1.srt'), type: 'application/x-subrip' } });
  // The episodes themselves, as the library would store them, do not name it.
  assert.doesNotMatch(JSON.stringify(feed.json.episodes), /cdn\.fake\.test/);

  const stored = await call(app, 'POST', '/api/entry', { body: { podcast: feed.json.podcast, episode: { ...feed.json.episodes[0], transcript: at('/1.srt') }, op: 'select' } });
  assert.equal(stored.status, 200);
  const state = await call(app, 'GET', '/api/state');
  assert.equal(state.json.state.entries[stored.json.key].episode.description, 'Notas');
  assert.doesNotMatch(state.text, /1\.srt|Sobre/);
});

test('the transcript route: formats, the 2 MiB bound and the fetch guards', async (t) => {
  const { world, app } = await worldAndProgram({ extraHosts: ';inside.fake.test=10.0.0.7@1' });
  t.after(async () => {
    await stop(app);
    await world.close();
  });
  const limit = 2 * 1048576;
  world.podcasts.setRoutes([
    { host: 'cdn.fake.test', path: '/a.vtt', contentType: 'text/vtt', body: '\ufeffWEBVTT\r\n\r\n00:01.000 --> 00:02.500 line:0\r\n<v Ana>Olá &amp; adeus\r\n' },
    { host: 'cdn.fake.test', path: '/a.srt', contentType: 'application/x-subrip', gzip: true, body: '1\n00:00:03,000 --> 00:00:04,000\n<i>Sim</i>\n' },
    { host: 'cdn.fake.test', path: '/a.txt', contentType: 'text/plain', body: 'Primeiro.\n\nSegundo.' },
    { host: 'cdn.fake.test', path: '/a.html', contentType: 'text/html', body: '<!doctype html><title>T</title><p>Olá <b>a</b></p><p>todos</p>' },
    { host: 'cdn.fake.test', path: '/full.txt', contentType: 'text/plain', size: limit, fill: 'a' },
    { host: 'cdn.fake.test', path: '/over.txt', contentType: 'text/plain', size: limit + 1, fill: 'a' },
    { host: 'cdn.fake.test', path: '/moved.vtt', redirect: at('/a.vtt') },
    { host: 'cdn.fake.test', path: '/inside.vtt', redirect: 'https://inside.fake.test/a.vtt' },
  ]);
  const cases = [
    ['/a.vtt', 200, [{ start: 1, end: 2.5, text: 'Ana: Olá & adeus' }]],
    ['/a.srt', 200, [{ start: 3, end: 4, text: 'Sim' }]],
    ['/a.txt', 200, [{ start: null, end: null, text: 'Primeiro.' }, { start: null, end: null, text: 'Segundo.' }]],
    ['/a.html', 200, [{ start: null, end: null, text: 'Olá a' }, { start: null, end: null, text: 'todos' }]],
    ['/moved.vtt', 200, [{ start: 1, end: 2.5, text: 'Ana: Olá & adeus' }]],
    ['/over.txt', 502, { error: 'transcrição demasiado grande (mais de 2 MiB)' }],
    ['/missing.vtt', 502, { error: 'servidor do podcast respondeu HTTP 404' }],
  ];
  for (const [path, status, want] of cases) {
    const r = await transcript(app, at(path));
    assert.equal(r.status, status, path);
    assert.deepEqual(r.json, want, path);
  }
  const full = await transcript(app, at('/full.txt'));
  assert.equal(full.status, 200);
  assert.deepEqual(full.json.map((c) => c.text.length), [2000]);

  for (const url of ['http://cdn.fake.test/a.vtt', 'ftp://cdn.fake.test/a.vtt', '', at('/') + 'x'.repeat(4096)]) {
    const r = await transcript(app, url);
    assert.equal(r.status, 400, url);
    assert.deepEqual(r.json, { error: 'endereço inválido' }, url);
  }
  const inside = await transcript(app, at('/inside.vtt'));
  assert.equal(inside.status, 502);
  assert.match(inside.json.error, /endereço de rede privada não permitido$/);
  assert.equal(world.requests('inside.fake.test').length, 0);
});
