// Pairing with the phone, end to end: the program against the fake pairing
// service and phone, its credentials sealed under a key in a throw-away
// Secret Service.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { binary, call, runToEnd, serve, sleep, stop, tempDir } from './lib/program.mjs';
import { worldEnv } from './lib/world.mjs';
import { startKeyring } from './lib/keyring.mjs';
import { startWorld } from '../fakes/world.mjs';
import { fingerprintOf } from '../fakes/phone.mjs';

const world = await startWorld();
const keyring = await startKeyring();
const env = { ...worldEnv(world), ...keyring.env };
test.after(async () => {
  await world.close();
  await keyring.close();
});
test.beforeEach(() => world.reset());

const fakeBrowser = path.join(path.dirname(fileURLToPath(import.meta.url)), 'lib', 'fake-browser.mjs');
const magic = Buffer.from('ZUZIRAD-AVIDO-1\0', 'latin1');
const alreadyPaired = 'Este computador já está associado. Desliga-o primeiro.';
const keyNotConfirmed = 'Não foi possível confirmar a chave da biblioteca.';
const revoked = 'A autorização já não está ativa. Desliga e volta a emparelhar.';
const notChecked = 'Não foi possível verificar a ligação.';
const unreadable = 'Não foi possível abrir a credencial local.';

const secure = (dir) => path.join(dir, 'pairing.secure');
const strays = (dir) => fs.readdirSync(dir).filter((f) => f.startsWith('.pair-'));
const pairStatus = (app) => call(app, 'GET', '/api/pair-status');
const pairStart = (app, body = {}) => call(app, 'POST', '/api/pair-start', { body });
const disconnect = (app) => call(app, 'POST', '/api/pair-disconnect');
const count = (op, action) => world.pairing.requests({ op, action }).length;

// Starts a pairing and has the phone approve it, comparing the fingerprint it shows.
async function pairNow(app, { temporary = false } = {}) {
  const started = await pairStart(app, { temporary });
  assert.equal(started.status, 200, started.text);
  assert.equal(started.json.status, 'pending');
  const approval = world.phone.approve({ fingerprint: started.json.fingerprint });
  const paired = await pairStatus(app);
  assert.equal(paired.status, 200, paired.text);
  assert.equal(paired.json.status, 'paired', paired.text);
  return { ...approval, token: world.pairing.requests({ op: 'start' }).at(-1).headers.authorization.slice(7) };
}

// A fresh data folder with a trusted pairing, and the program stopped.
async function pairedFolder() {
  const dir = tempDir();
  const app = await serve(dir, { env });
  const approval = await pairNow(app);
  await stop(app);
  return { dir, approval };
}

function pngSize(png) {
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'a PNG signature');
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
}

function qrText(png) {
  const file = path.join(tempDir('qr-'), 'code.png');
  fs.writeFileSync(file, png);
  return execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' }).trim();
}

