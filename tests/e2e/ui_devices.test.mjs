// The devices screen, the side-bar card and the top button in a real browser:
// pairing end to end with the fake service and phone, the five states and the
// error texts, the status and exchange timers on a driven clock, and what an
// exchange does to a paused player.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { closeBrowser, openApp } from './lib/browser.mjs';
import { call, sleep } from './lib/program.mjs';
import { worldEnv } from './lib/world.mjs';
import { startKeyring } from './lib/keyring.mjs';
import { audioState, audioURL, listeningApp, play } from './lib/listening.mjs';
import { startWorld } from '../fakes/world.mjs';
import { readDesktopKey } from '../fakes/phone.mjs';

const world = await startWorld();
const keyring = await startKeyring();
const env = { ...worldEnv(world), ...keyring.env };
after(async () => {
  await closeBrowser();
  await world.close();
  await keyring.close();
});

const revoked = 'A autorização já não está ativa. Desliga e volta a emparelhar.';
const syncFailed = 'A sincronização será retomada quando a ligação estiver disponível.';

// The side-bar card and the top button as the user sees them.
const chrome = (page) => page.evaluate(() => ({
  top: document.querySelector('#top-pair .top-pair-text').textContent,
  tip: document.getElementById('top-pair').title,
  on: document.getElementById('top-pair').classList.contains('on'),
  headline: document.getElementById('pair-headline').textContent,
  line: document.getElementById('pair-line').textContent,
  action: document.getElementById('pair-card-button').textContent,
}));

// The devices screen's card: its eyebrow, title, warning and every other line.
const card = (page) => page.evaluate(() => {
  const c = document.querySelector('.pair-card');
  if (!c) return null;
  const text = (sel) => c.querySelector(sel)?.textContent ?? null;
  return {
    status: c.dataset.status,
    eyebrow: text('.eyebrow'),
    title: text('.pair-title'),
    warning: text('.pair-warning'),
    sync: text('.pair-sync'),
    code: text('.pair-code'),
    fingerprint: text('.pair-fingerprint strong'),
    expiry: text('.pair-expiry'),
    id: text('.pair-id code'),
    badge: text('.pair-badge'),
    buttons: [...c.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]),
  };
});

// No exchange on its way.
const settled = (page) => page.waitForFunction(() => !SyncLoop.busy(), null, { polling: 50 });

const waitStatus = (page, status, timeout = 10000) =>
  page.waitForFunction((s) => document.querySelector('.pair-card')?.dataset.status === s, status, { timeout });

// The dialog of the trust question or of a confirmation, while open.
const dialog = (page) => page.evaluate(() => {
  const d = document.querySelector('dialog.confirm[open]');
  return d && {
    title: d.querySelector('.dialog-title').textContent,
    text: d.querySelector('.dialog-text').textContent,
    buttons: [...d.querySelectorAll('button')].map((b) => b.textContent),
  };
});

const clickIn = (page, label) => page.locator('dialog.confirm[open] button', { hasText: label }).click();

// Answers a route from a value the test changes as it goes; null holds the request.
async function answer(page, route, get) {
  const seen = [];
  await page.route(`**/api/${route}`, (r) => {
    seen.push(r.request().postData() ? JSON.parse(r.request().postData()) : null);
    const value = get();
    if (value === null) return;
    if (value.status >= 400) return r.fulfill({ status: value.status, contentType: 'application/json', body: JSON.stringify(value.body) });
    return r.fulfill({ json: value });
  });
  return seen;
}

const pairedStatus = (more = {}) => ({
  status: 'paired', username: 'marta', identity: 4821, device_id: '6f1c2a9e-3b4d-4e5f-9a7b-1c2d3e4f5a6b', error: '', temporary: false, ...more,
});
const quiet = {
  status: 'paired', username: 'marta', changed: false, catalogChanged: false, catalogOK: true, pending: 0, more: false,
  downloadsOK: true, progressMore: false, preferencesChanged: false, preferencesPending: false, preferencesOK: true,
};
// One pixel, enough for a pending screen drawn from a faked status.
const dot = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

