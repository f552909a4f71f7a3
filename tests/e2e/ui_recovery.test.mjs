// The phone recovery dialog, the account's library copy on the devices screen
// and what an exchange brings from the phone, in a real browser: end to end
// with the program, the fake service and phone (credentials under a throw-away
// Secret Service), and with faked replies where only the page is in question.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { closeBrowser, openApp } from './lib/browser.mjs';
import { call, sleep, tempDir } from './lib/program.mjs';
import { worldEnv } from './lib/world.mjs';
import { startKeyring } from './lib/keyring.mjs';
import { startWorld } from '../fakes/world.mjs';

const world = await startWorld();
const keyring = await startKeyring();
const env = { ...worldEnv(world), ...keyring.env };
after(async () => {
  await closeBrowser();
  await world.close();
  await keyring.close();
});

const shots = process.env.DIZUDOR_SHOTS;
async function shot(page, name) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

const show = (n) => ({ title: `Programa ${n}`, feed: `https://feeds.fake.test/copy-${n}.xml`, artwork: '', author: 'Rita' });
const copyOf = (shows) => ({
  schema: 1, subscriptions: shows, entries: [], order: 'oldest', downloadOrder: 'oldest', orders: {}, last: '', speed: 1,
});

// A data folder whose library follows these podcasts.
function folderWith(shows = []) {
  const dir = tempDir('dizudor-recovery-ui-');
  fs.writeFileSync(path.join(dir, 'library.json'), JSON.stringify({
    schema: 1, subscriptions: Object.fromEntries(shows.map((p) => [p.feed, p])), entries: {}, last: '',
    settings: { onboarded: true }, orders: {}, seen: {},
  }));
  return dir;
}

// The interface on a program paired with the phone's account; a lasting
// pairing unless temporary.
async function pairedApp({ temporary = false, shows = [], context } = {}) {
  world.reset();
  const opened = await openApp({ env, dataDir: folderWith(shows), context });
  const started = (await call(opened.app, 'POST', '/api/pair-start', { body: { temporary } })).json;
  world.phone.approve({ fingerprint: started.fingerprint });
  await opened.page.evaluate(() => refreshPairing());
  await opened.page.waitForFunction(() => pairing.status === 'paired');
  await settled(opened.page);
  return opened;
}

const settled = (page) => page.waitForFunction(() => !SyncLoop.busy(), null, { polling: 50 });

// Every request a route gets, as sent; the program still answers.
async function spy(page, route) {
  const seen = [];
  await page.route(`**/api/${route}`, (r) => {
    const data = r.request().postData();
    seen.push(data ? JSON.parse(data) : r.request().url());
    return r.continue();
  });
  return seen;
}

// Answers /api/recovery from reply(body), which gives a reply object, or
// { status: >= 400, body } for a failure.
async function fakeRecovery(page, reply) {
  const seen = [];
  await page.route('**/api/recovery', (r) => {
    const body = JSON.parse(r.request().postData());
    seen.push(body);
    const value = reply(body);
    if (value.status >= 400) return r.fulfill({ status: value.status, contentType: 'application/json', body: JSON.stringify(value.body) });
    return r.fulfill({ json: value });
  });
  return seen;
}

// The recovery dialog as the user sees it, or null when it is not open.
const recovery = (page) => page.evaluate(() => {
  const d = document.querySelector('dialog.recovery[open]');
  if (!d) return null;
  const text = (sel) => d.querySelector(sel)?.textContent ?? null;
  return {
    title: text('.dialog-title'),
    lead: text('.recovery-lead'),
    code: d.querySelector('.recovery-code textarea')?.value ?? null,
    codeLabel: text('.recovery-code .field-label'),
    readOnly: d.querySelector('.recovery-code textarea')?.readOnly ?? null,
    rows: d.querySelector('.recovery-code textarea')?.rows ?? null,
    step: text('.pair-step'),
    check: text('.recovery-check'),
    fingerprint: text('.recovery-fingerprint'),
    waiting: text('.recovery-body .pair-note'),
    done: text('.recovery-done'),
    warning: text('.recovery-body .pair-warning'),
    busy: text('.recovery-body .loading'),
    buttons: [...d.querySelectorAll('button')].map((b) => b.textContent),
  };
});

