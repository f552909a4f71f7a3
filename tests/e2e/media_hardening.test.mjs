// What a hostile podcast server can reach through the program: the headers of
// relayed audio, media and artwork opened as pages, and artwork fetched on the
// window's behalf (guarded, bounded, image types only, cached on disk).
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { closeBrowser } from './lib/browser.mjs';
import { audioURL, listeningApp, play } from './lib/listening.mjs';
import { call, serve, stop, sleep, tempDir } from './lib/program.mjs';
import { worldAndProgram, worldEnv } from './lib/world.mjs';
import { startWorld } from '../fakes/world.mjs';
import { audioRoute } from '../fakes/podcasts.mjs';
import { wav } from '../fakes/audio.mjs';

after(closeBrowser);

const keyOf = (url) => crypto.createHash('sha256').update(url).digest('hex');
const podcast = { title: 'Hostil', feed: 'https://feeds.fake.test/hostil.xml', artwork: '', author: '' };
const episode = (url) => ({ id: url, title: 'Episódio', url, date: 1700000000000, link: '', duration: 10 });
const select = (app, url, op = 'select') => call(app, 'POST', '/api/entry', { body: { podcast, episode: episode(url), op } });
const MiB = 1024 * 1024;
const pixel = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

// One request on a bare socket, so that the reply's head is seen byte for byte.
function rawGet(app, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const [host, port] = app.host.split(':');
    const lines = [`GET ${target} HTTP/1.1`, `Host: ${app.host}`, `Cookie: rudizov_irizidu=${app.token}`, 'Connection: close',
      ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`)];
    const s = net.connect(Number(port), host, () => s.write(lines.join('\r\n') + '\r\n\r\n'));
    const chunks = [];
    s.on('data', (c) => chunks.push(c));
    s.on('error', reject);
    s.on('end', () => {
      const all = Buffer.concat(chunks);
      const cut = all.indexOf('\r\n\r\n');
      const head = all.subarray(0, cut).toString('latin1');
      const [statusLine, ...fields] = head.split('\r\n');
      const named = {};
      for (const f of fields) {
        const colon = f.indexOf(':');
        const name = f.slice(0, colon).toLowerCase();
        (named[name] ??= []).push(f.slice(colon + 1).trim());
      }
      const bytes = all.subarray(cut + 4);
      resolve({ head, status: Number(statusLine.split(' ')[1]), fields: named, bytes, body: bytes.toString('utf8') });
    });
  });
}

// The reply's head holds only whole CRLF lines and none but its own fields.
function assertCleanHead(reply, what) {
  assert.doesNotMatch(reply.head.replace(/\r\n/g, ''), /[\r\n\0]/, `${what}: a bare line break in the head`);
  assert.equal(reply.fields['set-cookie'], undefined, `${what}: an injected Set-Cookie`);
  assert.equal(reply.fields.injected, undefined, `${what}: an injected field`);
  for (const [name, values] of Object.entries(reply.fields)) assert.equal(values.length, 1, `${what}: ${name} twice`);
}

const sandboxed = (reply) => /(^|;)\s*sandbox\s*(;|$)/.test(reply.fields['content-security-policy']?.[0] ?? '');

describe('relayed audio', () => {
  test('each relayed field is rebuilt from what it parses as, or left out', async (t) => {
    const { world, app } = await worldAndProgram();
    t.after(async () => {
      await stop(app);
      await world.close();
    });
    const inject = '\rSet-Cookie: rudizov_irizidu=stolen; Path=/';
    const body = '0123456789';
    // [what, path, status, header lines, expected: status, and each field (null: absent)]
    const cases = [
      ['CR in Content-Type', '/a.mp3', 200, [`Content-Type: audio/mpeg${inject}`, 'Content-Length: 10'], { status: 502 }],
      ['a listed Content-Type', '/b.mp3', 200, ['Content-Type: audio/mpeg, text/html', 'Content-Length: 10'], { status: 502 }],
      ['two Content-Type fields', '/c.mp3', 200, ['Content-Type: audio/mpeg', 'Content-Type: text/html', 'Content-Length: 10'], { status: 502 }],
      ['a document type', '/d.mp3', 200, ['Content-Type: text/html', 'Content-Length: 10'], { status: 502 }],
      ['CR in Content-Length', '/e.mp3', 200, ['Content-Type: audio/mpeg', `Content-Length: 10${inject}`],
        { status: 200, type: 'audio/mpeg', length: null }],
      ['CR in Accept-Ranges', '/f.mp3', 200, ['Content-Type: audio/mpeg', 'Content-Length: 10', `Accept-Ranges: bytes${inject}`],
        { status: 200, type: 'audio/mpeg', length: '10', ranges: null }],
      ['CR in Content-Range', '/g.mp3', 206, ['Content-Type: audio/mpeg', 'Content-Length: 10', `Content-Range: bytes 0-9/10${inject}`],
        { status: 206, range: null }],
      ['CR in a field not relayed', '/h.mp3', 200, ['Content-Type: audio/mpeg', 'Content-Length: 10', `X-Other: a${inject}`, 'Injected: yes'],
        { status: 200, type: 'audio/mpeg', length: '10' }],
      ['parameters and capitals', '/i.mp3', 200, ['Content-Type: Audio/MPEG; charset=binary', 'Content-Length: 10', 'Accept-Ranges: Bytes'],
        { status: 200, type: 'audio/mpeg', ranges: 'bytes' }],
      ['a video type', '/j.mp4', 200, ['Content-Type: video/mp4', 'Content-Length: 10', 'Accept-Ranges: none'],
        { status: 200, type: 'video/mp4', ranges: 'none' }],
      ['generic binary takes the type of the address', '/k.M4A?x=1', 200, ['Content-Type: application/octet-stream', 'Content-Length: 10'],
        { status: 200, type: 'audio/mp4' }],
      ['binary/octet-stream as well', '/l.ogg', 200, ['Content-Type: binary/octet-stream', 'Content-Length: 10'],
        { status: 200, type: 'audio/ogg' }],
      ['a range with its length', '/m.mp3', 206, ['Content-Type: audio/mpeg', 'Content-Length: 10', 'Content-Range: bytes 0-9/10'],
        { status: 206, range: 'bytes 0-9/10' }],
      ['a range of unknown length', '/n.mp3', 206, ['Content-Type: audio/mpeg', 'Content-Length: 10', 'Content-Range: bytes 100-109/*'],
        { status: 206, range: 'bytes 100-109/*' }],
      ['a backwards range', '/o.mp3', 206, ['Content-Type: audio/mpeg', 'Content-Length: 10', 'Content-Range: bytes 9-0/10'],
        { status: 206, range: null }],
      ['a range past the end', '/p.mp3', 206, ['Content-Type: audio/mpeg', 'Content-Length: 10', 'Content-Range: bytes 0-10/10'],
        { status: 206, range: null }],
      ['a range of another unit', '/q.mp3', 206, ['Content-Type: audio/mpeg', 'Content-Length: 10', 'Content-Range: items 0-9/10'],
        { status: 206, range: null }],
      ['a length with more than digits', '/r.mp3', 200, ['Content-Type: audio/mpeg', 'Content-Length: 10, 10', 'Accept-Ranges: bytes, other'],
        { status: 200, length: null, ranges: null }],
    ];
    world.podcasts.setRoutes(cases.map(([, p, status, rawHeaders]) => ({ host: 'audio.fake.test', path: p.split('?')[0], status, rawHeaders, body })));
    for (const [what, p, , , want] of cases) {
      const url = `https://audio.fake.test${p}`;
      assert.equal((await select(app, url)).status, 200);
      const reply = await rawGet(app, `/api/media?key=${keyOf(url)}`);
      assertCleanHead(reply, what);
      assert.equal(reply.status, want.status, what);
      assert.ok(sandboxed(reply), `${what}: no sandbox`);
      if (want.status === 502) {
        assert.deepEqual(JSON.parse(reply.body), { error: 'origem não devolveu áudio' }, what);
        continue;
      }
      assert.ok(reply.body.includes(body), `${what}: the body`);
      const field = (name) => reply.fields[name]?.[0] ?? null;
      if ('type' in want) assert.equal(field('content-type'), want.type, what);
      if ('length' in want) assert.equal(field('content-length'), want.length, what);
      if ('ranges' in want) assert.equal(field('accept-ranges'), want.ranges, what);
      if ('range' in want) assert.equal(field('content-range'), want.range, what);
    }
  });

  test('local files go out sandboxed on every kind of reply', async (t) => {
    const { world, app } = await worldAndProgram();
    t.after(async () => {
      await stop(app);
      await world.close();
    });
    const url = 'https://audio.fake.test/local.mp3';
    world.podcasts.setRoutes([audioRoute('audio.fake.test', '/local.mp3', { size: 3000 })]);
    await select(app, url, 'download');
    for (let i = 0; ; i++) {
      const job = (await call(app, 'GET', '/api/state')).json.jobs[keyOf(url)];
      if (job?.status === 'done') break;
      assert.ok(i < 300 && job?.status !== 'error', `download: ${JSON.stringify(job)}`);
      await sleep(30);
    }
    const before = world.requests().length;
    const target = `/api/media?key=${keyOf(url)}`;
    const whole = await rawGet(app, target);
    for (const [headers, status] of [[{}, 200], [{ Range: 'bytes=100-' }, 206], [{ Range: 'bytes=5000-' }, 416],
      [{ 'If-Modified-Since': whole.fields['last-modified'][0] }, 304]]) {
      const reply = await rawGet(app, target, headers);
      assert.equal(reply.status, status, JSON.stringify(headers));
      assert.ok(sandboxed(reply), `${status}: no sandbox`);
    }
    assert.equal(world.requests().length, before, 'a local file needs no network');
  });
});

