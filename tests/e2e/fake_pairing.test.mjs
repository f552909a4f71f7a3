// The fake pairing service and phone, driven from the desktop's side with
// Node's own crypto over HTTPS through the world's certificate authority.
// The desktop side here is written out step by step (HKDF as its two HMAC
// steps, the sealed layout by hand), so that it does not lean on the phone's
// helpers it is checking.
import test from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import {
  createDecipheriv, createHash, createHmac, createPublicKey, diffieHellman, generateKeyPairSync, randomBytes,
} from 'node:crypto';
import { startWorld, startControl } from '../fakes/world.mjs';
import { pairingHost, pairingPath, recoveryPath } from '../fakes/pairing.mjs';
import { seal, unseal, wrapKey, p256Header } from '../fakes/phone.mjs';

const world = await startWorld();
const ca = readFileSync(world.caPath);
test.after(() => world.close());
test.beforeEach(() => world.reset());

function post(path, { token, body = {}, headers = {}, method = 'POST', raw } = {}) {
  const data = Buffer.from(raw ?? JSON.stringify(body));
  const h = { Host: pairingHost, 'Content-Type': 'application/json', 'Content-Length': data.length, ...headers };
  if (token !== undefined) h.Authorization = `Bearer ${token}`;
  for (const [k, v] of Object.entries(h)) if (v === undefined) delete h[k];
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1', port: world.port, servername: pairingHost, ca, method, path, headers: h, agent: false,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try {
          json = JSON.parse(text);
        } catch {}
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    req.end(data);
  });
}
const rpc = (op, token, body, options = {}) => post(pairingPath + op, { token, body, ...options });

// The desktop: an ephemeral P-256 pair, the code and the pairing token.
function desktop() {
  const pair = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const der = pair.publicKey.export({ type: 'spki', format: 'der' });
  return {
    pair,
    der,
    code: randomBytes(10).toString('hex').toUpperCase(),
    token: randomBytes(32).toString('base64url'),
    fingerprint: createHash('sha256').update(der).digest().subarray(0, 3).toString('hex').toUpperCase(),
  };
}
const startBody = (d) => ({ code: d.code, public_key: d.der.toString('base64'), label: 'macOS' });

// What the desktop does with an approved poll; throws where it would refuse.
function openApproval(d, reply) {
  const mobile = createPublicKey({ key: Buffer.from(reply.mobile_key, 'base64'), format: 'der', type: 'spki' });
  const shared = diffieHellman({ privateKey: d.pair.privateKey, publicKey: mobile });
  const prk = createHmac('sha256', Buffer.from('qzt-hollow-fern-rk42', 'ascii')).update(shared).digest();
  const carrier = createHmac('sha256', prk).update(Buffer.concat([Buffer.from(d.code), Buffer.from([1])])).digest();
  const bytes = Buffer.from(reply.wrapped_key, 'base64');
  const decipher = createDecipheriv('aes-256-gcm', carrier, bytes.subarray(0, 12));
  decipher.setAAD(Buffer.from(`brivane-pair-v1:${d.code}`));
  decipher.setAuthTag(bytes.subarray(bytes.length - 16));
  const key = Buffer.concat([decipher.update(bytes.subarray(12, bytes.length - 16)), decipher.final()]);
  if (key.length !== 32) throw new Error(`library key of ${key.length} bytes`);
  return key;
}

async function paired() {
  const d = desktop();
  assert.equal((await rpc('start', d.token, startBody(d))).status, 200);
  world.phone.approve({ code: d.code });
  assert.equal((await rpc('poll', d.token, { code: d.code })).json.status, 'approved');
  return d;
}

