// The private conversations' vault, end to end: a program paired through the
// fake service and phone keeps items sealed under its key in a throw-away
// Secret Service, for the current account and device only.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { call, serve, stop, tempDir } from './lib/program.mjs';
import { worldEnv } from './lib/world.mjs';
import { startKeyring } from './lib/keyring.mjs';
import { startWorld } from '../fakes/world.mjs';

const world = await startWorld();
const keyring = await startKeyring();
const env = { ...worldEnv(world), ...keyring.env };
test.after(async () => {
  await world.close();
  await keyring.close();
});
test.beforeEach(() => world.reset());

const magic = Buffer.from('ZUZIRAD-AVIDO-1\0', 'latin1');
const sessionExpired = { error: 'session_expired' };
const requestInvalid = { error: 'request_invalid' };

const vault = (app, body) => call(app, 'POST', '/api/private-vault', { body });
const root = (dir) => path.join(dir, 'private-chat-v2');
const scopeFolder = (dir, scope) => path.join(root(dir), crypto.createHash('sha256').update(scope).digest('hex'));
const mode = (p) => fs.statSync(p).mode & 0o777;

// Pairs the running program; gives the vault scope of the new pairing.
async function pair(app, approval = {}) {
  const started = await call(app, 'POST', '/api/pair-start', { body: {} });
  assert.equal(started.status, 200, started.text);
  world.phone.approve({ fingerprint: started.json.fingerprint, ...approval });
  const status = await call(app, 'GET', '/api/pair-status');
  assert.equal(status.json.status, 'paired', status.text);
  return `${status.json.identity}:${status.json.device_id}`;
}

// Every file and folder under dir with its bytes, to see that nothing changed.
function tree(dir) {
  if (!fs.existsSync(dir)) return null;
  const out = {};
  for (const name of fs.readdirSync(dir, { recursive: true }).sort()) {
    const p = path.join(dir, name);
    const st = fs.lstatSync(p);
    out[name] = st.isFile() ? `${st.mtimeMs}:${fs.readFileSync(p).toString('base64')}` : 'folder';
  }
  return out;
}

test('a paired program stores, lists and reads items, sealed on disk, and finds them again after a restart', async () => {
  const dir = tempDir();
  let app = await serve(dir, { env });
  let scope;
  const message = { text: 'mensagem secreta às 10h <ok>', at: 1700000000000, seen: [1, 2.5, null] };
  try {
    scope = await pair(app);
    const op = (o, key, extra = {}) => vault(app, { op: o, scope, key, ...extra });

    assert.deepEqual((await op('get', 'identity')).json, { value: null });
    assert.deepEqual((await op('put', 'identity', { value: 42 })).json, { ok: true });
    assert.deepEqual((await op('get', 'identity')).json, { value: 42 });
    for (const key of ['msg-7-0002', 'msg-7-0001', 'msg-71-0001', 'msg-8-0001']) {
      const put = await op('put', key, { value: message });
      assert.equal(put.status, 200, put.text);
    }
    await op('put', 'msg-7-0002', { value: 'substituída' });
    const folder = scopeFolder(dir, scope);
    fs.writeFileSync(path.join(folder, 'msg-7-0003'), 'sem o fim certo');
    fs.mkdirSync(path.join(folder, 'msg-7-0004.sealed'));
    const listed = await op('list', 'msg-7-');
    assert.equal(listed.status, 200, listed.text);
    assert.deepEqual(listed.json, { rows: [{ key: 'msg-7-0001', value: message }, { key: 'msg-7-0002', value: 'substituída' }] });
    assert.deepEqual((await op('list', 'msg-9-')).json, { rows: [] });

    // One sealed file per item, named by the key, in a private folder named by the scope's digest.
    assert.equal(mode(root(dir)), 0o700);
    assert.equal(mode(folder), 0o700);
    const sealed = fs.readdirSync(folder).filter((f) => f.endsWith('.sealed') && fs.statSync(path.join(folder, f)).isFile());
    assert.deepEqual(sealed.sort(), ['identity.sealed', 'msg-7-0001.sealed', 'msg-7-0002.sealed', 'msg-71-0001.sealed', 'msg-8-0001.sealed']);
    for (const f of sealed) {
      const bytes = fs.readFileSync(path.join(folder, f));
      assert.equal(mode(path.join(folder, f)), 0o600, f);
      assert.ok(bytes.subarray(0, 16).equals(magic), f);
      // texts long enough not to turn up in random ciphertext by chance (the two bytes of "42" did)
      for (const clear of ['secreta', 'substitu', '1700000000000']) {
        assert.equal(bytes.subarray(28).includes(Buffer.from(clear)), false, `${clear} in the clear in ${f}`);
      }
    }
    assert.equal(fs.statSync(path.join(folder, 'identity.sealed')).size, '42'.length + 44);
    assert.deepEqual(fs.readdirSync(folder).filter((f) => f.startsWith('.vault-')), []);

    assert.deepEqual((await op('delete', 'msg-7-0001')).json, { ok: true });
    assert.deepEqual((await op('delete', 'msg-7-0001')).json, { ok: true });
    assert.equal(fs.existsSync(path.join(folder, 'msg-7-0001.sealed')), false);
  } finally {
    await stop(app);
  }

  // The key comes from the keychain again, nothing from memory.
  app = await serve(dir, { env });
  try {
    const listed = await vault(app, { op: 'list', scope, key: 'msg-' });
    assert.deepEqual(listed.json, { rows: [
      { key: 'msg-7-0002', value: 'substituída' }, { key: 'msg-71-0001', value: message }, { key: 'msg-8-0001', value: message },
    ] });
  } finally {
    await stop(app);
  }
});

