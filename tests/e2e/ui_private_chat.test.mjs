// Private conversations in real browsers against two programs paired with two
// accounts through the fake service, each account with its simulated phone,
// which reads and writes the sealed format on its own. Texts are sealed from
// one device to the other: neither the service nor the data folders see them.
import { after, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { closeBrowser, openApp } from './lib/browser.mjs';
import { call, stop, tempDir } from './lib/program.mjs';
import { worldEnv } from './lib/world.mjs';
import { startKeyring } from './lib/keyring.mjs';
import { startWorld } from '../fakes/world.mjs';
import { attachCommunity } from '../fakes/community.mjs';
import { attachPrivate } from '../fakes/private.mjs';

const world = await startWorld();
const keyring = await startKeyring();
const community = attachCommunity(world.pairing);
const relay = attachPrivate(world.pairing);
const env = { ...worldEnv(world), ...keyring.env };
after(async () => {
  await closeBrowser();
  await world.close();
  await keyring.close();
});
beforeEach(() => {
  world.reset();
  community.reset();
  relay.reset();
});

const RUI = { identity: 5190, username: 'rui' };

async function waitFor(check, what, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('not reached: ' + what);
    await new Promise((r) => setTimeout(r, 80));
  }
}

// Every private action that reached the service, oldest first.
const sent = (action) => world.pairing.requests({ op: 'desktop', action: 'community' })
  .filter((r) => r.body?.data?.action === action).map((r) => r.body.data.data);

// A program paired (to last across restarts) with an account; dataDir to reuse one.
async function desktop({ account = {}, dataDir = tempDir('dizudor-private-'), deviceId } = {}) {
  const opened = await openApp({ env, dataDir, context: { timezoneId: 'Europe/Lisbon' } });
  const started = await call(opened.app, 'POST', '/api/pair-start', { body: {} });
  assert.equal(started.status, 200, started.text);
  const approval = world.phone.approve({ fingerprint: started.json.fingerprint, ...account, ...(deviceId ? { device_id: deviceId } : {}) });
  community.person({ identity: approval.identity, username: approval.username }).acceptRules();
  await opened.page.evaluate(() => refreshPairing());
  return { ...opened, dataDir, identity: approval.identity, device: approval.device_id, username: approval.username };
}

function befriend(a, b) {
  community.person({ identity: a.identity, username: a.username }).requestContact(b.username);
  community.person({ identity: b.identity, username: b.username }).act('contact_accept', { peer: a.identity });
}

async function openConversation(d, peer) {
  await d.page.evaluate(() => refreshPairing());
  await d.page.waitForFunction(() => pairing.status === 'paired');
  await d.page.evaluate(() => nav('community'));
  await d.page.waitForFunction(() => typeof Community !== 'undefined');
  await d.page.evaluate((p) => Community.openChat('p' + p), peer);
  await d.page.waitForSelector(`.conversation-pane[data-peer="${peer}"] .composer textarea`);
}

const bubbles = (page) => page.$$eval('.conversation-pane .chat-message', (rows) => rows.map((r) => ({
  id: r.dataset.message, own: r.classList.contains('own'), body: r.querySelector('.message-body').textContent,
  status: r.querySelector('.message-status')?.textContent ?? '', resend: !!r.querySelector('.resend'),
})));

async function write(page, text) {
  await page.fill('.conversation-pane .composer textarea', text);
  await page.click('.conversation-pane .composer button[type="submit"]');
}

const refresh = (page) => page.evaluate(() => Community.refresh(true));
const vault = (d, body) => call(d.app, 'POST', '/api/private-vault', { body: { scope: `${d.identity}:${d.device}`, ...body } });

// Everything under a data folder, as text, to look for what must not be there.
function folderText(dir) {
  let all = '';
  for (const name of fs.readdirSync(dir, { recursive: true })) {
    const p = path.join(dir, name);
    if (fs.lstatSync(p).isFile()) all += fs.readFileSync(p).toString('latin1') + '\n';
  }
  return all;
}