test('a pairing from start to the library key, then status and disconnect', async () => {
  const d = desktop();
  const started = await rpc('start', d.token, startBody(d));
  assert.equal(started.status, 200);
  assert.deepEqual(started.json, { expires_in: 300 });
  assert.deepEqual((await rpc('poll', d.token, { code: d.code })).json, { status: 'pending' });

  // The phone refuses to go on when the user sees another fingerprint.
  assert.throws(() => world.phone.approve({ fingerprint: 'ABCDEF' === d.fingerprint ? '000000' : 'ABCDEF' }), /fingerprint/);
  const done = world.phone.approve({ fingerprint: d.fingerprint });
  assert.equal(done.code, d.code);

  const polled = await rpc('poll', d.token, { code: d.code });
  assert.equal(polled.status, 200);
  const reply = polled.json;
  assert.equal(reply.status, 'approved');
  assert.equal(reply.identity, world.phone.identity);
  assert.equal(reply.username, world.phone.username);
  assert.match(reply.device_id, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  // The phone's key in signature form: id-ecPublicKey, prime256v1, uncompressed point.
  const mobile = Buffer.from(reply.mobile_key, 'base64');
  assert.equal(mobile.toString('base64'), reply.mobile_key);
  assert.equal(mobile.length, 91);
  assert.deepEqual(mobile.subarray(0, 27), Buffer.concat([p256Header, Buffer.from([4])]));
  assert.notDeepEqual(mobile, d.der);
  assert.deepEqual(openApproval(d, reply), world.phone.libraryKey);

  // The envelope as the service received it.
  const [start] = world.pairing.requests({ op: 'start' });
  assert.equal(start.method, 'POST');
  assert.equal(start.path, '/functions/v1/podcasts-pairing/start');
  assert.equal(start.headers.authorization, `Bearer ${d.token}`);
  assert.equal(start.headers['content-type'], 'application/json');
  assert.deepEqual(start.body, startBody(d));
  assert.deepEqual(start.reply, { status: 200, body: { expires_in: 300 } });
  assert.equal(world.pairing.requests({ op: 'poll' }).length, 2);

  // The pairing token is now the desktop's bearer; the user renames the account.
  const status = await rpc('desktop', d.token, { action: 'status', data: {} });
  assert.equal(status.status, 200);
  assert.equal(status.json.username, world.phone.username);
  world.pairing.rename({ username: 'marta.s' });
  assert.equal((await rpc('desktop', d.token, { action: 'status', data: {} })).json.username, 'marta.s');
  assert.equal(world.pairing.requests({ op: 'desktop', action: 'status' }).length, 2);

  const gone = await rpc('desktop', d.token, { action: 'disconnect', data: {} });
  assert.equal(gone.status, 200);
  assert.equal(gone.json.error, undefined);
  assert.equal(world.pairing.session(d.token).revoked, 'session_expired');
  assert.deepEqual((await rpc('desktop', d.token, { action: 'status', data: {} })).json, { error: 'session_expired' });
});

test('envelope and bearer checks', async () => {
  const d = await paired();
  const other = desktop();
  assert.equal((await rpc('start', other.token, startBody(other))).status, 200);
  const x25519 = generateKeyPairSync('x25519').publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
  const unpadded = d.der.toString('base64').replace(/=+$/, '');
  const status = { action: 'status', data: {} };
  const cases = [
    ['no Authorization', 'poll', { token: undefined, body: { code: other.code } }, 401, 'unauthorized'],
    ['bearer in lower case', 'poll', { token: undefined, body: { code: other.code }, headers: { Authorization: `bearer ${other.token}` } }, 401, 'unauthorized'],
    ['poll with another pairing\'s token', 'poll', { token: d.token, body: { code: other.code } }, 401, 'unauthorized'],
    ['poll of an unknown code', 'poll', { token: other.token, body: { code: desktop().code } }, 404, 'pair_expired'],
    ['desktop call with a pending pairing token', 'desktop', { token: other.token, body: status }, 401, 'session_expired'],
    ['desktop call with an unknown token', 'desktop', { token: randomBytes(32).toString('base64url'), body: status }, 401, 'session_expired'],
    ['desktop call with data null', 'desktop', { token: d.token, body: { action: 'status', data: null } }, 400, 'bad_request: data'],
    ['desktop call without data', 'desktop', { token: d.token, body: { action: 'status' } }, 400, 'bad_request: data'],
    ['unknown desktop action', 'desktop', { token: d.token, body: { action: 'teleport', data: {} } }, 400, 'unknown_action'],
    ['recovery with an unknown action', null, { path: recoveryPath, token: d.token, body: { action: 'teleport', id: 'x' } }, 400, 'unknown_action'],
    ['GET', 'poll', { token: other.token, body: { code: other.code }, method: 'GET' }, 405, 'method_not_allowed'],
    ['Content-Type with a charset', 'poll', { token: other.token, body: { code: other.code }, headers: { 'Content-Type': 'application/json; charset=utf-8' } }, 415, 'unsupported_media_type'],
    ['body not JSON', 'poll', { token: other.token, raw: '{"code":' }, 400, 'bad_request: body'],
    ['body a list', 'poll', { token: other.token, raw: '[]' }, 400, 'bad_request: body'],
    ['unknown op', 'teleport', { token: other.token, body: {} }, 404, 'not_found'],
    ['start with a lower-case code', 'start', { token: desktop().token, body: { ...startBody(desktop()), code: 'abcdef0123456789abcd' } }, 400, 'bad_request: code'],
    ['start with a padded token', 'start', { token: randomBytes(32).toString('base64'), body: startBody(desktop()) }, 400, 'bad_request: token'],
    ['start with an X25519 key', 'start', { token: desktop().token, body: { ...startBody(desktop()), public_key: x25519 } }, 400, /^bad_request: public_key: .*P-256/],
    ['start with unpadded base64', 'start', { token: desktop().token, body: { ...startBody(desktop()), public_key: unpadded } }, 400, /^bad_request: public_key: .*base64/],
    ['start with a code in use', 'start', { token: desktop().token, body: startBody(other) }, 409, 'code_in_use'],
  ];
  for (const [label, op, options, code, error] of cases) {
    const r = await post(options.path ?? pairingPath + op, options);
    assert.equal(r.status, code, `${label}: ${r.text}`);
    if (error instanceof RegExp) assert.match(r.json?.error ?? '', error, label);
    else assert.deepEqual(r.json, { error }, label);
  }
  // None of them changed a thing: both pairings work as before.
  assert.equal((await rpc('desktop', d.token, status)).status, 200);
  assert.deepEqual((await rpc('poll', other.token, { code: other.code })).json, { status: 'pending' });
  assert.equal(world.pairing.requests().length, cases.length + 5);
});

test('scripted replies, each used once, with no effect unless asked', async () => {
  const d = await paired();
  const status = { action: 'status', data: {} };
  const cases = [
    ['service error code', { op: 'desktop', action: 'status', error: 'session_expired' }, 400, { error: 'session_expired' }],
    ['banned, under another status', { op: 'desktop', action: 'status', error: 'community_banned', status: 403 }, 403, { error: 'community_banned' }],
    ['any text', { op: 'desktop', error: 'Serviço em manutenção.' }, 400, { error: 'Serviço em manutenção.' }],
    ['status 500 with an empty object', { op: 'desktop', status: 500, body: {} }, 500, {}],
    ['the usual reply under status 500', { op: 'desktop', status: 500 }, 500, { username: 'marta', identity: 4821, role: 'desktop' }],
    ['a member replaced', { op: 'desktop', merge: { username: 'outra' } }, 200, { username: 'outra', identity: 4821, role: 'desktop' }],
  ];
  for (const [label, entry, code, body] of cases) {
    world.pairing.script(entry);
    const r = await rpc('desktop', d.token, status);
    assert.equal(r.status, code, label);
    assert.deepEqual(r.json, body, label);
    assert.deepEqual((await rpc('desktop', d.token, status)).json.username, 'marta', `${label}: used once`);
  }

  // Forms that are not JSON at all.
  world.pairing.script({ op: 'desktop', raw: '<html>maintenance</html>', contentType: 'text/html' });
  const html = await rpc('desktop', d.token, status);
  assert.equal(html.status, 200);
  assert.equal(html.text, '<html>maintenance</html>');
  assert.equal(html.headers['content-type'], 'text/html');

  world.pairing.script({ op: 'desktop', redirect: `https://${pairingHost}/moved` });
  const moved = await rpc('desktop', d.token, status);
  assert.equal(moved.status, 302);
  assert.equal(moved.headers.location, `https://${pairingHost}/moved`);

  world.pairing.script({ op: 'desktop', drop: true });
  await assert.rejects(rpc('desktop', d.token, status), /socket hang up|ECONNRESET/);

  // A scripted error on disconnect leaves the session in place; a delayed one still disconnects.
  world.pairing.script({ op: 'desktop', action: 'disconnect', error: 'boom' });
  assert.deepEqual((await rpc('desktop', d.token, { action: 'disconnect', data: {} })).json, { error: 'boom' });
  assert.equal(world.pairing.session(d.token).revoked, '');
  world.pairing.script({ op: 'desktop', action: 'disconnect', delayMs: 300 });
  const t0 = Date.now();
  assert.equal((await rpc('desktop', d.token, { action: 'disconnect', data: {} })).status, 200);
  assert.ok(Date.now() - t0 >= 290, 'the reply waited');
  assert.equal(world.pairing.session(d.token).revoked, 'session_expired');

  // Another poll status once, then a sticky script that answers every poll and nothing else.
  const e = desktop();
  assert.equal((await rpc('start', e.token, startBody(e))).status, 200);
  world.pairing.script({ op: 'poll', body: { status: 'declined' } });
  assert.deepEqual((await rpc('poll', e.token, { code: e.code })).json, { status: 'declined' });
  assert.deepEqual((await rpc('poll', e.token, { code: e.code })).json, { status: 'pending' });
  world.pairing.script({ op: 'poll', error: 'pair_expired', times: Infinity });
  for (let i = 0; i < 3; i++) assert.deepEqual((await rpc('poll', e.token, { code: e.code })).json, { error: 'pair_expired' });
  assert.equal((await rpc('desktop', d.token, { action: 'status', data: {} })).status, 401);
  assert.throws(() => world.pairing.script({ op: 'poll', errror: 'x' }), /unknown script member/);
});

test('expiry, rejection and automatic approval', async () => {
  world.pairing.configure({ expiresIn: 2 });
  const d = desktop();
  assert.deepEqual((await rpc('start', d.token, startBody(d))).json, { expires_in: 2 });
  world.pairing.advance(1900);
  assert.deepEqual((await rpc('poll', d.token, { code: d.code })).json, { status: 'pending' });
  world.pairing.advance(100);
  const r = await rpc('poll', d.token, { code: d.code });
  assert.equal(r.status, 410);
  assert.deepEqual(r.json, { error: 'pair_expired' });
  assert.throws(() => world.phone.approve({ code: d.code }), /no pending pairing/);

  const e = desktop();
  await rpc('start', e.token, startBody(e));
  world.phone.reject();
  assert.deepEqual((await rpc('poll', e.token, { code: e.code })).json, { status: 'rejected' });

  world.pairing.configure({ expiresIn: 300, autoApprove: { username: 'rui', identity: 77 } });
  const f = desktop();
  await rpc('start', f.token, startBody(f));
  const approved = (await rpc('poll', f.token, { code: f.code })).json;
  assert.equal(approved.status, 'approved');
  assert.equal(approved.username, 'rui');
  assert.equal(approved.identity, 77);
  assert.deepEqual(openApproval(f, approved), world.phone.libraryKey);
  assert.equal((await rpc('desktop', f.token, { action: 'status', data: {} })).json.username, 'rui');
});

test('approvals a desktop must refuse', async () => {
  const cases = [
    ['wrongKey', /unable to authenticate/],
    ['wrongLabel', /unable to authenticate/],
    ['short', /library key of 31 bytes/],
    ['long', /library key of 33 bytes/],
    ['x25519', 'x25519'],
    ['rsa', 'rsa'],
    ['p384', 'secp384r1'],
  ];
  for (const [mode, expected] of cases) {
    const d = desktop();
    await rpc('start', d.token, startBody(d));
    world.phone.approve({ code: d.code, mode });
    const reply = (await rpc('poll', d.token, { code: d.code })).json;
    assert.equal(reply.status, 'approved', mode);
    if (expected instanceof RegExp) {
      assert.throws(() => openApproval(d, reply), expected, mode);
    } else {
      const key = createPublicKey({ key: Buffer.from(reply.mobile_key, 'base64'), format: 'der', type: 'spki' });
      assert.equal(key.asymmetricKeyDetails?.namedCurve ?? key.asymmetricKeyType, expected, mode);
      assert.throws(() => openApproval(d, reply), undefined, mode);
    }
  }
});

test('sealed values under a label', () => {
  const key = randomBytes(32);
  const label = 'brivane-progress-v1:4821:' + 'ab'.repeat(32);
  const a = seal(key, 'a row!', label);
  const b = seal(key, 'a row!', label);
  assert.notEqual(a, b);
  for (const text of [a, b]) {
    const bytes = Buffer.from(text, 'base64');
    assert.equal(bytes.length, 12 + 6 + 16);
    // Opened by hand: nonce, ciphertext, tag at the end.
    const d = createDecipheriv('aes-256-gcm', key, bytes.subarray(0, 12));
    d.setAAD(Buffer.from(label));
    d.setAuthTag(bytes.subarray(-16));
    assert.equal(Buffer.concat([d.update(bytes.subarray(12, -16)), d.final()]).toString(), 'a row!');
    assert.equal(unseal(key, text, label).toString(), 'a row!');
  }
  assert.throws(() => unseal(key, a, 'brivane-progress-v1:4822:' + 'ab'.repeat(32)), /unable to authenticate/);
  assert.throws(() => unseal(randomBytes(32), a, label), /unable to authenticate/);
  assert.throws(() => unseal(key, randomBytes(27).toString('base64'), label), /^Error: dados cifrados inválidos$/);
  assert.match(a, /==$/);
  assert.throws(() => unseal(key, a.replace(/=+$/, ''), label), /dados cifrados inválidos/);
  assert.throws(() => seal(randomBytes(31), 'x', label), /32 bytes/);

  // The carrier key is HKDF-SHA256 as two HMAC steps with the protocol's salt.
  const shared = randomBytes(32);
  const prk = createHmac('sha256', 'qzt-hollow-fern-rk42').update(shared).digest();
  assert.deepEqual(wrapKey(shared, 'C0FFEE0123456789ABCD'), createHmac('sha256', prk).update('C0FFEE0123456789ABCD\x01').digest());
});

test('the control API drives the same service from another process', async () => {
  const control = await startControl(world);
  const ctl = (method, path, body) => new Promise((resolve, reject) => {
    const data = body === undefined ? '' : JSON.stringify(body);
    const req = http.request({ host: '127.0.0.1', port: control.port, method, path, headers: { 'Content-Type': 'application/json' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(Buffer.concat(chunks).toString()) }));
    });
    req.on('error', reject);
    req.end(data);
  });
  try {
    assert.equal((await ctl('POST', '/pairing/config', { expiresIn: 60 })).status, 200);
    const d = desktop();
    assert.deepEqual((await rpc('start', d.token, startBody(d))).json, { expires_in: 60 });

    const refused = await ctl('POST', '/pairing/approve', { code: d.code, fingerprint: '000000' === d.fingerprint ? '111111' : '000000' });
    assert.equal(refused.status, 400);
    assert.match(refused.json.error, /fingerprint/);
    const approved = await ctl('POST', '/pairing/approve', { code: d.code, fingerprint: d.fingerprint });
    assert.equal(approved.status, 200);
    const reply = (await rpc('poll', d.token, { code: d.code })).json;
    assert.equal(reply.device_id, approved.json.device_id);
    assert.deepEqual(openApproval(d, reply), Buffer.from(approved.json.library_key, 'base64'));

    const state = (await ctl('GET', '/pairing/state')).json;
    assert.deepEqual(state.sessions, [{ device_id: reply.device_id, identity: 4821, label: 'macOS', code: d.code, revoked: '' }]);
    assert.equal(state.pairings[0].state, 'approved');

    await ctl('POST', '/pairing/script', [{ op: 'desktop', action: 'status', error: 'Sem rede.' }]);
    assert.deepEqual((await rpc('desktop', d.token, { action: 'status', data: {} })).json, { error: 'Sem rede.' });
    assert.deepEqual((await ctl('POST', '/pairing/revoke', { device_id: reply.device_id, reason: 'community_banned' })).json, { revoked: 1 });
    assert.deepEqual((await rpc('desktop', d.token, { action: 'status', data: {} })).json, { error: 'community_banned' });

    const log = (await ctl('GET', '/pairing/log?op=desktop&action=status')).json;
    assert.equal(log.length, 2);
    assert.deepEqual(log.map((r) => r.reply.body.error), ['Sem rede.', 'community_banned']);
    assert.equal(log[0].headers.authorization, `Bearer ${d.token}`);

    assert.equal((await ctl('POST', '/reset')).status, 200);
    assert.deepEqual((await ctl('GET', '/pairing/state')).json.sessions, []);
    assert.deepEqual((await ctl('GET', '/pairing/log')).json, []);
    assert.equal((await ctl('POST', '/pairing/teleport', {})).status, 404);
  } finally {
    await control.close();
  }
});