test('without the current pairing every operation is session_expired, and a new device opens an empty scope', async () => {
  const dir = tempDir();
  const app = await serve(dir, { env });
  try {
    const ops = ['get', 'put', 'list', 'delete'];
    for (const o of ops) {
      const r = await vault(app, { op: o, scope: '4821:device', key: 'identity', value: 1 });
      assert.equal(r.status, 403, o);
      assert.deepEqual(r.json, sessionExpired, o);
    }
    assert.equal(fs.existsSync(root(dir)), false, 'nothing made for a request refused');

    const scope = await pair(app, { device_id: 'a1b2c3d4-0000-4000-8000-00000000aaaa' });
    assert.equal((await vault(app, { op: 'put', scope, key: 'identity', value: { endpoint: 'k1' } })).status, 200);
    const [identity, device] = scope.split(':');
    for (const other of [`${Number(identity) + 1}:${device}`, `${identity}:${device.toUpperCase()}`, `${identity}:`, '', `${scope} `]) {
      for (const o of ops) {
        const r = await vault(app, { op: o, scope: other, key: 'identity', value: 1 });
        assert.equal(r.status, 403, `${o} ${other}`);
        assert.deepEqual(r.json, sessionExpired);
      }
    }

    // Disconnecting keeps the items; they come back with the same account and device.
    assert.equal((await call(app, 'POST', '/api/pair-disconnect')).status, 200);
    assert.deepEqual((await vault(app, { op: 'get', scope, key: 'identity' })).json, sessionExpired);
    const fresh = await pair(app);
    assert.notEqual(fresh, scope);
    assert.deepEqual((await vault(app, { op: 'get', scope: fresh, key: 'identity' })).json, { value: null });
    assert.deepEqual((await vault(app, { op: 'list', scope: fresh, key: 'identity' })).json, { rows: [] });
    assert.deepEqual((await vault(app, { op: 'get', scope, key: 'identity' })).json, sessionExpired);
    assert.equal((await call(app, 'POST', '/api/pair-disconnect')).status, 200);
    assert.equal(await pair(app, { device_id: device }), scope);
    assert.deepEqual((await vault(app, { op: 'get', scope, key: 'identity' })).json, { value: { endpoint: 'k1' } });
  } finally {
    await stop(app);
  }
});