// Window mode with a stand-in browser; the session comes from instance.json.
const windows = new Set();
test.afterEach(() => {
  for (const child of windows) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  windows.clear();
});
async function openWindowed(dir) {
  const log = path.join(tempDir('browser-log-'), 'browser.log');
  const child = spawn(binary, ['-data-dir', dir], {
    env: { ...process.env, ...env, DIZUDOR_BROWSER: fakeBrowser, FAKE_BROWSER_LOG: log, FAKE_BROWSER_MODE: 'wait' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  windows.add(child);
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const ended = new Promise((r) => child.on('close', (status, signal) => r({ status, signal, stderr })));
  for (let i = 0; !fs.existsSync(log); i++) {
    if (i > 400) throw new Error(`the window never opened: ${stderr}`);
    await sleep(25);
  }
  // Written before the window opens.
  const inst = JSON.parse(fs.readFileSync(path.join(dir, 'instance.json'), 'utf8'));
  return { child, ended, host: inst.host, token: inst.token };
}

test('a trusted pairing: the code on show, the approval, sealed credentials, and a restart still paired', async () => {
  const dir = tempDir();
  const app = await serve(dir, { env });
  try {
    const started = await pairStart(app);
    assert.equal(started.status, 200, started.text);
    const { code, fingerprint, seconds, qr } = started.json;
    assert.deepEqual(Object.keys(started.json), ['status', 'code', 'fingerprint', 'seconds', 'qr']);
    assert.match(code, /^[0-9A-F]{20}$/);
    assert.equal(seconds, 299, 'the service gave 300 s, a moment has passed');
    const png = Buffer.from(qr.slice('data:image/png;base64,'.length), 'base64');
    assert.ok(qr.startsWith('data:image/png;base64,'));
    assert.deepEqual(pngSize(png), [280, 280]);
    assert.equal(qrText(png), `ROVIZER1:${code}`);

    const [registered] = world.pairing.requests({ op: 'start' });
    assert.equal(registered.headers['content-type'], 'application/json');
    const token = /^Bearer ([A-Za-z0-9_-]{43})$/.exec(registered.headers.authorization)?.[1];
    assert.ok(token, registered.headers.authorization);
    assert.deepEqual(Object.keys(registered.body), ['code', 'public_key', 'label']);
    assert.equal(registered.body.code, code);
    assert.equal(registered.body.label, 'Linux');
    assert.equal(fingerprintOf(Buffer.from(registered.body.public_key, 'base64')), fingerprint);

    assert.equal((await pairStatus(app)).json.status, 'pending');
    const [poll] = world.pairing.requests({ op: 'poll' });
    assert.equal(poll.headers.authorization, `Bearer ${token}`);
    assert.deepEqual(poll.body, { code });

    const approval = world.phone.approve({ fingerprint });
    const paired = await pairStatus(app);
    assert.deepEqual(paired.json, {
      status: 'paired', username: 'marta', identity: 4821, device_id: approval.device_id, error: '', temporary: false,
    });
    const bytes = fs.readFileSync(secure(dir));
    assert.ok(bytes.subarray(0, 16).equals(magic), 'the sealed local format');
    assert.equal(fs.statSync(secure(dir)).mode & 0o777, 0o600);
    for (const clear of [token, world.phone.libraryKey.toString('base64'), approval.device_id]) {
      assert.equal(bytes.includes(Buffer.from(clear)), false, 'nothing of the credentials in the clear');
    }
    assert.deepEqual(strays(dir), []);

    const again = await pairStart(app, { temporary: true });
    assert.equal(again.status, 502);
    assert.equal(again.json.error, alreadyPaired);
    assert.equal(count('start'), 1, 'no service call for a refused start');
  } finally {
    await stop(app);
  }

  // The stored record alone: the service cannot be asked this time.
  world.pairing.script({ op: 'desktop', action: 'status', status: 503, error: 'maintenance' });
  const restarted = await serve(dir, { env });
  try {
    const shown = await pairStatus(restarted);
    assert.equal(shown.status, 200);
    assert.equal(shown.json.status, 'paired');
    assert.equal(shown.json.username, 'marta');
    assert.equal(shown.json.identity, 4821);
    assert.equal(shown.json.error, notChecked);
    assert.equal(world.pairing.requests({ op: 'desktop', action: 'status' })[0].headers.authorization,
      world.pairing.requests({ op: 'start' })[0].headers.authorization, 'the pairing token is the bearer from now on');
  } finally {
    await stop(restarted);
  }
});

test('re-checks with the service: at most one per 20 s, a revoked pairing, and a retry after every failure', async () => {
  const { dir } = await pairedFolder();
  const before = fs.readFileSync(secure(dir));
  world.pairing.script([
    { op: 'desktop', action: 'status', status: 401, error: 'community_banned' },
    { op: 'desktop', action: 'status', status: 401, error: 'session_expired' },
  ]);
  const app = await serve(dir, { env });
  try {
    const statusCalls = () => count('desktop', 'status');
    for (const n of [1, 2]) {
      const shown = await pairStatus(app);
      assert.equal(shown.status, 200);
      assert.equal(shown.json.status, 'paired');
      assert.equal(shown.json.error, revoked);
      assert.equal(statusCalls(), n, 'a failed re-check is tried again at once');
    }
    world.pairing.rename({ username: 'marta-nova' });
    const restored = await pairStatus(app);
    assert.equal(restored.json.error, '');
    assert.equal(restored.json.username, 'marta-nova');
    assert.equal(statusCalls(), 3);
    const [, , sent] = world.pairing.requests({ op: 'desktop', action: 'status' });
    assert.deepEqual(sent.body, { action: 'status', data: {} });

    await sleep(5000);
    const later = await pairStatus(app);
    assert.equal(later.json.username, 'marta-nova');
    assert.equal(statusCalls(), 3, 'no second re-check within 20 s');
    assert.ok(fs.readFileSync(secure(dir)).equals(before), 'the new name lives in memory only');
  } finally {
    await stop(app);
  }
});

test('disconnecting: refused by the service, revoked already, done at the service, or only pending', async () => {
  const podcast = { title: 'Fala Connosco', feed: 'https://feeds.fake.test/fala.xml', artwork: '', author: 'Ana' };
  const episode = { id: 'e1', title: 'Um', url: 'https://audio.fake.test/e1.mp3', date: 1700000000000, link: '', duration: 60 };
  const key = crypto.createHash('sha256').update(episode.url).digest('hex');
  const { dir, approval } = await pairedFolder();
  // A shared download of this account, as the sync would have left it.
  let app = await serve(dir, { env });
  assert.equal((await call(app, 'POST', '/api/entry', { body: { podcast, episode, op: 'select' } })).status, 200);
  await stop(app);
  const library = JSON.parse(fs.readFileSync(path.join(dir, 'library.json'), 'utf8'));
  library.entries[key].sharedDownload = true;
  library.downloadIdentity = 4821;
  fs.writeFileSync(path.join(dir, 'library.json'), JSON.stringify(library));
  const shared = async () => {
    const s = (await call(app, 'GET', '/api/state')).json.state;
    return [s.entries[key].sharedDownload ?? false, s.downloadIdentity ?? 0];
  };

  app = await serve(dir, { env });
  try {
    world.pairing.script({ op: 'desktop', action: 'disconnect', status: 500, error: 'falha interna' });
    const refused = await disconnect(app);
    assert.equal(refused.status, 502);
    assert.equal(refused.json.error, 'falha interna');
    assert.equal((await pairStatus(app)).json.status, 'paired');
    assert.ok(fs.existsSync(secure(dir)));
    assert.deepEqual(await shared(), [true, 4821], 'a failed disconnect changes nothing');

    world.pairing.script({ op: 'desktop', action: 'disconnect', status: 401, error: 'session_expired' });
    const done = await disconnect(app);
    assert.equal(done.status, 200, done.text);
    assert.deepEqual(done.json, { ok: true });
    assert.deepEqual((await pairStatus(app)).json, { status: 'unpaired', error: '' });
    assert.equal(fs.existsSync(secure(dir)), false);
    assert.deepEqual(await shared(), [false, 0]);
  } finally {
    await stop(app);
  }
  app = await serve(dir, { env });
  try {
    assert.equal((await pairStatus(app)).json.status, 'unpaired', 'gone for good');

    const second = await pairNow(app);
    assert.notEqual(second.token, approval.token);
    const before = count('desktop', 'disconnect');
    assert.equal((await disconnect(app)).status, 200);
    const [sent] = world.pairing.requests({ op: 'desktop', action: 'disconnect' }).slice(before);
    assert.equal(sent.headers.authorization, `Bearer ${second.token}`);
    assert.deepEqual(sent.body, { action: 'disconnect', data: {} });
    assert.equal(world.pairing.session(second.token).revoked, 'session_expired', 'revoked at the service');

    assert.equal((await pairStart(app)).json.status, 'pending');
    const calls = world.pairing.requests().length;
    assert.deepEqual((await disconnect(app)).json, { ok: true });
    assert.equal(world.pairing.requests().length, calls, 'a pending pairing is dropped without a call');
    assert.deepEqual((await pairStatus(app)).json, { status: 'unpaired', error: '' });
    assert.equal(world.pairing.requests().length, calls, 'and is not polled again');
  } finally {
    await stop(app);
  }
});

test('a temporary pairing lives in memory and is disconnected at the service when the window closes', async () => {
  const dir = tempDir();
  let w = await openWindowed(dir);
  const { token } = await pairNow(w, { temporary: true });
  assert.equal((await pairStatus(w)).json.temporary, true);
  assert.equal(fs.existsSync(secure(dir)), false, 'never written');
  w.child.kill('SIGTERM');
  const end = await w.ended;
  assert.equal(end.status, 0, end.stderr);
  const [sent] = world.pairing.requests({ op: 'desktop', action: 'disconnect' });
  assert.equal(sent?.headers.authorization, `Bearer ${token}`);
  assert.equal(world.pairing.session(token).revoked, 'session_expired');
  assert.equal(fs.existsSync(secure(dir)), false);

  // A service that does not answer holds the end up by 3 s at most.
  w = await openWindowed(dir);
  assert.equal((await pairStatus(w)).json.status, 'unpaired', 'a new run starts unpaired');
  await pairNow(w, { temporary: true });
  world.pairing.script({ op: 'desktop', action: 'disconnect', delayMs: 30000 });
  const t0 = Date.now();
  w.child.kill('SIGTERM');
  const slow = await w.ended;
  assert.equal(slow.status, 0, slow.stderr);
  assert.ok(Date.now() - t0 < 8000, `ended ${Date.now() - t0} ms after the signal`);
  assert.equal(count('desktop', 'disconnect'), 2, 'the disconnect was sent');

  // A trusted pairing outlives the window.
  w = await openWindowed(dir);
  await pairNow(w);
  w.child.kill('SIGTERM');
  assert.equal((await w.ended).status, 0);
  assert.equal(count('desktop', 'disconnect'), 2);
  assert.ok(fs.existsSync(secure(dir)));
});

test('a pending pairing: expiry without a call, the service ending it, and failures that keep it', async () => {
  const app = await serve(tempDir(), { env });
  try {
    world.pairing.configure({ expiresIn: 2 });
    const short = await pairStart(app);
    assert.equal(short.json.seconds, 1);
    await sleep(2100);
    assert.deepEqual((await pairStatus(app)).json, { status: 'unpaired', error: '' });
    assert.equal(count('poll'), 0, 'an expired pairing is not polled');

    world.pairing.configure({ expiresIn: 300 });
    await pairStart(app);
    world.pairing.script({ op: 'poll', status: 410, error: 'pair_expired' });
    const ended = await pairStatus(app);
    assert.equal(ended.status, 200);
    assert.deepEqual(ended.json, { status: 'unpaired', error: '' });

    const kept = (await pairStart(app)).json.code;
    world.pairing.script({ op: 'poll', status: 500, body: {} });
    const failed = await pairStatus(app);
    assert.equal(failed.status, 502);
    assert.equal(failed.json.error, 'serviço HTTP 500');
    world.pairing.script({ op: 'start', status: 503, error: 'ocupado' });
    const refused = await pairStart(app);
    assert.equal(refused.status, 502);
    assert.equal(refused.json.error, 'ocupado');
    const still = await pairStatus(app);
    assert.equal(still.json.status, 'pending');
    assert.equal(still.json.code, kept, 'the earlier pairing stands');

    // A lifetime far beyond any clock: the code stays on show, the program stands.
    await disconnect(app);
    world.pairing.configure({ expiresIn: 9e18 });
    const forever = await pairStart(app);
    assert.equal(forever.status, 200, forever.text);
    assert.equal(forever.json.status, 'pending');
    assert.ok(forever.json.seconds > 3e7, String(forever.json.seconds));

    assert.equal((await call(app, 'GET', '/api/pair-start')).status, 405);
  } finally {
    await stop(app);
  }
});

test('an approval whose library key does not open to 32 bytes keeps the pairing pending', async () => {
  const dir = tempDir();
  const app = await serve(dir, { env });
  try {
    const cases = [
      ['short', keyNotConfirmed], ['long', keyNotConfirmed], ['wrongKey', keyNotConfirmed],
      ['wrongLabel', keyNotConfirmed], ['x25519', 'curva inválida'], ['rsa', 'chave inválida'],
    ];
    for (const [mode, message] of cases) {
      await disconnect(app);
      assert.equal((await pairStart(app)).status, 200);
      world.phone.approve({ mode });
      for (let i = 0; i < 2; i++) {
        const polls = count('poll');
        const shown = await pairStatus(app);
        assert.equal(shown.status, 502, mode);
        assert.equal(shown.json.error, message, mode);
        assert.equal(count('poll'), polls + 1, `${mode}: still pending, so polled again`);
      }
      assert.equal((await pairStart(app)).json.status, 'pending', `${mode}: not paired`);
    }
    assert.equal(fs.existsSync(secure(dir)), false);
  } finally {
    await stop(app);
  }
});

test('a pairing.secure that does not open shows as unpaired with its message, until a new pairing', async () => {
  const { dir } = await pairedFolder();
  const bytes = fs.readFileSync(secure(dir));
  bytes[bytes.length - 1] ^= 0x01;
  fs.writeFileSync(secure(dir), bytes);
  let app = await serve(dir, { env });
  try {
    assert.deepEqual((await pairStatus(app)).json, { status: 'unpaired', error: unreadable });
    await pairNow(app);
  } finally {
    await stop(app);
  }
  app = await serve(dir, { env });
  try {
    const shown = await pairStatus(app);
    assert.equal(shown.json.status, 'paired');
    assert.equal(shown.json.error, '');
  } finally {
    await stop(app);
  }
});

test('community operations go to the service under the pairing', async () => {
  const app = await serve(tempDir(), { env });
  const actions = world.pairing.desktopActions;
  try {
    const before = await call(app, 'POST', '/api/community', { body: { action: 'channels' } });
    assert.equal(before.status, 502);
    assert.equal(before.json.error, 'Computador não emparelhado');

    await pairNow(app);
    actions.community = ({ data }) => ({ community: { channels: [{ id: 'geral', nome: '<Geral>' }], got: data } });
    const listed = await call(app, 'POST', '/api/community', { body: { action: 'channels' } });
    assert.equal(listed.status, 200, listed.text);
    assert.deepEqual(listed.json, { channels: [{ id: 'geral', nome: '<Geral>' }], got: { action: 'channels', data: {} } });
    assert.ok(listed.text.includes('\\u003cGeral\\u003e'), 'markup escaped on the way to the page');
    const [sent] = world.pairing.requests({ op: 'desktop', action: 'community' });
    assert.deepEqual(sent.body, { action: 'community', data: { action: 'channels', data: {} } });

    const withData = await call(app, 'POST', '/api/community', { body: { action: 'post', data: { text: 'olá', n: 2 } } });
    assert.deepEqual(withData.json.got, { action: 'post', data: { text: 'olá', n: 2 } });

    actions.community = () => ({});
    const empty = await call(app, 'POST', '/api/community', { body: { action: 'channels' } });
    assert.equal(empty.status, 502);
    assert.equal(empty.json.error, 'Comunidade indisponível');
    world.pairing.script({ op: 'desktop', action: 'community', status: 403, error: 'community_banned' });
    const banned = await call(app, 'POST', '/api/community', { body: { action: 'channels' } });
    assert.equal(banned.status, 502);
    assert.equal(banned.json.error, 'community_banned');
    const bad = await call(app, 'POST', '/api/community', { body: { action: 'post', data: 'texto' } });
    assert.equal(bad.status, 400);
    assert.equal(bad.json.error, 'pedido inválido');
  } finally {
    delete actions.community;
    await stop(app);
  }
});

test('the service address: -service-base over the test seam, and only HTTPS', async () => {
  const refused = await runToEnd(['-serve-only', '-data-dir', tempDir(), '-service-base', 'http://pairing.fake.test'], { env });
  assert.equal(refused.status, 2);
  assert.match(refused.stderr, /^invalid value "http:\/\/pairing\.fake\.test" for flag -service-base: .*HTTPS/);
  assert.match(refused.stderr, /-service-base string\n/);

  const app = await serve(tempDir(), {
    env: { ...env, DIZUDOR_TEST_PAIRING_BASE: 'https://nowhere.fake.test' },
    extraArgs: ['-service-base', 'https://pairing.fake.test'],
  });
  try {
    const started = await pairStart(app);
    assert.equal(started.status, 200, started.text);
    assert.equal(count('start'), 1);
  } finally {
    await stop(app);
  }
});