const confirmShown = (page) => page.evaluate(() => {
  const d = document.querySelector('dialog.confirm[open]');
  return d && { title: d.querySelector('.dialog-title').textContent, text: d.querySelector('.dialog-text').textContent };
});
const clickConfirm = (page, label) => page.locator('dialog.confirm[open] button', { hasText: label }).click();

async function openRecovery(page) {
  await page.evaluate(() => nav('sync'));
  await page.click('[data-pair="recover"]');
  await page.waitForSelector('dialog.recovery[open]');
}

const dot = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
const secret = 'ab'.repeat(32);
const waiting = { status: 'started', username: 'marta', code: secret, qr: dot };
const staged = (fingerprint) => ({ ...waiting, status: 'staged', fingerprint });
const fingerprint = '0123456789ABCDEF0123456789ABCDEF';

describe('phone recovery', () => {
  test('end to end: the code the phone reads, the fingerprint it shows, approval hands over the key, and closing then sends nothing', async () => {
    const { page, close, errors } = await pairedApp();
    try {
      const sent = await spy(page, 'recovery');
      await openRecovery(page);
      await page.waitForSelector('dialog.recovery .recovery-code');
      let seen = await recovery(page);
      assert.equal(seen.title, 'Recuperar telemóvel');
      assert.equal(seen.lead, 'Recuperar a conta e a biblioteca de @marta. O código expira em 10 minutos. Não partilhes o código.');
      assert.match(seen.code, /^RAZAZAV-I1:[0-9a-f]{64}$/);
      assert.deepEqual([seen.codeLabel, seen.readOnly, seen.rows], ['Código alternativo', true, 3]);
      assert.equal(seen.step, 'No Android: Sincronizar → Recuperar → Ler QR Code.');
      assert.equal(seen.waiting, 'A aguardar leitura do QR Code no Android.');
      assert.deepEqual(seen.buttons, ['Cancelar recuperação', 'Fechar']);
      assert.equal(await page.$eval('.recovery-qr img', (i) => [i.complete, i.naturalWidth].join()), 'true,300');
      await shot(page, 'recovery-waiting');

      const phone = world.phone.stageRecovery(seen.code);
      await page.waitForSelector('dialog.recovery .recovery-fingerprint', { timeout: 8000 });
      seen = await recovery(page);
      assert.equal(seen.check, 'Confirma que a impressão digital é igual no telemóvel:');
      assert.equal(seen.fingerprint, phone.fingerprint.match(/.{8}/g).join(' '));
      assert.deepEqual(seen.buttons, ['Autorizar recuperação', 'Cancelar recuperação', 'Fechar']);
      await shot(page, 'recovery-staged');

      // The question first; saying no sends nothing.
      const before = sent.length;
      await page.click('[data-recovery="approve"]');
      assert.deepEqual(await confirmShown(page), {
        title: 'Autorizar recuperação',
        text: 'Confirmas a mesma impressão digital e a substituição da identidade do telemóvel antigo? A biblioteca do computador mantém-se.',
      });
      await clickConfirm(page, 'Cancelar');
      assert.equal(sent.slice(before).some((b) => b.action === 'approve'), false);
      await page.click('[data-recovery="approve"]');
      await clickConfirm(page, 'Autorizar recuperação');
      await page.waitForSelector('dialog.recovery .recovery-done');
      assert.deepEqual(sent.filter((b) => b.action === 'approve'), [{ action: 'approve', fingerprint: phone.fingerprint }]);
      assert.ok(world.phone.openHandover(phone.secret).equals(world.phone.libraryKey), 'the phone opens the library key');
      seen = await recovery(page);
      assert.equal(seen.done, 'Autorizado. Continua a recuperação no telemóvel.');
      assert.deepEqual(seen.buttons, ['Fechar']);
      await shot(page, 'recovery-approved');

      // Polling has stopped, and closing now cancels nothing.
      const settledCount = sent.length;
      await sleep(3600);
      assert.equal(sent.length, settledCount);
      await page.click('[data-recovery="close"]');
      await page.locator('dialog.recovery').waitFor({ state: 'detached' });
      await sleep(300); // time for a wrongly sent cancel to arrive
      assert.equal(sent.length, settledCount);
      assert.deepEqual(sent.map((b) => b.action).filter((a, i, all) => a !== all[i - 1]), ['start', 'status', 'approve']);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('closing while staged sends "cancel"; an unchanged reply is not redrawn, a changed one is; "Cancelar recuperação" closes', async () => {
    let next = staged(fingerprint);
    const { page, close } = await openApp({
      env,
      before: async (p) => {
        await p.route('**/api/pair-status', (r) => r.fulfill({ json: { status: 'paired', username: 'marta', identity: 4821, device_id: 'x'.repeat(36), error: '' } }));
        await p.route('**/api/listening-sync', (r) => r.fulfill({ json: { status: 'paired', preferencesOK: true } }));
        await p.route('**/api/sync', (r) => r.fulfill({ json: { revision: 0, updated_at: '' } }));
      },
    });
    try {
      const sent = await fakeRecovery(page, (b) => (b.action === 'cancel' ? { status: 'cancelled' } : next));
      await page.waitForFunction(() => pairing.status === 'paired');
      await openRecovery(page);
      await page.waitForSelector('dialog.recovery .recovery-fingerprint');
      assert.equal((await recovery(page)).fingerprint, '01234567 89ABCDEF 01234567 89ABCDEF');
      // A mark on the drawn body survives a poll with the same answer.
      await page.evaluate(() => { document.querySelector('.recovery-fingerprint').dataset.mark = '1'; });
      const polls = sent.length;
      for (let i = 0; i < 80 && sent.length === polls; i++) await sleep(50);
      assert.equal(sent.at(-1).action, 'status');
      await sleep(200);
      assert.equal(await page.$eval('.recovery-fingerprint', (n) => n.dataset.mark), '1', 'not redrawn');
      next = staged('FFFFFFFF00000000');
      await page.waitForFunction(() => document.querySelector('.recovery-fingerprint')?.textContent === 'FFFFFFFF 00000000', null, { timeout: 5000 });

      await page.click('[data-recovery="close"]');
      for (let i = 0; i < 40 && sent.at(-1).action !== 'cancel'; i++) await sleep(50);
      assert.deepEqual(sent.at(-1), { action: 'cancel', fingerprint: '' });
      const after = sent.length;
      await sleep(3500);
      assert.equal(sent.length, after, 'no polling once closed');

      // Cancelled from inside: the dialog closes and the close sends nothing more.
      next = waiting;
      await page.click('[data-pair="recover"]');
      await page.waitForSelector('dialog.recovery .recovery-code');
      await page.click('[data-recovery="cancel"]');
      await page.waitForFunction(() => !document.querySelector('dialog.recovery'));
      await sleep(300);
      assert.deepEqual(sent.slice(after).map((b) => b.action), ['start', 'cancel']);
    } finally {
      await close();
    }
  });

  test('an error replaces the body and stops polling; "Tentar novamente" repeats the same request', async () => {
    const failures = { start: 1, approve: 1 };
    const { page, close } = await openApp({
      env,
      before: async (p) => {
        await p.route('**/api/pair-status', (r) => r.fulfill({ json: { status: 'paired', username: 'marta', identity: 4821, device_id: 'x'.repeat(36), error: '' } }));
        await p.route('**/api/listening-sync', (r) => r.fulfill({ json: { status: 'paired', preferencesOK: true } }));
        await p.route('**/api/sync', (r) => r.fulfill({ json: { revision: 0, updated_at: '' } }));
      },
    });
    try {
      const sent = await fakeRecovery(page, (b) => {
        if (failures[b.action]) {
          failures[b.action]--;
          return { status: 502, body: { error: b.action === 'start' ? 'Serviço de recuperação indisponível' : 'snapshot_conflict' } };
        }
        if (b.action === 'approve') return { status: 'approved', username: 'marta', fingerprint };
        return b.action === 'cancel' ? { status: 'cancelled' } : staged(fingerprint);
      });
      await page.waitForFunction(() => pairing.status === 'paired');
      await openRecovery(page);
      await page.waitForSelector('dialog.recovery .pair-warning');
      let seen = await recovery(page);
      assert.equal(seen.warning, 'Serviço de recuperação indisponível');
      assert.deepEqual(seen.buttons, ['Tentar novamente', 'Fechar']);
      await shot(page, 'recovery-error');
      await sleep(3500);
      assert.deepEqual(sent.map((b) => b.action), ['start'], 'no polling after an error');

      await page.click('[data-recovery="retry"]');
      await page.waitForSelector('dialog.recovery .recovery-fingerprint');
      assert.deepEqual(sent.map((b) => b.action), ['start', 'start']);

      // An approval that fails is repeated with the same fingerprint; pairing codes are put in the user's words.
      await page.click('[data-recovery="approve"]');
      await clickConfirm(page, 'Autorizar recuperação');
      await page.waitForSelector('dialog.recovery .pair-warning');
      assert.equal((await recovery(page)).warning, 'A cópia mudou entretanto. Tenta novamente.');
      await page.click('[data-recovery="retry"]');
      await page.waitForSelector('dialog.recovery .recovery-done');
      assert.deepEqual(sent.filter((b) => b.action === 'approve'), [{ action: 'approve', fingerprint }, { action: 'approve', fingerprint }]);
      seen = await recovery(page);
      assert.equal(seen.warning, null);
    } finally {
      await close();
    }
  });
});

// The library copy section under the devices card.
const copyBox = (page) => page.evaluate(() => {
  const box = document.querySelector('.copy-box');
  if (!box) return null;
  return {
    mark: box.dataset.copy,
    title: box.querySelector('.copy-title')?.textContent ?? null,
    state: box.querySelector('.copy-state')?.textContent ?? null,
    warning: box.querySelector('.pair-warning')?.textContent ?? null,
    buttons: [...box.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]),
  };
});
const copyAt = (page, mark) => page.waitForFunction((m) => document.querySelector('.copy-box')?.dataset.copy === m, mark, { timeout: 10000 });

describe('the account\'s library copy', () => {
  test('inspect shown; publish and replace each after a question; a copy changed elsewhere gives the conflict text and the new revision', async () => {
    const mine = show(1);
    const { page, app, close, errors } = await pairedApp({ shows: [mine] });
    try {
      const syncs = await spy(page, 'sync');
      await page.evaluate(() => nav('sync'));
      await copyAt(page, '0');
      assert.deepEqual(await copyBox(page), {
        mark: '0', title: 'Cópia da biblioteca na conta', state: 'Ainda não existe cópia na conta.', warning: null,
        buttons: [['Publicar esta biblioteca', false], ['Substituir pela cópia da conta', true]],
      });
      await shot(page, 'copy-none');

      // Publishing: the question says what changes and what does not; "Cancelar" sends nothing.
      await page.click('[data-copy-action="send"]');
      assert.deepEqual(await confirmShown(page), {
        title: 'Publicar esta biblioteca',
        text: 'Publicar a biblioteca deste computador na conta? A cópia da conta passa a ter as subscrições, os favoritos, as ordenações e o progresso deste computador. Nada muda neste computador.',
      });
      await clickConfirm(page, 'Cancelar');
      assert.deepEqual(syncs.map((b) => b.direction), ['inspect']);
      await page.click('[data-copy-action="send"]');
      await clickConfirm(page, 'Publicar esta biblioteca');
      await copyAt(page, '1');
      assert.equal(await page.textContent('#toast'), 'Biblioteca publicada na conta.');
      assert.deepEqual(syncs.slice(1), [{ direction: 'send', revision: 0 }, { direction: 'inspect', revision: 0 }]);
      const published = world.phone.readLibrary();
      assert.deepEqual(published.snapshot.subscriptions.map((p) => p.feed), [mine.feed]);
      const at = new Date(published.updated_at).toLocaleString('pt-PT');
      assert.equal((await copyBox(page)).state, `Revisão 1 · ${at}`);
      await shot(page, 'copy-published');

      // The phone publishes meanwhile: the revision on screen is stale, each way.
      for (const [direction, seen] of [['receive', 1], ['send', 2]]) {
        world.phone.publishLibrary(copyOf([show(2), show(3)]));
        await page.click(`[data-copy-action="${direction}"]`);
        await clickConfirm(page, direction === 'send' ? 'Publicar esta biblioteca' : 'Substituir pela cópia da conta');
        await copyAt(page, String(seen + 1));
        await page.waitForFunction(() => document.querySelector('.copy-box .pair-warning'));
        const box = await copyBox(page);
        assert.equal(box.warning, 'A cópia mudou entretanto. Tenta novamente.', direction);
        assert.match(box.state, new RegExp(`^Revisão ${seen + 1} · `));
        assert.deepEqual(syncs.slice(-2), [{ direction, revision: seen }, { direction: 'inspect', revision: 0 }]);
        if (direction === 'receive') await shot(page, 'copy-conflict');
      }
      assert.equal(world.phone.readLibrary().device, 'phone', 'nothing overwritten');
      assert.deepEqual(Object.keys((await call(app, 'GET', '/api/state')).json.state.subscriptions), [mine.feed], 'nothing applied');

      // Replacing, at the revision now shown.
      const exchanges = await spy(page, 'listening-sync');
      await page.click('[data-copy-action="receive"]');
      assert.deepEqual(await confirmShown(page), {
        title: 'Substituir pela cópia da conta',
        text: 'Substituir a biblioteca deste computador pela cópia da conta? As subscrições, os favoritos, as ordenações e o progresso passam a ser os da cópia. Os ficheiros de áudio, os extras locais e as definições mantêm-se.',
      });
      await clickConfirm(page, 'Substituir pela cópia da conta');
      await page.waitForFunction(() => Object.keys(state.subscriptions).length === 2);
      assert.equal(await page.textContent('#toast'), 'Biblioteca substituída pela cópia da conta.');
      assert.ok(syncs.some((b) => b.direction === 'receive' && b.revision === 3));
      assert.equal((await copyBox(page)).warning, null);
      await page.waitForFunction((n) => n.length > 0, exchanges);
      assert.ok(exchanges.length >= 1, 'an exchange follows, to read the rows again');
      assert.deepEqual(Object.keys((await call(app, 'GET', '/api/state')).json.state.subscriptions).sort(), [show(2).feed, show(3).feed]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a failed look offers "Tentar novamente"; a temporary pairing has no copy section', async () => {
    const { page, close } = await pairedApp({ temporary: true });
    try {
      await page.evaluate(() => nav('sync'));
      await page.waitForSelector('.pair-card[data-status="paired"]');
      assert.equal(await copyBox(page), null);
      assert.equal(await page.locator('[data-pair="recover"]').count(), 0);
    } finally {
      await close();
    }

    let fail = true;
    const faked = await openApp({
      env,
      before: async (p) => {
        await p.route('**/api/pair-status', (r) => r.fulfill({ json: { status: 'paired', username: 'marta', identity: 4821, device_id: 'x'.repeat(36), error: '' } }));
        await p.route('**/api/listening-sync', (r) => r.fulfill({ json: { status: 'paired', preferencesOK: true } }));
        await p.route('**/api/sync', (r) => (fail
          ? r.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ error: 'Erro de ligação ao serviço' }) })
          : r.fulfill({ json: { revision: 7, updated_at: 'ontem' } })));
      },
    });
    try {
      await faked.page.waitForFunction(() => pairing.status === 'paired');
      await faked.page.evaluate(() => nav('sync'));
      await copyAt(faked.page, 'failed');
      assert.deepEqual(await copyBox(faked.page), {
        mark: 'failed', title: 'Cópia da biblioteca na conta', state: null, warning: 'Erro de ligação ao serviço',
        buttons: [['Tentar novamente', false]],
      });
      // Redraws of the screen do not ask again by themselves.
      await faked.page.evaluate(() => { render(); render(); });
      await sleep(200);
      assert.equal((await copyBox(faked.page)).mark, 'failed');
      fail = false;
      await faked.page.click('[data-copy-action="retry"]');
      await copyAt(faked.page, '7');
      // A time the service gives in another form is shown as it came.
      assert.equal((await copyBox(faked.page)).state, 'Revisão 7 · ontem');
    } finally {
      await faked.close();
    }
  });
});