describe('pairing with the phone', () => {
  test('"Gerar QR Code", the trust question, the code on show, the phone\'s approval and "✓ Emparelhado"', async () => {
    world.reset();
    const { page, close, errors } = await openApp({ env });
    try {
      const starts = [];
      await page.route('**/api/pair-start', (r) => { starts.push(JSON.parse(r.request().postData())); return r.continue(); });
      await page.waitForFunction(() => pairing.status === 'unpaired');
      assert.deepEqual(await chrome(page), {
        top: 'Ligar dispositivo', tip: 'Gerir emparelhamento', on: false, headline: 'Leva a tua biblioteca contigo.',
        line: 'Emparelha o Android por QR Code.', action: 'Ligar telemóvel ›',
      });
      await page.click('#top-pair');
      assert.equal(await page.textContent('#crumb'), 'Dispositivos');
      let shown = await card(page);
      assert.equal(shown.eyebrow, 'NÃO EMPARELHADO');
      assert.equal(shown.title, 'Liga o teu telemóvel');
      assert.deepEqual(shown.buttons, [['Gerar QR Code', false]]);

      // Cancelling the question sends nothing.
      await page.click('[data-pair="start"]');
      assert.deepEqual(await dialog(page), {
        title: 'Confiar neste dispositivo?',
        text: 'Num dispositivo de confiança não precisas de voltar a ler o QR Code. Numa sessão temporária, a autorização não é guardada. A biblioteca e os ficheiros locais não são apagados.',
        buttons: ['Cancelar', 'Apenas nesta sessão', 'Confiar neste dispositivo'],
      });
      await clickIn(page, 'Cancelar');
      assert.equal(await dialog(page), null);
      await page.locator('dialog.confirm').waitFor({ state: 'detached' });
      assert.deepEqual(starts, []);

      await page.click('[data-pair="start"]');
      await clickIn(page, 'Confiar neste dispositivo');
      await waitStatus(page, 'pending');
      assert.deepEqual(starts, [{ temporary: false }]);
      const registered = world.pairing.requests({ op: 'start' })[0].body;
      shown = await card(page);
      assert.equal(shown.eyebrow, 'A AGUARDAR CONFIRMAÇÃO');
      assert.equal(shown.code, registered.code.match(/.{5}/g).join(' '));
      assert.equal(shown.fingerprint, readDesktopKey(registered.public_key).fingerprint);
      assert.match(shown.expiry, /^Expira em 4:5\d\. Confirma no telemóvel\.$/);
      assert.deepEqual(shown.buttons, [['Cancelar', false]]);
      assert.equal(await page.$eval('.pair-qr img', (i) => [i.complete, i.naturalWidth, i.alt].join()), 'true,280,QR Code de emparelhamento');
      assert.deepEqual(await chrome(page), {
        top: 'A confirmar…', tip: 'Gerir emparelhamento', on: false, headline: 'A aguardar confirmação',
        line: 'Confirma o pedido no telemóvel.', action: 'Ver emparelhamento ›',
      });

      // The phone checks the fingerprint the screen shows; the 3 s poll sees the approval.
      const approval = world.phone.approve({ fingerprint: shown.fingerprint });
      await waitStatus(page, 'paired', 8000);
      assert.equal(await page.textContent('#toast'), 'Computador associado a @marta');
      await page.waitForFunction(() => /^Última sincronização: \d/.test(document.querySelector('.pair-sync')?.textContent));
      assert.ok(world.pairing.requests({ op: 'desktop', action: 'progress_exchange' }).length >= 1, 'a first exchange at once');
      shown = await card(page);
      assert.equal(shown.eyebrow, 'EMPARELHADO');
      assert.equal(shown.title, '@marta');
      assert.equal(shown.id, approval.device_id.slice(-8));
      assert.equal(shown.badge, null);
      assert.equal(shown.warning, null);
      assert.deepEqual(shown.buttons, [['Recuperar telemóvel', false], ['Desligar computador', false]]);
      assert.deepEqual(await chrome(page), {
        top: '✓ Emparelhado', tip: 'Gerir dispositivos · @marta', on: true, headline: 'Ligado a @marta',
        line: 'Reprodução sincronizada automaticamente.', action: 'Gerir dispositivos ›',
      });
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('"Apenas nesta sessão" is temporary; buttons wait for the request; cancelling and disconnecting', async () => {
    world.reset();
    const { page, close } = await openApp({ env });
    try {
      const starts = [];
      let release;
      let held = new Promise((r) => { release = r; });
      await page.route('**/api/pair-start', async (r) => {
        starts.push(JSON.parse(r.request().postData()));
        await held;
        return r.continue();
      });
      const ends = [];
      await page.route('**/api/pair-disconnect', (r) => { ends.push(r.request().method()); return r.continue(); });
      await page.waitForFunction(() => pairing.status === 'unpaired');
      await page.click('#pair-card-button');
      await page.click('[data-pair="start"]');
      await clickIn(page, 'Apenas nesta sessão');
      await page.waitForFunction(() => document.querySelector('[data-pair="start"]')?.disabled);
      assert.deepEqual((await card(page)).buttons, [['A comunicar…', true]]);
      release();
      await waitStatus(page, 'pending');
      assert.deepEqual(starts, [{ temporary: true }]);

      // Cancel on a pending pairing ends it here; the service is not asked.
      await page.click('[data-pair="cancel"]');
      await waitStatus(page, 'unpaired');
      assert.deepEqual(ends, ['POST']);
      assert.equal(world.pairing.requests({ op: 'desktop', action: 'disconnect' }).length, 0);

      held = Promise.resolve();
      await page.click('[data-pair="start"]');
      await clickIn(page, 'Apenas nesta sessão');
      await waitStatus(page, 'pending');
      world.phone.approve({ fingerprint: (await card(page)).fingerprint });
      await waitStatus(page, 'paired', 8000);
      assert.deepEqual(starts, [{ temporary: true }, { temporary: true }]);
      let shown = await card(page);
      assert.equal(shown.badge, 'Sessão temporária');
      assert.deepEqual(shown.buttons, [['Desligar computador', false]], 'no recovery for a temporary pairing');

      // Disconnecting asks first; saying no changes nothing.
      await page.click('[data-pair="disconnect"]');
      assert.deepEqual(await dialog(page), {
        title: 'Desligar computador', text: 'Revogar este computador? A biblioteca local é mantida.', buttons: ['Cancelar', 'Confirmar'],
      });
      await clickIn(page, 'Cancelar');
      assert.equal((await card(page)).status, 'paired');
      assert.deepEqual(ends, ['POST']);
      await page.click('[data-pair="disconnect"]');
      await clickIn(page, 'Confirmar');
      await waitStatus(page, 'unpaired');
      assert.deepEqual(ends, ['POST', 'POST']);
      assert.equal(world.pairing.requests({ op: 'desktop', action: 'disconnect' }).length, 1);
      shown = await card(page);
      assert.deepEqual(shown.buttons, [['Gerar QR Code', false]]);
      assert.equal((await chrome(page)).action, 'Ligar telemóvel ›');
      assert.equal((await chrome(page)).top, 'Ligar dispositivo');
    } finally {
      await close();
    }
  });
});

describe('states and errors', () => {
  test('the card and the top button follow the five states, a revoked pairing and a failed exchange', async () => {
    let status = null;
    let summary = quiet;
    let held;
    const { page, close } = await openApp({
      wait: false,
      before: async (p) => {
        await p.route('**/api/pair-status', (r) => {
          if (status === null) { held = r; return; }
          return r.fulfill({ json: status });
        });
        await answer(p, 'listening-sync', () => summary);
      },
    });
    try {
      await page.waitForFunction(() => typeof renderEpoch === 'number' && renderEpoch > 0);
      await page.evaluate(() => nav('sync'));
      assert.equal(await page.textContent('.page-sub'), 'A verificar a associação existente.');
      assert.equal(await page.textContent('.loading'), 'A verificar…');
      const cases = [
        ['checking', null, ['Dispositivos', 'Gerir emparelhamento', false, 'Leva a tua biblioteca contigo.', 'Emparelha o Android por QR Code.', 'Ligar telemóvel ›']],
        ['unpaired', { status: 'unpaired', error: '' }, ['Ligar dispositivo', 'Gerir emparelhamento', false, 'Leva a tua biblioteca contigo.', 'Emparelha o Android por QR Code.', 'Ligar telemóvel ›']],
        ['pending', { status: 'pending', code: 'ABCDEF0123456789ABCD', fingerprint: '1A2B3C', seconds: 75, qr: dot },
          ['A confirmar…', 'Gerir emparelhamento', false, 'A aguardar confirmação', 'Confirma o pedido no telemóvel.', 'Ver emparelhamento ›']],
        ['paired', pairedStatus(), ['✓ Emparelhado', 'Gerir dispositivos · @marta', true, 'Ligado a @marta', 'Reprodução sincronizada automaticamente.', 'Gerir dispositivos ›']],
        ['revoked', pairedStatus({ error: revoked }), ['Ligação inativa', 'Gerir dispositivos · @marta', false, 'Ligado a @marta', 'Autorização revogada ou expirada.', 'Gerir dispositivos ›']],
      ];
      for (const [name, next, want] of cases) {
        if (next) {
          status = next;
          if (held) { await held.fulfill({ json: next }); held = null; } else await page.evaluate(() => refreshPairing());
          await waitStatus(page, next.status);
        }
        const c = await chrome(page);
        assert.deepEqual([c.top, c.tip, c.on, c.headline, c.line, c.action], want, name);
      }
      // The revoked pairing's own words stand on the screen.
      assert.equal((await card(page)).warning, revoked);
      // A code in groups of five and the seconds as a clock.
      status = cases[2][1];
      await page.evaluate(() => refreshPairing());
      assert.equal((await card(page)).code, 'ABCDE F0123 45678 9ABCD');
      assert.equal((await card(page)).expiry, 'Expira em 1:15. Confirma no telemóvel.');

      status = pairedStatus();
      await page.evaluate(() => refreshPairing());
      summary = { status: 502, body: { error: 'serviço em baixo' } };
      await page.evaluate(() => listeningSync());
      assert.equal((await chrome(page)).line, 'Sincronização em espera.');
      assert.equal((await card(page)).sync, syncFailed);
      summary = { ...quiet, preferencesOK: false };
      await page.evaluate(() => listeningSync());
      assert.equal((await chrome(page)).line, 'Reprodução sincronizada automaticamente.');
      assert.match((await card(page)).sync, /^Última sincronização: \d/);
      assert.equal((await card(page)).warning, 'Definições em espera — verifica a versão do serviço.');
      summary = quiet;
      await page.evaluate(() => listeningSync());
      assert.equal((await card(page)).warning, null);
    } finally {
      await close();
    }
  });

  test('a failed first check offers a retry; pairing errors are shown in the user\'s words', async () => {
    let status = { status: 502, body: { error: 'Não foi possível contactar o serviço.' } };
    let start = null;
    const { page, close } = await openApp({
      before: async (p) => {
        await answer(p, 'pair-status', () => status);
        await answer(p, 'pair-start', () => start);
      },
    });
    try {
      await page.evaluate(() => nav('sync'));
      await page.waitForSelector('.empty-title');
      assert.deepEqual(await page.$$eval('.empty-title, .empty-text, .empty button', (n) => n.map((x) => x.textContent)),
        ['Não foi possível verificar', 'Não foi possível contactar o serviço.', 'Tentar novamente']);
      status = { status: 'unpaired', error: 'Não foi possível abrir a credencial local.' };
      await page.click('.empty button');
      await waitStatus(page, 'unpaired');
      assert.equal((await card(page)).warning, 'Não foi possível abrir a credencial local.');

      const cases = [
        ['snapshot_conflict', 'A cópia mudou entretanto. Tenta novamente.'],
        ['session_expired', 'A ligação foi revogada. Volta a emparelhar.'],
        ['community_banned', 'A conta está impedida de usar a comunidade.'],
        ['Este computador já está associado. Desliga-o primeiro.', 'Este computador já está associado. Desliga-o primeiro.'],
      ];
      for (const [code, want] of cases) {
        start = { status: 502, body: { error: code } };
        await page.click('[data-pair="start"]');
        await clickIn(page, 'Confiar neste dispositivo');
        await page.waitForFunction((w) => document.querySelector('.pair-warning')?.textContent === w, want);
        assert.deepEqual((await card(page)).buttons, [['Gerar QR Code', false]], code);
      }
      // A later good answer clears the error.
      start = { status: 'pending', code: 'ABCDEF0123456789ABCD', fingerprint: '1A2B3C', seconds: 300, qr: dot };
      await page.click('[data-pair="start"]');
      await clickIn(page, 'Apenas nesta sessão');
      await waitStatus(page, 'pending');
      assert.equal((await card(page)).warning, null);
    } finally {
      await close();
    }
  });
});

describe('timers and the exchange loop', () => {
  test('status every 3 s while pending and every 30 s otherwise; an exchange every 15 s while paired; follow-ups after 1.5 s', async () => {
    let status = { status: 'pending', code: 'ABCDEF0123456789ABCD', fingerprint: '1A2B3C', seconds: 300, qr: dot };
    let summaries = [];
    let statuses;
    let syncs;
    const { page, close } = await openApp({
      before: async (p) => {
        await p.clock.install();
        statuses = await answer(p, 'pair-status', () => status);
        syncs = await answer(p, 'listening-sync', () => summaries.shift() ?? quiet);
      },
    });
    // Small steps with a breath between them let each reply land before the next timer.
    const advance = async (ms) => {
      for (let t = 0; t < ms; t += 250) {
        await page.clock.runFor(Math.min(250, ms - t));
        await sleep(15);
      }
    };
    try {
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      await advance(1000);
      let before = statuses.length;
      await advance(30000);
      assert.equal(statuses.length - before, 10, 'every 3 s while pending, nothing from the 30 s timer');
      assert.equal(syncs.length, 0, 'no exchange unless paired');
      // The countdown moves between the answers.
      const left = await page.evaluate(() => { nav('sync'); return document.getElementById('pair-expiry').textContent; });
      await advance(2000);
      assert.notEqual(await page.textContent('#pair-expiry'), left);

      status = pairedStatus();
      await page.evaluate(() => refreshPairing());
      await settled(page);
      assert.equal(await page.evaluate(() => pairing.status), 'paired');
      assert.equal(syncs.length, 1, 'the first exchange follows the pairing at once');
      before = statuses.length;
      await advance(60000);
      assert.equal(statuses.length - before, 2, 'every 30 s once paired');
      assert.equal(syncs.length, 5, 'every 15 s');
      assert.deepEqual(syncs.at(-1), { active: '' });

      // Each reason to ask again brings one more exchange 1.5 s later, and only one.
      const nextTick = async () => {
        const n = syncs.length;
        for (let i = 0; i < 70 && syncs.length === n; i++) await advance(250);
        assert.equal(syncs.length, n + 1);
      };
      for (const reason of [{ more: true }, { pending: 3 }, { preferencesPending: true }]) {
        await nextTick();
        summaries = [{ ...quiet, ...reason }];
        await page.evaluate(() => listeningSync());
        // the follow-up is timed from the reply: let it land before the clock moves
        await settled(page);
        const n = syncs.length;
        await advance(1250);
        await settled(page);
        assert.equal(syncs.length, n, JSON.stringify(reason));
        await advance(500);
        await settled(page);
        assert.equal(syncs.length, n + 1, JSON.stringify(reason));
        await advance(3000);
        await settled(page);
        assert.equal(syncs.length, n + 1, JSON.stringify(reason));
      }

      // "unpaired" from the exchange puts the card back and the loop stops.
      summaries = [{ status: 'unpaired' }];
      status = { status: 'unpaired', error: '' };
      await page.evaluate(() => listeningSync());
      assert.equal((await chrome(page)).action, 'Ligar telemóvel ›');
      assert.equal((await card(page)).status, 'unpaired');
      const n = syncs.length;
      await advance(45000);
      assert.equal(syncs.length, n);
    } finally {
      await close();
    }
  });
});

describe('an exchange and the player', () => {
  const keyOf = (name) => createHash('sha256').update(audioURL(name)).digest('hex');

  test('the playing key goes out, a pause asks at once; a remote position moves the paused player, a remote end unloads it', async () => {
    const { page, app, world: own, close } = await listeningApp({ episodes: [{ name: 'a', seconds: 60 }, { name: 'b', seconds: 60 }] });
    try {
      const syncs = [];
      await page.route('**/api/listening-sync', (r) => { syncs.push(JSON.parse(r.request().postData())); return r.continue(); });
      const started = (await call(app, 'POST', '/api/pair-start', { body: { temporary: true } })).json;
      own.phone.approve({ fingerprint: started.fingerprint });
      await page.evaluate(() => refreshPairing());
      await page.waitForFunction(() => pairing.status === 'paired');

      await play(page, 0);
      await page.waitForFunction(() => document.getElementById('audio').currentTime > 1, null, { timeout: 15000 });
      await page.evaluate(() => listeningSync());
      assert.deepEqual(syncs.at(-1), { active: keyOf('a') });
      const before = syncs.length;
      await page.click('#play');
      await page.waitForFunction(() => document.getElementById('audio').paused);
      for (let i = 0; i < 100 && syncs.length === before; i++) await sleep(50);
      assert.deepEqual(syncs.slice(before), [{ active: '' }], 'the pause asks for an exchange, as paused');
      await settled(page);

      const entry = (await call(app, 'GET', '/api/state')).json.state.entries[keyOf('a')];
      const podcast = { title: entry.podcast.title, feed: entry.podcast.feed, artwork: '', author: '' };
      own.phone.listen({ podcast, episode: entry.episode, position: 42, duration: 60 });
      await page.evaluate(() => listeningSync());
      const moved = await audioState(page);
      assert.ok(Math.abs(moved.time - 42) < 0.05, `the player is at ${moved.time}`);
      assert.equal(moved.paused, true);
      assert.equal(await page.textContent('#elapsed'), '0:42');

      own.phone.listen({ podcast, episode: entry.episode, position: 0, duration: 60, completed: true });
      await page.evaluate(() => listeningSync());
      assert.equal(await page.textContent('#player-title'), 'Nenhum episódio');
      assert.equal((await audioState(page)).src, null);
      assert.equal(await page.evaluate(() => queue.length), 0);
    } finally {
      await close();
    }
  });
});

describe('translations', () => {
  test('every language carries every devices text, with the source\'s edge blanks; German on the screen', async () => {
    const { page, close } = await openApp({
      before: async (p) => { await answer(p, 'pair-status', () => ({ status: 'unpaired', error: '' })); },
    });
    try {
      const report = await page.evaluate(() => {
        const texts = I18n.devices.flat();
        const out = {};
        for (const tag of I18n.tags.slice(1)) {
          const map = I18n.messages[tag];
          const missing = texts.filter((k) => typeof map[k] !== 'string' || !map[k].trim() || (tag !== 'en' && map[k] === k));
          // zh-Hans writes full-width colons, which carry their own space
          const blanks = tag === 'zh-Hans' ? [] : texts.filter((k) => map[k] !== undefined
            && (/^ /.test(k) !== /^ /.test(map[k]) || / $/.test(k) !== / $/.test(map[k])));
          if (missing.length || blanks.length) out[tag] = { missing, blanks };
        }
        return { out, size: texts.length };
      });
      assert.equal(report.size, 53);
      assert.deepEqual(report.out, {});

      await page.evaluate(async () => { await api('settings', { language: 'de' }); await loadState(false); nav('sync'); });
      await waitStatus(page, 'unpaired');
      assert.equal(await page.textContent('#crumb'), 'Geräte');
      assert.deepEqual((await card(page)).buttons, [['QR-Code erzeugen', false]]);
      assert.equal((await chrome(page)).top, 'Gerät verbinden');
    } finally {
      await close();
    }
  });
});