describe('two people, two desktops, two phones', () => {
  test('messages both ways with receipts, the phones in the conversation, nothing readable outside the page', async () => {
    const a = await desktop();
    const b = await desktop({ account: RUI });
    const pageRequests = [];
    a.page.on('request', (r) => pageRequests.push({ url: r.url(), body: r.postData() ?? '' }));
    try {
      befriend(a, b);
      const phoneA = relay.phone(a.identity, a.username);
      const phoneB = relay.phone(b.identity, b.username);
      await Promise.all([phoneA.ready, phoneB.ready]);
      await openConversation(b, a.identity);
      await openConversation(a, b.identity);
      await a.page.waitForSelector('.conversation-pane .chat-log >> text=Ainda não há mensagens neste dispositivo.');

      const hello = 'Olá Rui, ouviste o episódio de ontem?';
      await write(a.page, hello);
      await waitFor(async () => (await bubbles(a.page)).some((m) => m.body === hello && m.own && m.status === '✓ Enviada'), 'sent on A');
      const envelope = sent('private_device_send').at(-1);
      assert.deepEqual(envelope.wraps.map((w) => `${w.owner}:${w.device}`).sort(),
        [`${a.identity}:mobile`, `${b.identity}:${b.device}`, `${b.identity}:mobile`].sort());
      assert.equal(envelope.policy_version, 2);

      await refresh(b.page);
      await waitFor(async () => (await bubbles(b.page)).some((m) => m.body === hello && !m.own), 'arrived on B');
      assert.deepEqual((await phoneB.receive()).map((m) => m.body), [hello]);
      assert.deepEqual((await phoneA.receive()).map((m) => m.body), [hello], "A's phone keeps its own copy");

      const reply = 'Ouvi, gostei muito da entrevista';
      await write(b.page, reply);
      await waitFor(async () => (await bubbles(b.page)).some((m) => m.body === reply && m.status === '✓ Enviada'), 'sent on B');
      await refresh(a.page);
      await waitFor(async () => (await bubbles(a.page)).some((m) => m.body === reply && !m.own), 'reply on A');
      await refresh(b.page);
      await waitFor(async () => (await bubbles(b.page)).some((m) => m.body === reply && ['✓✓ Recebida', '✓✓ Lida'].includes(m.status)), 'delivered');
      await waitFor(async () => sent('private_device_read').length > 0, 'A marks it read');
      await refresh(b.page);
      await waitFor(async () => (await bubbles(b.page)).some((m) => m.body === reply && m.status === '✓✓ Lida'), 'read');

      const fromPhone = 'Escrevo do telemóvel';
      await phoneA.send(b.identity, fromPhone);
      await refresh(a.page);
      await waitFor(async () => (await bubbles(a.page)).some((m) => m.body === fromPhone && m.own && m.status === '✓ Enviada'), "A's phone as own");

      // Nothing readable left the pages for the service, nor sits in a data folder.
      const ec = (await vault(a, { op: 'get', key: 'ec' })).json.value;
      assert.ok(ec && ec.private);
      const service = JSON.stringify(world.pairing.requests({}).map((r) => r.text ?? r.body));
      const outside = pageRequests.filter((r) => !r.url.endsWith('/api/private-vault')).map((r) => r.body).join('\n');
      for (const secret of [hello, reply, fromPhone, ec.private]) {
        assert.ok(!service.includes(secret), 'the service never sees ' + secret.slice(0, 12));
        assert.ok(!outside.includes(secret), 'the page sends it nowhere but the vault');
        for (const d of [a, b]) assert.ok(!folderText(d.dataDir).includes(secret), 'sealed on disk');
      }
    } finally {
      await a.close();
      await b.close();
    }
  });

  test('history survives a restart and a reconnection of the same device; a new device starts empty', async () => {
    const b = await desktop({ account: RUI });
    const phoneB = relay.phone(b.identity, b.username);
    await phoneB.ready;
    let a = await desktop();
    try {
      befriend(a, b);
      await openConversation(a, b.identity);
      await write(a.page, 'Primeira mensagem');
      await waitFor(async () => (await bubbles(a.page)).some((m) => m.status === '✓ Enviada'), 'sent');
      const { dataDir, device } = a;
      await a.close();

      a = await openApp({ env, dataDir });
      a = { ...a, dataDir, identity: world.phone.identity, username: world.phone.username, device };
      await openConversation(a, b.identity);
      await waitFor(async () => (await bubbles(a.page)).some((m) => m.body === 'Primeira mensagem'), 'after a restart');

      await call(a.app, 'POST', '/api/pair-disconnect', { body: {} });
      await a.close();
      a = await desktop({ dataDir, deviceId: device });
      await openConversation(a, b.identity);
      await waitFor(async () => (await bubbles(a.page)).some((m) => m.body === 'Primeira mensagem'), 'after reconnecting');

      await call(a.app, 'POST', '/api/pair-disconnect', { body: {} });
      await a.close();
      a = await desktop({ dataDir });
      await openConversation(a, b.identity);
      await a.page.waitForSelector('.conversation-pane .chat-log >> text=Ainda não há mensagens neste dispositivo.');
    } finally {
      await a.close();
      await b.close();
    }
  });
});

