// The library copy at the account and key recovery, end to end: programs
// paired with the fake service's account, the phone publishing and reading
// copies, and a phone that lost the library key getting it back from a
// trusted desktop (credentials sealed under a throw-away Secret Service).
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { call, serve, stop, tempDir } from './lib/program.mjs';
import { worldEnv } from './lib/world.mjs';
import { startKeyring } from './lib/keyring.mjs';
import { startWorld } from '../fakes/world.mjs';
import { recoveryId } from '../fakes/phone.mjs';

const world = await startWorld();
const keyring = await startKeyring();
const env = { ...worldEnv(world), ...keyring.env };
test.after(async () => {
  await world.close();
  await keyring.close();
});
test.beforeEach(() => world.reset());

const conflict = 'snapshot_conflict';
const noCopy = 'Ainda não existe biblioteca publicada. Envia-a primeiro a partir do telemóvel.';
const sealedAway = 'A biblioteca não pode ser desencriptada.';
const expired = 'Código expirado. Cria outro.';
const untrusted = 'A recuperação exige um dispositivo de confiança.';
const notAuthentic = 'Pedido não autenticado. Cancela e gera outro código.';
const confirm = 'Confirma a impressão digital do telemóvel.';

const keyOf = (url) => crypto.createHash('sha256').update(url).digest('hex');
const show = (n) => ({ title: `Programa ${n}`, feed: `https://feeds.fake.test/${n}.xml`, artwork: '', author: 'Rita' });
const episode = (n) => ({
  id: `ep-${n}`, title: `Episódio ${n}`, url: `https://audio.fake.test/${n}.mp3`, date: Date.UTC(2025, 0, n), link: '', duration: 1800,
});
const entry = (n, extra = {}) => ({
  podcast: show(1), episode: episode(n), position: 0, duration: 1800, favorite: false, completed: false, downloaded: false,
  updated: Date.UTC(2025, 1, 1), ...extra,
});
const k = (n) => keyOf(episode(n).url);

// A data folder holding this library; downloaded entries get their audio file.
function folderWith({ subscriptions = [], entries = [], last = '', orders = {}, settings = {} } = {}) {
  const dir = tempDir('dizudor-copy-');
  fs.mkdirSync(path.join(dir, 'audio'), { recursive: true, mode: 0o700 });
  const map = {};
  for (const e of entries) {
    map[keyOf(e.episode.url)] = e;
    if (e.downloaded) fs.writeFileSync(path.join(dir, 'audio', `${keyOf(e.episode.url)}.media`), 'x');
  }
  fs.writeFileSync(path.join(dir, 'library.json'), JSON.stringify({
    schema: 1, subscriptions: Object.fromEntries(subscriptions.map((p) => [p.feed, p])), entries: map, last,
    settings: { onboarded: true, ...settings }, orders, seen: {},
  }));
  return dir;
}

async function ok(reply) {
  const r = await reply;
  assert.equal(r.status, 200, r.text);
  return r.json;
}
async function refused(reply, error, status = 502) {
  const r = await reply;
  assert.deepEqual([r.status, r.json], [status, { error }], r.text);
}

// A program on dir paired with the phone's account (in memory only unless trusted).
async function paired(dir = folderWith(), { trusted = false } = {}) {
  const app = await serve(dir, { env });
  const started = await ok(call(app, 'POST', '/api/pair-start', { body: { temporary: !trusted } }));
  const approval = world.phone.approve({ fingerprint: started.fingerprint });
  assert.equal((await ok(call(app, 'GET', '/api/pair-status'))).status, 'paired');
  const token = world.pairing.requests({ op: 'start' }).at(-1).headers.authorization.slice('Bearer '.length);
  return { app, dir, deviceId: approval.device_id, token };
}

const transfer = (app, direction, revision) => call(app, 'POST', '/api/sync', { body: { direction, revision } });
const library = async (app) => (await ok(call(app, 'GET', '/api/state'))).state;
const libraryFile = (dir) => fs.readFileSync(path.join(dir, 'library.json'), 'utf8');
const desktop = (action) => world.pairing.requests({ op: 'desktop', action });