describe('in the window', () => {
  test('relayed fields cannot set a cookie, and media opened as a page gets no origin of its own', async () => {
    const inject = '\rSet-Cookie: rudizov_irizidu=stolen; Path=/';
    const audio = wav({ seconds: 3 });
    const { page, app, world, context, close } = await listeningApp({ episodes: [{ name: 'evil', seconds: 3 }] });
    try {
      world.podcasts.setRoutes([{
        host: 'audio.fake.test', path: '/evil.wav', bodyBase64: audio.toString('base64'),
        rawHeaders: ['Content-Type: audio/wav', `Content-Length: ${audio.length}${inject}`, `Accept-Ranges: bytes${inject}`,
          `Content-Range: bytes 0-${audio.length - 1}/${audio.length}${inject}`],
      }]);
      await play(page, 0);
      await page.waitForFunction(() => document.getElementById('audio').currentTime > 0.3, null, { timeout: 15000 });
      const cookie = (await context.cookies()).find((c) => c.name === 'rudizov_irizidu');
      assert.equal(cookie.value, app.token);
      assert.equal(await page.evaluate(async () => (await fetch('/api/state')).status), 200);

      // opened as a page, relayed audio is a document of no origin: no cookie, no API
      await page.goto(`http://${app.host}/api/media?key=${keyOf(audioURL('evil'))}`);
      assert.equal(await page.evaluate(() => self.origin), 'null');
      const status = await page.evaluate(async () => (await fetch('/api/state').catch(() => ({ status: 0 }))).status);
      assert.notEqual(status, 200);
    } finally {
      await close();
    }
  });

  test('artwork shows only through the program, and SVG opened as a page runs no script', async () => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">' +
      '<script>document.documentElement.setAttribute("data-ran", "yes")</script><rect width="10" height="10"/></svg>';
    const { page, app, world, close } = await listeningApp({
      extra: [
        { host: 'cdn.fake.test', path: '/pixel.png', contentType: 'image/png', bodyBase64: pixel.toString('base64') },
        { host: 'cdn.fake.test', path: '/evil.svg', contentType: 'image/svg+xml', body: svg },
      ],
    });
    try {
      // a picture address outside the program is refused by the window itself:
      // a listener of its own shows whether the window tried to connect
      let tried = 0;
      const elsewhere = net.createServer((s) => { tried++; s.destroy(); });
      await new Promise((r) => elsewhere.listen(0, '127.0.0.1', r));
      const outcome = await page.evaluate((direct) => new Promise((resolve) => {
        const seen = [];
        document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
        const img = new Image();
        img.onload = () => resolve({ loaded: true, seen });
        img.onerror = () => setTimeout(() => resolve({ loaded: false, seen }), 50);
        img.src = direct;
      }), `https://127.0.0.1:${elsewhere.address().port}/pixel.png`);
      await new Promise((r) => elsewhere.close(r));
      assert.deepEqual(outcome, { loaded: false, seen: ['img-src'] });
      assert.equal(tried, 0, 'the window connected to the picture host');

      const through = await page.evaluate((src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth);
        img.onerror = () => resolve(0);
        img.src = src;
      }), `/api/artwork?url=${encodeURIComponent('https://cdn.fake.test/pixel.png')}`);
      assert.equal(through, 1);

      const reply = await page.goto(`http://${app.host}/api/artwork?url=${encodeURIComponent('https://cdn.fake.test/evil.svg')}`);
      assert.equal(reply.status(), 200);
      assert.equal(reply.headers()['content-type'], 'image/svg+xml');
      await sleep(200);
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-ran')), null);
      assert.equal(await page.evaluate(() => self.origin), 'null');
    } finally {
      await close();
    }
  });
});