describe('the edges of sending and receiving', () => {
  // One desktop (marta) and rui's phone, worked through the script's own calls.
  async function setup() {
    const a = await desktop();
    const phoneB = relay.phone(RUI.identity, RUI.username);
    community.person(RUI).acceptRules();
    await phoneB.ready;
    befriend(a, { ...RUI });
    await openConversation(a, RUI.identity);
    const send = (text) => a.page.evaluate(([p, t]) => PrivateMessages.send(p, t).catch((e) => ({ thrown: e.message })), [RUI.identity, text]);
    const stored = async () => (await vault(a, { op: 'list', key: 'msg-' })).json.rows;
    return { a, phoneB, send, stored };
  }

  test('refused texts store nothing; bad target lists send nothing', async () => {
    const { a, send, stored } = await setup();
    try {
      for (const text of ['x'.repeat(1501), '    ', '']) assert.deepEqual(await send(text), { thrown: 'message_invalid' });
      assert.deepEqual(await send('vê exemplo.pt'), { thrown: 'content_links' });
      assert.deepEqual(await stored(), []);
      assert.equal((await send('y'.repeat(1500))).ok, true, '1500 characters pass');

      const cases = [
        ['this desktop among the targets', (list) => [...list, { owner: a.identity, device: a.device, key: list[0].key }]],
        ['none of the peer', (list) => list.filter((t) => t.owner !== RUI.identity)],
        ['a stranger', (list) => [...list, { owner: 777, device: 'mobile', key: list[0].key }]],
      ];
      for (const [what, hook] of cases) {
        relay.targets(hook);
        const before = sent('private_device_send').length;
        const result = await send('Olá ' + what);
        assert.deepEqual([result.ok, result.error], [false, 'key_invalid'], what);
        assert.equal(sent('private_device_send').length, before, what + ': nothing sent');
      }
      relay.targets(null);
      const rows = await stored();
      assert.equal(rows.filter((r) => r.value.status === 0).length, 3, 'the failed ones stay, to be re-sent');
      await refresh(a.page);
      await waitFor(async () => (await bubbles(a.page)).filter((m) => m.resend && m.status === 'Por enviar').length === 3, 'offered again');
    } finally {
      await a.close();
    }
  });

  test('targets_changed is retried once; a changed device key stops both ways; a 73-hour-old message expires', async () => {
    const { a, phoneB, send } = await setup();
    try {
      relay.failSend('targets_changed', 1);
      let before = sent('private_device_targets').length;
      assert.equal((await send('primeira')).ok, true);
      assert.equal(sent('private_device_targets').length - before, 2);

      relay.failSend('targets_changed', 2);
      before = sent('private_device_send').length;
      const twice = await send('segunda');
      assert.deepEqual([twice.ok, twice.error], [false, 'targets_changed']);
      assert.equal(sent('private_device_send').length - before, 2, 'exactly one retry');

      await phoneB.rekey();
      before = sent('private_device_send').length;
      const changed = await send('terceira');
      assert.deepEqual([changed.ok, changed.error], [false, 'key_changed']);
      assert.equal(sent('private_device_send').length, before);
      await phoneB.send(a.identity, 'com a chave nova');
      const polled = await a.page.evaluate(() => PrivateMessages.poll());
      assert.equal(polled.errors, 1);
      assert.equal(relay.inbox(a.identity, a.device).length, 1, 'not acknowledged');

      const old = await a.page.evaluate(async ([p, id]) => {
        const real = Date.now;
        Date.now = () => real() + 73 * 3600 * 1000;
        try {
          return await PrivateMessages.retry(p, id);
        } finally {
          Date.now = real;
        }
      }, [RUI.identity, twice.id]);
      assert.deepEqual([old.ok, old.error], [false, 'message_expired']);
    } finally {
      await a.close();
    }
  });

  test('bad rows are counted and kept; the good ones of the same poll are stored and acknowledged 100 at a time', async () => {
    const { a, phoneB, stored } = await setup();
    try {
      await phoneB.send(a.identity, 'a mim mesmo', { mode: 'self' });
      await phoneB.send(a.identity, 'id estranho', { mode: 'bad-id' });
      await phoneB.send(a.identity, 'chave curta', { mode: 'short-key' });
      for (let i = 0; i < 101; i++) await phoneB.send(a.identity, 'mensagem ' + i);
      const polled = await a.page.evaluate(() => PrivateMessages.poll());
      assert.equal(polled.errors, 3);
      assert.equal(polled.fresh, 101);
      assert.deepEqual(sent('private_device_ack').map((d) => d.ids.length), [100, 1]);
      assert.equal(relay.inbox(a.identity, a.device).length, 3, 'the bad rows stay');
      const rows = await stored();
      assert.equal(rows.length, 101);
      assert.ok(rows.every((r) => r.value.status === 2 && r.value.outgoing === false));
      assert.deepEqual((await vault(a, { op: 'list', key: 'pending-' })).json.rows, []);
    } finally {
      await a.close();
    }
  });
});