// A copy that passes every rule.
const validCopy = (extra = {}) => ({
  schema: 1, subscriptions: [show(1)], entries: [entry(1, { position: 60 })], order: 'oldest', downloadOrder: 'oldest',
  orders: {}, last: '', speed: 1, ...extra,
});

test('a library sent from one desktop is received by another through the account copy, and back', async () => {
  const a = await paired(folderWith({
    subscriptions: [show(1), show(2)],
    entries: [
      entry(1, { favorite: true, position: 100, downloaded: true, episode: { ...episode(1), description: 'Uma descrição longa' } }),
      entry(2, { completed: true, position: 1800 }),
      entry(3, { downloaded: true }),
      entry(4),
    ],
    last: k(4), orders: { [show(1).feed]: 'newest' }, settings: { speed: 1.5, order: 'newest' },
  }));
  const b = await paired(folderWith({
    subscriptions: [show(3)],
    entries: [entry(1, { downloaded: true, position: 5 }), entry(5, { favorite: true, position: 30 }), entry(6, { downloaded: true })],
    last: k(5), orders: { [show(3).feed]: 'oldest' }, settings: { speed: 2, order: 'oldest' },
  }));
  try {
    assert.deepEqual(await ok(transfer(a.app, 'inspect', 0)), { revision: 0, updated_at: '' });
    assert.deepEqual(desktop('get').at(-1).body, { action: 'get', data: {} });
    assert.deepEqual(await ok(transfer(a.app, 'send', 0)), { revision: 1 });
    const put = desktop('put').at(-1).body;
    assert.deepEqual(Object.keys(put.data), ['revision', 'ciphertext']);
    assert.equal(put.data.revision, 0);

    // What the phone finds: sealed for the account, the entries worth carrying, no local flags.
    const published = world.phone.readLibrary();
    assert.equal(published.revision, 1);
    assert.equal(published.device, a.deviceId);
    const copy = published.snapshot;
    assert.deepEqual(Object.keys(copy), ['schema', 'subscriptions', 'entries', 'order', 'downloadOrder', 'orders', 'last', 'speed']);
    assert.deepEqual(copy.entries.map((e) => e.episode.id).sort(), ['ep-1', 'ep-2', 'ep-4']);
    const first = copy.entries.find((e) => e.episode.id === 'ep-1');
    assert.equal(first.downloaded, false);
    assert.equal('description' in first.episode, false);
    assert.equal(first.position, 100);
    assert.deepEqual([copy.orders, copy.last, copy.speed, copy.order], [{ [show(1).feed]: 'newest' }, k(4), 1.5, 'newest']);
    assert.equal(put.data.ciphertext.includes('Programa'), false);

    assert.deepEqual(await ok(transfer(b.app, 'inspect', 0)), { revision: 1, updated_at: world.pairing.copy().updated_at });
    assert.deepEqual(await ok(transfer(b.app, 'receive', 1)), { revision: 1, subscriptions: 2, entries: 3 });
    const got = await library(b.app);
    assert.deepEqual(Object.keys(got.subscriptions).sort(), [show(1).feed, show(2).feed], 'a subscription not listed is gone');
    const listed = got.entries[k(1)];
    assert.deepEqual([listed.downloaded, listed.position, listed.favorite], [true, 100, true], 'downloaded here, the rest from the copy');
    assert.ok(fs.existsSync(path.join(b.dir, 'audio', `${k(1)}.media`)), 'its audio stays');
    assert.equal(got.entries[k(5)].favorite, false, 'a favourite not listed is no longer one');
    assert.equal(got.entries[k(5)].position, 30);
    assert.equal(got.entries[k(6)].downloaded, true);
    assert.equal(got.entries[k(2)].completed, true);
    assert.equal(got.last, k(4));
    assert.deepEqual(got.orders, { [show(1).feed]: 'newest' });
    assert.deepEqual([got.settings.speed, got.settings.order], [2, 'oldest'], 'settings are not taken');

    // Back the other way: the first desktop saw revision 1 and must look again.
    assert.deepEqual(await ok(transfer(b.app, 'send', 1)), { revision: 2 });
    const before = libraryFile(a.dir);
    await refused(transfer(a.app, 'receive', 1), conflict);
    assert.equal(libraryFile(a.dir), before);
    assert.equal((await ok(transfer(a.app, 'inspect', 1))).revision, 2);
    assert.deepEqual(await ok(transfer(a.app, 'receive', 2)), { revision: 2, subscriptions: 2, entries: 4 });
    const back = await library(a.app);
    assert.equal(back.entries[k(5)].position, 30);
    assert.equal(back.entries[k(3)].downloaded, true, 'an entry the copy does not mention stays');
    assert.equal(back.settings.speed, 1.5);
  } finally {
    await stop(a.app);
    await stop(b.app);
  }
});