describe('artwork', () => {
  // A program wired to a world where some names resolve to addresses it must never contact.
  async function setUp(t) {
    const world = await startWorld();
    const dataDir = tempDir('dizudor-art-');
    const env = worldEnv(world, `;private.fake.test=10.0.0.7@${world.port};loop.fake.test=127.0.0.1@${world.port}` +
      `;mixed.fake.test=203.0.113.50,192.168.1.9@${world.port}`);
    const app = await serve(dataDir, { env });
    t.after(async () => {
      await stop(app);
      await world.close();
    });
    return { world, app, dataDir, folder: path.join(dataDir, 'artwork') };
  }
  const artwork = (app, url) => call(app, 'GET', `/api/artwork?url=${encodeURIComponent(url)}`);
  const cdn = (p) => `https://cdn.fake.test${p}`;

  test('served from the podcast host once, then from the data folder', async (t) => {
    const { world, app, folder } = await setUp(t);
    world.podcasts.setRoutes([{ host: 'cdn.fake.test', path: '/cover.png', contentType: 'image/PNG; x=1', bodyBase64: pixel.toString('base64') }]);
    const first = await rawGet(app, `/api/artwork?url=${encodeURIComponent(` ${cdn('/cover.png')} `)}`);
    assert.equal(first.status, 200);
    assert.equal(first.fields['content-type'][0], 'image/png');
    assert.equal(first.fields['x-content-type-options'][0], 'nosniff');
    assert.ok(sandboxed(first));
    assert.deepEqual(first.bytes, pixel);
    assert.equal(world.requests('cdn.fake.test').length, 1);

    assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
    assert.deepEqual(fs.readdirSync(folder), [keyOf(cdn('/cover.png'))]);

    // the host gone: the copy on disk still answers, with no request made
    world.podcasts.reset();
    const again = await rawGet(app, `/api/artwork?url=${encodeURIComponent(cdn('/cover.png'))}`);
    assert.equal(again.status, 200);
    assert.equal(again.fields['content-type'][0], 'image/png');
    assert.ok(sandboxed(again));
    assert.deepEqual(again.bytes, pixel);
    assert.equal(world.requests('cdn.fake.test').length, 1);
  });

  test('refused: bad addresses, guarded hosts, other types, too large', async (t) => {
    const { world, app, folder } = await setUp(t);
    world.podcasts.setRoutes([
      { host: 'cdn.fake.test', path: '/page.png', contentType: 'text/html', body: '<script>1</script>' },
      { host: 'cdn.fake.test', path: '/listed.png', contentType: 'image/png, text/html', body: 'x' },
      { host: 'cdn.fake.test', path: '/none.png', body: 'x' },
      { host: 'cdn.fake.test', path: '/big.png', contentType: 'image/png', size: 5 * MiB + 1 },
      { host: 'cdn.fake.test', path: '/big-unannounced.png', contentType: 'image/png', size: 5 * MiB + 1, noLength: true },
      { host: 'cdn.fake.test', path: '/limit.png', contentType: 'image/png', size: 5 * MiB, noLength: true },
      { host: 'cdn.fake.test', path: '/gone.png', status: 404, contentType: 'image/png', body: '' },
      { host: 'private.fake.test', path: '/a.png', contentType: 'image/png', body: 'x' },
      { host: 'loop.fake.test', path: '/a.png', contentType: 'image/png', body: 'x' },
      { host: 'mixed.fake.test', path: '/a.png', contentType: 'image/png', body: 'x' },
    ]);
    for (const bad of ['', 'cover.png', 'http://cdn.fake.test/a.png', 'https://cdn.fake.test:8443/a.png',
      'https://me@cdn.fake.test/a.png', 'https://cdn.fake.test/a.png#x', 'ftp://cdn.fake.test/a.png']) {
      const reply = await artwork(app, bad);
      assert.equal(reply.status, 400, bad);
      assert.deepEqual(reply.json, { error: 'endereço inválido' }, bad);
    }
    assert.equal((await call(app, 'GET', '/api/artwork')).status, 400);
    assert.equal(world.requests().length, 0, 'a bad address made a request');

    const tcp = world.connections().tcp;
    for (const host of ['private.fake.test', 'loop.fake.test', 'mixed.fake.test', '127.0.0.1', '[::1]']) {
      const reply = await artwork(app, `https://${host}/a.png`);
      assert.equal(reply.status, 502, host);
      assert.match(reply.json.error, /endereço de rede privada não permitido$/, host);
    }
    assert.equal(world.connections().tcp, tcp, 'a guarded host was contacted');

    // [path, error]
    const refused = [
      ['/page.png', 'origem não devolveu imagem'],
      ['/listed.png', 'origem não devolveu imagem'],
      ['/none.png', 'origem não devolveu imagem'],
      ['/big.png', 'resposta demasiado grande'],
      ['/big-unannounced.png', 'resposta demasiado grande'],
      ['/gone.png', 'servidor do podcast respondeu HTTP 404'],
    ];
    for (const [p, error] of refused) {
      const reply = await artwork(app, cdn(p));
      assert.equal(reply.status, 502, p);
      assert.deepEqual(reply.json, { error }, p);
      assert.ok(!fs.existsSync(path.join(folder, keyOf(cdn(p)))), `${p} was kept`);
    }
    const limit = await artwork(app, cdn('/limit.png'));
    assert.equal(limit.status, 200);
    assert.equal(Buffer.byteLength(limit.text), 5 * MiB);
  });

  test('the folder stays within 64 MiB, the least recently shown going first', async (t) => {
    const { world, app, folder } = await setUp(t);
    const names = Array.from({ length: 14 }, (_, i) => `/p${i}.png`);
    world.podcasts.setRoutes(names.map((p, i) => ({ host: 'cdn.fake.test', path: p, contentType: 'image/png', size: 5 * MiB - 100, fill: String(i % 10) })));
    const file = (p) => path.join(folder, keyOf(cdn(p)));
    for (const [i, p] of names.entries()) {
      assert.equal((await artwork(app, cdn(p))).status, 200, p);
      // p0 is shown again while the others arrive, so p1 is the least recently used
      if (i > 1) assert.equal((await artwork(app, cdn('/p0.png'))).status, 200);
      await sleep(5);
    }
    const total = fs.readdirSync(folder).reduce((n, f) => n + fs.statSync(path.join(folder, f)).size, 0);
    assert.ok(total <= 64 * MiB, `${total} bytes kept`);
    assert.ok(total > 64 * MiB - 6 * MiB, `${total} bytes kept: more went than needed`);
    assert.ok(!fs.existsSync(file('/p1.png')), 'the least recently used picture is still there');
    for (const p of ['/p0.png', '/p13.png', '/p12.png']) assert.ok(fs.existsSync(file(p)), `${p} went`);
    const asked = world.requests('cdn.fake.test').length;
    assert.equal((await artwork(app, cdn('/p1.png'))).status, 200);
    assert.equal(world.requests('cdn.fake.test').length, asked + 1, 'a removed picture is fetched again');
  });
});