describe('the pane in other languages and sizes', () => {
  test('every language carries every pane text, with the source\'s edge blanks and check marks', async () => {
    const { page, close } = await openApp({ env });
    try {
      const report = await page.evaluate(() => {
        const texts = I18n.privateChat.flat();
        const out = {};
        for (const tag of I18n.tags.slice(1)) {
          const map = I18n.messages[tag];
          const missing = texts.filter((k) => typeof map[k] !== 'string' || !map[k].trim() || (tag !== 'en' && map[k] === k));
          // zh-Hans writes full-width colons, which carry their own space
          const blanks = tag === 'zh-Hans' ? [] : texts.filter((k) => map[k] !== undefined
            && (/^ /.test(k) !== /^ /.test(map[k]) || / $/.test(k) !== / $/.test(map[k])));
          const marks = texts.filter((k) => map[k] !== undefined && k.match(/^✓*/)[0] !== map[k].match(/^✓*/)[0]);
          if (missing.length || blanks.length || marks.length) out[tag] = { missing, blanks, marks };
        }
        return { out, size: texts.length };
      });
      assert.equal(report.size, 11);
      assert.deepEqual(report.out, {});
    } finally {
      await close();
    }
  });

  test('a German pane speaks German; at 1280 and 500 px in both themes its log and composer stay above the player', async () => {
    const folder = process.env.DIZUDOR_SCREENSHOTS;
    if (folder) fs.mkdirSync(folder, { recursive: true });
    const a = await desktop();
    const phoneB = relay.phone(RUI.identity, RUI.username);
    try {
      community.person(RUI).acceptRules();
      await phoneB.ready;
      befriend(a, { ...RUI });
      await a.page.evaluate(async () => { await api('settings', { language: 'de' }); await loadState(false); });
      await openConversation(a, RUI.identity);
      for (let i = 0; i < 8; i++) await phoneB.send(a.identity, `Nachricht ${i} von Rui über die Folge von gestern`);
      await a.page.evaluate(() => PrivateMessages.poll());
      const send = (text) => a.page.evaluate(([p, t]) => PrivateMessages.send(p, t), [RUI.identity, text]);
      assert.equal((await send('Danke, Rui')).ok, true);
      relay.failSend('targets_changed', 2);
      assert.equal((await send('Diese bleibt liegen')).ok, false);
      await refresh(a.page);
      await waitFor(async () => (await bubbles(a.page)).length === 10, 'ten messages drawn');

      const pane = await a.page.evaluate(() => {
        const q = (s) => [...document.querySelectorAll('.conversation-pane ' + s)].map((e) => e.textContent);
        return {
          back: q('.channel-head-text button')[0], line: q('.channel-line')[0], clear: q('.clear-history')[0],
          states: [...new Set(q('.message-status'))].sort(), resend: q('.resend'), reply: [...new Set(q('.reply'))],
          report: [...new Set(q('.report-private'))], send: q('.composer button[type="submit"]')[0],
          placeholder: document.querySelector('.conversation-pane .composer textarea').placeholder,
        };
      });
      assert.deepEqual(pane, {
        back: '‹ Kontakte', line: 'Verschlüsselte Unterhaltung · Verlauf auf diesem Gerät', clear: 'Lokalen Verlauf löschen',
        states: ['Nicht gesendet', '✓ Gesendet'], resend: ['Erneut senden'], reply: ['Antworten'],
        report: ['Nachricht melden'], send: 'Senden', placeholder: 'Textnachricht, ohne Links',
      });

      for (const [width, height] of [[1280, 800], [500, 800]]) {
        for (const scheme of ['dark', 'light']) {
          await a.page.setViewportSize({ width, height });
          await a.page.emulateMedia({ colorScheme: scheme });
          await a.page.$eval('.conversation-pane .chat-log', (log) => { log.scrollTop = log.scrollHeight; });
          const box = await a.page.evaluate(() => {
            const rect = (s) => document.querySelector(s).getBoundingClientRect();
            const content = rect('#content');
            const log = rect('.conversation-pane .chat-log');
            return {
              logShown: Math.min(log.bottom, content.bottom) - Math.max(log.top, content.top),
              composerBelow: rect('.conversation-pane .composer').bottom - Math.min(content.bottom, rect('.player').top),
              last: document.querySelector('.conversation-pane .chat-message:last-child').getBoundingClientRect().bottom <= log.bottom + 1,
            };
          });
          const where = `${width} px, ${scheme}`;
          assert.ok(box.logShown >= 100, `${where}: only ${box.logShown} px of the log in sight`);
          assert.ok(box.composerBelow <= 0, `${where}: the composer is ${box.composerBelow} px under the fold`);
          assert.ok(box.last, `${where}: the log shows its end`);
          if (folder) await a.page.screenshot({ path: path.join(folder, `private-${width}-${scheme}.png`) });
        }
      }
    } finally {
      await a.close();
    }
  });
});