test('conflicts both ways: a stale revision sends or applies nothing, and the service refuses a put over a newer copy', async () => {
  const alone = await serve(folderWith(), { env });
  try {
    await refused(transfer(alone, 'inspect', 0), 'Computador não emparelhado');
  } finally {
    await stop(alone);
  }
  const a = await paired(folderWith({ subscriptions: [show(2)], entries: [entry(2, { favorite: true })] }));
  try {
    await refused(transfer(a.app, 'receive', 0), noCopy);
    world.phone.publishLibrary(validCopy());
    await refused(transfer(a.app, 'send', 0), conflict);
    assert.equal(desktop('put').length, 0, 'nothing sent');

    world.phone.publishLibrary(validCopy({ speed: 2 }));
    const before = libraryFile(a.dir);
    await refused(transfer(a.app, 'receive', 1), conflict);
    assert.equal(libraryFile(a.dir), before);

    // The copy changed between the desktop's look and its put.
    world.pairing.script({ op: 'desktop', action: 'get', merge: { revision: 1 } });
    await refused(transfer(a.app, 'send', 1), conflict);
    assert.equal(desktop('put').at(-1).reply.status, 409);
    assert.deepEqual([world.phone.readLibrary().revision, world.phone.readLibrary().device], [2, 'phone']);

    const gets = desktop('get').length;
    await refused(transfer(a.app, 'merge', 2), 'ação inválida');
    assert.equal(desktop('get').length, gets + 1, 'the current revision is asked for first');
    assert.equal(libraryFile(a.dir), before);
  } finally {
    await stop(a.app);
  }
});

test('a copy that does not open, or breaks a rule, leaves the library as it was', async () => {
  const a = await paired(folderWith({ subscriptions: [show(2)], entries: [entry(2, { favorite: true, downloaded: true })], last: k(2) }));
  try {
    const before = libraryFile(a.dir);
    const cases = [
      [{ mode: 'foreign' }, validCopy(), sealedAway],
      [{ mode: 'otherKey' }, validCopy(), sealedAway],
      [{}, validCopy({ speed: 3.5 }), 'biblioteca inválida'],
      [{}, validCopy({ subscriptions: Array.from({ length: 5001 }, (_, i) => show(i)) }), 'biblioteca inválida'],
      [{}, validCopy({ order: 'random' }), 'biblioteca inválida'],
      [{}, validCopy({ entries: [entry(1), entry(7, { position: 604801 })] }), 'posição inválida'],
      [{}, validCopy({ orders: { 'http://feeds.fake.test/1.xml': 'newest' } }), 'ordenação inválida'],
      [{}, validCopy({ last: k(1).slice(1) }), 'último episódio inválido'],
    ];
    for (const [options, copy, error] of cases) {
      const { revision } = world.phone.publishLibrary(copy, options);
      await refused(transfer(a.app, 'receive', revision), error);
      assert.equal(libraryFile(a.dir), before, error);
    }
    const { revision } = world.phone.publishLibrary(null, { mode: 'notJSON' });
    const r = await transfer(a.app, 'receive', revision);
    assert.equal(r.status, 502);
    assert.notEqual(r.json.error, sealedAway, 'it opened; it is only not a library');
    assert.equal(libraryFile(a.dir), before);
  } finally {
    await stop(a.app);
  }
});