test('a bad key, operation or value is request_invalid, and a bad key touches no file', async () => {
  const dir = tempDir();
  const app = await serve(dir, { env });
  try {
    const scope = await pair(app);
    const badKeys = ['', 'Identity', 'a.b', '..', '../pairing', '/etc/passwd', 'a/b', 'a\\b', 'msg\u0000x', 'x'.repeat(121), 'ç'];
    for (const key of badKeys) {
      for (const o of ['get', 'put', 'list', 'delete']) {
        const r = await vault(app, { op: o, scope, key, value: 1 });
        assert.equal(r.status, 400, `${o} ${JSON.stringify(key)}`);
        assert.deepEqual(r.json, requestInvalid);
      }
    }
    assert.equal(fs.existsSync(root(dir)), false, 'no folder for a bad key');

    assert.equal((await vault(app, { op: 'put', scope, key: 'draft', value: 'antes' })).status, 200);
    const before = tree(root(dir));
    for (const key of badKeys) await vault(app, { op: 'delete', scope, key });
    await vault(app, { op: 'put', scope, key: 'x'.repeat(121), value: 'x' });
    await vault(app, { op: 'put', scope, key: 'draft', value: 'x'.repeat(32767) }); // 32,769 bytes of JSON
    await vault(app, { op: 'put', scope, key: 'draft' });
    await vault(app, { op: 'rename', scope, key: 'draft', value: 1 });
    assert.deepEqual(tree(root(dir)), before);

    for (const body of [{ op: 'put', scope, key: 'draft', value: 'x'.repeat(32767) }, { op: 'put', scope, key: 'draft' },
      { op: 'rename', scope, key: 'draft' }]) {
      const r = await vault(app, body);
      assert.equal(r.status, 400, JSON.stringify(body).slice(0, 60));
      assert.deepEqual(r.json, requestInvalid);
    }
    const largest = await vault(app, { op: 'put', scope, key: 'draft', value: 'x'.repeat(32766) });
    assert.equal(largest.status, 200, largest.text);
    assert.equal((await vault(app, { op: 'get', scope, key: 'draft' })).json.value.length, 32766);
    const broken = await call(app, 'POST', '/api/private-vault', { body: `{"op":"put","scope":"${scope}","key":"draft","value":}` });
    assert.equal(broken.status, 400);
    assert.deepEqual(broken.json, { error: 'pedido inválido' });
    assert.equal((await call(app, 'GET', '/api/private-vault')).status, 405);
  } finally {
    await stop(app);
  }
});

test('a stored file changed on disk fails get and the whole list, and leaves the others readable', async () => {
  const dir = tempDir();
  const app = await serve(dir, { env });
  try {
    const scope = await pair(app);
    for (const key of ['msg-4-a', 'msg-4-b']) await vault(app, { op: 'put', scope, key, value: { key } });
    const file = path.join(scopeFolder(dir, scope), 'msg-4-b.sealed');
    const bytes = fs.readFileSync(file);
    bytes[bytes.length - 1] ^= 1;
    fs.writeFileSync(file, bytes);
    const got = await vault(app, { op: 'get', scope, key: 'msg-4-b' });
    assert.equal(got.status, 500);
    assert.deepEqual(got.json, { error: 'falha na autenticação dos dados cifrados' });
    const listed = await vault(app, { op: 'list', scope, key: 'msg-4-' });
    assert.equal(listed.status, 500);
    assert.deepEqual(listed.json, got.json);
    assert.deepEqual((await vault(app, { op: 'get', scope, key: 'msg-4-a' })).json, { value: { key: 'msg-4-a' } });

    fs.writeFileSync(file, Buffer.concat([magic, Buffer.alloc(40960)]));
    assert.deepEqual((await vault(app, { op: 'get', scope, key: 'msg-4-b' })).json, { error: 'registo privado inválido' });
    // A new value replaces the broken file.
    assert.equal((await vault(app, { op: 'put', scope, key: 'msg-4-b', value: 2 })).status, 200);
    assert.deepEqual((await vault(app, { op: 'list', scope, key: 'msg-4-' })).json.rows.map((r) => r.value), [{ key: 'msg-4-a' }, 2]);
  } finally {
    await stop(app);
  }
});