describe('what an exchange brings from the phone', () => {
  test('a subscription from the phone shows in the subscriptions view and is refreshed quietly; a setting from the phone redraws; suggestions follow new interests', async () => {
    const { page, close, errors } = await pairedApp({ temporary: true });
    try {
      const refreshes = await spy(page, 'refresh');
      await page.evaluate(() => nav('subs'));
      await page.waitForFunction(() => document.querySelector('.empty-title')?.textContent === 'A tua coleção começa aqui');
      const podcast = show(5);
      world.phone.subscribe(podcast);
      await page.evaluate(() => listeningSync());
      await page.waitForFunction((t) => document.getElementById('content').textContent.includes(t), podcast.title, { timeout: 5000 });
      for (let i = 0; i < 60 && !refreshes.length; i++) await sleep(50);
      assert.equal(refreshes.length, 1, 'the new subscription is refreshed once');
      assert.notEqual(await page.textContent('#toast'), 'A atualizar subscrições…', 'quietly');

      // Settings: the open panel shows the phone's order without being touched.
      await page.evaluate(() => nav('settings'));
      await page.click('button[data-panel="episodes"]');
      const shownOrder = () => page.evaluate(() => [...document.querySelectorAll('.field')]
        .find((f) => f.textContent.startsWith('Ordenação predefinida'))?.querySelector('select').value);
      assert.equal(await shownOrder(), 'oldest');
      await settled(page);
      world.phone.setPreference('order', 'newest');
      await page.evaluate(() => listeningSync());
      await page.waitForFunction(() => state.settings.order === 'newest');
      assert.equal(await shownOrder(), 'newest');

      // Interests from the phone on the home view: suggestions already in hand are forgotten and asked for again.
      const searches = await spy(page, 'search*');
      const askedSince = (n, label) => searches.slice(n).some((u) => decodeURIComponent(u).endsWith('q=' + label));
      await page.evaluate(() => nav('home'));
      await page.evaluate(() => saveSettings({ ...state.settings, interests: ['Música'] }));
      for (let i = 0; i < 60 && !askedSince(0, 'Música'); i++) await sleep(50);
      assert.ok(askedSince(0, 'Música'));
      await settled(page);
      await page.waitForFunction(() => hasKey(recommendations, 'Música') || hasKey(recommendErrors, 'Música'));
      const before = searches.length;
      world.phone.setPreference('interests', ['music', 'tech']);
      await page.evaluate(() => listeningSync());
      await page.waitForFunction(() => JSON.stringify(state.settings.interests) === '["Música","Tecnologia"]');
      for (let i = 0; i < 60 && !(askedSince(before, 'Música') && askedSince(before, 'Tecnologia')); i++) await sleep(50);
      assert.ok(askedSince(before, 'Música'), JSON.stringify(searches.slice(before)));
      assert.ok(askedSince(before, 'Tecnologia'), JSON.stringify(searches.slice(before)));
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('"Repor definições da conta" sends the reset, then an exchange', async () => {
    const { page, close } = await pairedApp({ temporary: true });
    try {
      const order = [];
      for (const route of ['settings', 'listening-sync']) {
        await page.route(`**/api/${route}`, (r) => { order.push([route, JSON.parse(r.request().postData() || 'null')]); return r.continue(); });
      }
      await page.evaluate(() => { nav('settings'); });
      await page.click('button[data-panel="sync"]');
      await settled(page);
      await page.locator('button', { hasText: 'Repor definições da conta' }).click();
      for (let i = 0; i < 60 && !order.some(([r]) => r === 'listening-sync'); i++) await sleep(50);
      assert.deepEqual(order.slice(0, 2), [['settings', { resetOverrides: true }], ['listening-sync', { active: '' }]]);
    } finally {
      await close();
    }
  });
});

describe('translations', () => {
  test('every language carries the library copy texts, with the source\'s edge blanks; German on the screen', async () => {
    const { page, close } = await pairedApp({ shows: [show(1)] });
    try {
      const report = await page.evaluate(() => {
        const texts = I18n.copy.flat();
        const out = {};
        for (const tag of I18n.tags.slice(1)) {
          const map = I18n.messages[tag];
          const missing = texts.filter((k) => typeof map[k] !== 'string' || !map[k].trim());
          const blanks = texts.filter((k) => map[k] !== undefined && / $/.test(k) !== / $/.test(map[k]));
          if (missing.length || blanks.length) out[tag] = { missing, blanks };
        }
        return { out, size: texts.length };
      });
      assert.equal(report.size, 11);
      assert.deepEqual(report.out, {});

      await page.evaluate(async () => { await api('settings', { language: 'de' }); await loadState(false); nav('sync'); });
      await copyAt(page, '0');
      const box = await copyBox(page);
      assert.equal(box.title, 'Kopie der Mediathek im Konto');
      assert.deepEqual(box.buttons.map(([t]) => t), ['Diese Mediathek veröffentlichen', 'Durch die Kopie des Kontos ersetzen']);
      // The recovery dialog's own texts are in English in every other language.
      await page.click('[data-pair="recover"]');
      await page.waitForSelector('dialog.recovery .recovery-code');
      const seen = await recovery(page);
      assert.equal(seen.title, 'Recover phone');
      assert.equal(seen.waiting, 'Waiting for the QR Code to be scanned on Android.');
      assert.equal(seen.buttons[0], 'Cancel recovery');
      await page.click('[data-recovery="close"]');
    } finally {
      await close();
    }
  });
});