test('a received library makes the listening rows read again from the start; a look or a failed receive does not', async () => {
  const a = await paired();
  const listeningSync = async () => {
    await ok(call(a.app, 'POST', '/api/listening-sync', { body: { active: '' } }));
    return desktop('progress_exchange').at(-1).body.data.after;
  };
  try {
    world.phone.listen({ podcast: { ...show(1), artwork: '', author: '' }, episode: episode(7), position: 321, duration: 1800 });
    assert.equal(await listeningSync(), 0);
    assert.equal((await library(a.app)).entries[k(7)].position, 321);
    const cursor = await listeningSync();
    assert.ok(cursor > 0);

    world.phone.publishLibrary(validCopy({ entries: [entry(7, { position: 10, favorite: true })] }));
    assert.equal((await ok(transfer(a.app, 'inspect', 0))).revision, 1);
    assert.equal(await listeningSync(), cursor, 'inspect keeps the cursor');
    await refused(transfer(a.app, 'receive', 0), conflict);
    assert.equal(await listeningSync(), cursor, 'a failed receive keeps the cursor');

    await ok(transfer(a.app, 'receive', 1));
    const received = (await library(a.app)).entries[k(7)];
    assert.deepEqual([received.position, received.favorite], [10, true]);
    assert.equal(await listeningSync(), 0, 'read again from the start');
    assert.equal((await library(a.app)).entries[k(7)].position, 321, 'and the row applied again over the copy');
  } finally {
    await stop(a.app);
  }
});

function pngSize(png) {
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'a PNG signature');
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
}
function qrText(dataURL) {
  assert.ok(dataURL.startsWith('data:image/png;base64,'));
  const png = Buffer.from(dataURL.slice('data:image/png;base64,'.length), 'base64');
  assert.deepEqual(pngSize(png), [300, 300]);
  const file = path.join(tempDir('qr-'), 'code.png');
  fs.writeFileSync(file, png);
  return execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' }).trim();
}
const recover = (app, action, fingerprint) => call(app, 'POST', '/api/recovery', { body: { action, fingerprint } });
const recoveryCalls = (action) => world.pairing.requests({ op: 'recovery', action });

test('recovery: the code on show, the phone staged, the fingerprint confirmed, and the key handed over', async () => {
  const a = await paired(folderWith(), { trusted: true });
  try {
    await refused(recover(a.app, 'status'), expired);
    await refused(recover(a.app, 'delete'), 'Ação inválida', 400);
    assert.equal(recoveryCalls().length, 0);

    const started = await ok(recover(a.app, 'start'));
    assert.deepEqual(Object.keys(started), ['status', 'username', 'code', 'qr']);
    assert.deepEqual([started.status, started.username], ['started', 'marta']);
    const code = started.code;
    assert.match(code, /^[0-9a-f]{64}$/);
    const shown = qrText(started.qr);
    assert.equal(shown, `RAZAZAV-I1:${code}`);
    const [registered] = recoveryCalls('start');
    assert.equal(registered.path, '/functions/v1/podcasts-recovery');
    assert.equal(registered.headers.authorization, `Bearer ${a.token}`);
    assert.deepEqual(registered.body, { action: 'start', id: recoveryId(code), data: {} });

    assert.deepEqual(await ok(recover(a.app, 'status')), started, 'the same code until the phone comes');
    const phone = world.phone.stageRecovery(shown);
    const staged = await ok(recover(a.app, 'status'));
    assert.deepEqual(staged, { status: 'staged', username: 'marta', fingerprint: phone.fingerprint, code, qr: started.qr });

    for (const wrong of [phone.fingerprint.toLowerCase(), phone.fingerprint.slice(1), '']) {
      await refused(recover(a.app, 'approve', wrong), confirm);
    }
    assert.equal(recoveryCalls('approve').length, 0);

    assert.deepEqual(await ok(recover(a.app, 'approve', phone.fingerprint)),
      { status: 'approved', username: 'marta', fingerprint: phone.fingerprint });
    const [approval] = recoveryCalls('approve');
    assert.deepEqual(approval.body.data, { fingerprint: phone.fingerprint, proof: phone.proof, wrapped: approval.body.data.wrapped });
    assert.ok(world.phone.openHandover(code).equals(world.phone.libraryKey), 'the phone opens the 32 library-key bytes');
    for (const r of recoveryCalls()) {
      assert.equal(r.text.includes(code), false, 'the secret never goes to the service');
      assert.equal(r.text.includes(world.phone.libraryKey.toString('base64')), false);
    }
    await refused(recover(a.app, 'status'), expired);
  } finally {
    await stop(a.app);
  }
});

test('recovery: a proof that does not hold sends nothing; cancel and failed calls', async () => {
  const a = await paired(folderWith(), { trusted: true });
  try {
    for (const mode of ['oneChar', 'upper']) {
      const { code } = await ok(recover(a.app, 'start'));
      const phone = world.phone.stageRecovery(`RAZAZAV-I1:${code}`, { mode });
      await refused(recover(a.app, 'status'), notAuthentic);
      await refused(recover(a.app, 'approve', phone.fingerprint), notAuthentic);
      assert.equal(recoveryCalls('approve').length, 0, mode);
      assert.deepEqual(await ok(recover(a.app, 'cancel')), { status: 'cancelled' });
      assert.equal(world.pairing.recovery(recoveryId(code)).state, 'cancelled');
      await refused(recover(a.app, 'status'), expired);
    }

    // A failed status call keeps the recovery; a failed cancel still forgets it here.
    const { code } = await ok(recover(a.app, 'start'));
    world.pairing.script({ op: 'recovery', action: 'desktop_status', error: 'Serviço em manutenção', status: 503 });
    await refused(recover(a.app, 'status'), 'Serviço em manutenção');
    assert.equal((await ok(recover(a.app, 'status'))).code, code);
    world.pairing.script({ op: 'recovery', action: 'desktop_status', body: { error: '', status: 'started' }, status: 500 });
    await refused(recover(a.app, 'status'), 'Serviço de recuperação indisponível');
    world.pairing.script({ op: 'recovery', action: 'cancel', error: 'recovery_not_found', status: 404 });
    await refused(recover(a.app, 'cancel'), 'recovery_not_found');
    await refused(recover(a.app, 'status'), expired);

    // A start the service refuses stores nothing.
    world.pairing.script({ op: 'recovery', action: 'start', error: 'Limite de pedidos atingido', status: 429 });
    await refused(recover(a.app, 'start'), 'Limite de pedidos atingido');
    await refused(recover(a.app, 'status'), expired);
  } finally {
    await stop(a.app);
  }
});

test('recovery: a temporary pairing is refused before any service call', async () => {
  const a = await paired();
  try {
    for (const action of ['start', 'status', 'approve', 'cancel']) await refused(recover(a.app, action, 'AB'), untrusted);
    assert.equal(recoveryCalls().length, 0);
  } finally {
    await stop(a.app);
  }
});

test('recovery: a code lasts ten minutes, then refuses everything but a new start', async () => {
  const clock = path.join(tempDir('clock-'), 'ahead-ms');
  fs.writeFileSync(clock, '0');
  const dir = folderWith();
  const app = await serve(dir, { env: { ...env, DIZUDOR_TEST_CLOCK_FILE: clock } });
  try {
    const started = await ok(call(app, 'POST', '/api/pair-start', { body: {} }));
    world.phone.approve({ fingerprint: started.fingerprint });
    assert.equal((await ok(call(app, 'GET', '/api/pair-status'))).status, 'paired');

    const { code } = await ok(recover(app, 'start'));
    fs.writeFileSync(clock, String(10 * 60 * 1000 - 2000));
    assert.equal((await ok(recover(app, 'status'))).code, code, 'still within its ten minutes');
    fs.writeFileSync(clock, String(10 * 60 * 1000 + 500));
    const calls = recoveryCalls().length;
    for (const action of ['status', 'approve', 'cancel']) await refused(recover(app, action), expired);
    assert.equal(recoveryCalls().length, calls, 'nothing asked of the service');

    const again = await ok(recover(app, 'start'));
    assert.notEqual(again.code, code);
    assert.equal((await ok(recover(app, 'status'))).code, again.code);
  } finally {
    await stop(app);
  }
});
