// The player's keyboard shortcuts, the list of them behind "?", and the system
// media keys, on real WAV episodes.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser } from './lib/browser.mjs';
import { audioState, listeningApp, play, recordReports, waitFor } from './lib/listening.mjs';

after(closeBrowser);

const episodes = ['a', 'b', 'c'].map((name) => ({ name, seconds: 120 }));

// Loads episode 2 of 3 paused, its length known, 40 s in, the focus on nothing.
async function ready(page) {
  await play(page, 1, { start: false });
  await page.waitForFunction(() => pendingSeek === null && media().duration > 0);
  await page.evaluate(() => {
    media().currentTime = 40;
    document.activeElement.blur();
  });
}

const title = (page) => page.evaluate(() => current && current.episode.title);

describe('keyboard shortcuts', () => {
  test('each key acts on the player; Space pausing reports at once', async () => {
    const { page, close, errors } = await listeningApp({ episodes });
    try {
      await ready(page);
      const reports = await recordReports(page);
      const settings = [];
      await page.route('**/api/settings', (route) => {
        if (route.request().method() === 'POST') settings.push(JSON.parse(route.request().postData()));
        return route.continue();
      });
      // [key, what must follow]
      const cases = [
        ['Space', async () => page.waitForFunction(() => !media().paused)],
        ['Space', async () => {
          await page.waitForFunction(() => media().paused);
          await waitFor(() => reports.some((r) => r.body.active === false));
        }],
        ['ArrowRight', async () => assert.ok(Math.abs((await audioState(page)).time - 70) < 0.5)],
        ['ArrowLeft', async () => assert.ok(Math.abs((await audioState(page)).time - 60) < 0.5)],
        ['+', async () => {
          await page.waitForFunction(() => state.settings.speed === 1.25);
          assert.equal((await audioState(page)).rate, 1.25);
          assert.equal(await page.inputValue('#speed'), '1.25');
        }],
        ['-', async () => page.waitForFunction(() => state.settings.speed === 1 && media().playbackRate === 1)],
        ['Shift+ArrowRight', async () => page.waitForFunction(() => current.episode.title === 'Episódio 3')],
        ['Shift+ArrowLeft', async () => page.waitForFunction(() => current.episode.title === 'Episódio 2')],
        ['/', async () => {
          assert.equal(await page.evaluate(() => document.activeElement.id), 'search-input');
          assert.equal(await page.inputValue('#search-input'), '', 'the key itself is not typed');
        }],
      ];
      for (const [key, check] of cases) {
        await page.keyboard.press(key);
        await check();
        await page.evaluate(() => document.activeElement.blur());
      }
      // the speed is stored as the speed list stores it: the account's setting
      assert.deepEqual(settings, [{ speed: 1.25 }, { speed: 1 }]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('text fields, focused controls and dialogs keep their keys', async () => {
    const { page, close } = await listeningApp({ episodes });
    try {
      await ready(page);
      const still = async (what) => {
        const s = await audioState(page);
        assert.equal(s.paused, true, what);
        assert.equal(s.rate, 1, what);
        assert.equal(await title(page), 'Episódio 2', what);
        return s.time;
      };
      await page.focus('#search-input');
      for (const key of ['Space', 'ArrowRight', 'Shift+ArrowRight', '+', '-', '?', '/']) await page.keyboard.press(key);
      assert.equal(await page.inputValue('#search-input'), ' +-?/');
      assert.equal(await still('search field'), 40);
      assert.equal(await page.locator('#shortcuts-dialog').count(), 0);

      // [control, key, position after]: the control's own meaning, not the shortcut's
      const cases = [
        ['#seek', 'ArrowRight', 45],
        ['#seek', 'PageDown', 15],
        ['#back10', 'Space', 5],
        ['#volume', 'ArrowLeft', 5],
        ['#volume', 'Shift+ArrowLeft', 5],
      ];
      for (const [selector, key, position] of cases) {
        await page.focus(selector);
        await page.keyboard.press(key);
        assert.ok(Math.abs((await still(`${key} on ${selector}`)) - position) < 0.3, `${key} on ${selector}`);
      }
      assert.equal(await page.inputValue('#volume'), '0.9', 'the volume slider moved twice');

      // a dialog of the listening tools is open: no shortcut reaches the player
      await page.evaluate(() => PlayerV1.queueDialog());
      await page.evaluate(() => document.activeElement.blur());
      for (const key of ['Space', 'ArrowRight', '+', 'Shift+ArrowRight']) await page.keyboard.press(key);
      assert.ok(Math.abs((await still('behind a dialog')) - 5) < 0.3);
    } finally {
      await close();
    }
  });

  test('"?" lists the keys in a dialog that closes on Escape and hands the focus back', async () => {
    const { page, close } = await listeningApp({ episodes });
    try {
      await ready(page);
      await page.focus('#next');
      await page.keyboard.press('?');
      const dialog = page.getByRole('dialog', { name: 'Atalhos de teclado' });
      await dialog.waitFor();
      assert.equal(await page.evaluate(() => $('shortcuts-dialog').matches(':modal')), true);
      assert.equal(await dialog.locator('h2').textContent(), 'Atalhos de teclado');
      const rows = await page.$$eval('#shortcuts-dialog dt', (list) => list.map((dt) => dt.textContent + ' = ' + dt.nextElementSibling.textContent));
      assert.deepEqual(rows, [
        'Espaço = Reproduzir ou pausar',
        '← = Retroceder 10 segundos',
        '→ = Avançar 30 segundos',
        'Shift + ← = Episódio anterior',
        'Shift + → = Episódio seguinte',
        '+ = Aumentar a velocidade',
        '− = Diminuir a velocidade',
        '/ = Ir para a pesquisa',
        '? = Mostrar os atalhos de teclado',
      ]);
      assert.equal(await page.evaluate(() => !!document.activeElement.closest('#shortcuts-dialog')), true);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !$('shortcuts-dialog'));
      assert.equal(await page.evaluate(() => document.activeElement.id), 'next');
      assert.equal(await title(page), 'Episódio 2');

      // in another language, the key names too
      await page.evaluate(async () => { await api('settings', { language: 'de' }); await loadState(true); });
      await page.keyboard.press('?');
      await page.getByRole('dialog', { name: 'Tastenkürzel' }).waitFor();
      assert.equal(await page.textContent('#shortcuts-dialog dt'), 'Leertaste');
    } finally {
      await close();
    }
  });
});

describe('system media keys', () => {
  test('every action is handled and the position state follows the player', async () => {
    const { page, close } = await listeningApp({
      episodes,
      before: (p) => p.addInitScript(() => {
        window.session = { handlers: {}, states: [] };
        const proto = MediaSession.prototype;
        const set = proto.setActionHandler;
        proto.setActionHandler = function (name, fn) {
          window.session.handlers[name] = fn;
          return set.call(this, name, fn);
        };
        const position = proto.setPositionState;
        proto.setPositionState = function (s) {
          window.session.states.push(s ? { ...s } : null);
          return position.call(this, s);
        };
      }),
    });
    try {
      const names = await page.evaluate(() => Object.keys(session.handlers).sort());
      assert.deepEqual(names, ['nexttrack', 'pause', 'play', 'previoustrack', 'seekbackward', 'seekforward', 'seekto']);
      await ready(page);
      const reports = await recordReports(page);
      const act = (name, details = {}) => page.evaluate(({ name, details }) => session.handlers[name]({ action: name, ...details }),
        { name, details });
      const lastState = () => page.evaluate(() => session.states.at(-1));

      await act('play');
      await page.waitForFunction(() => !media().paused && navigator.mediaSession.playbackState === 'playing');
      await act('pause');
      await page.waitForFunction(() => media().paused && navigator.mediaSession.playbackState === 'paused');
      await waitFor(() => reports.some((r) => r.body.active === false));
      const at = (await audioState(page)).time;
      await act('seekforward');
      assert.ok(Math.abs((await audioState(page)).time - (at + 30)) < 0.3);
      await act('seekbackward');
      assert.ok(Math.abs((await audioState(page)).time - (at + 20)) < 0.3);

      const before = reports.length;
      await act('seekto', { seekTime: 95.5 });
      assert.equal((await audioState(page)).time, 95.5);
      await waitFor(() => reports.length > before);
      assert.equal(reports.at(-1).body.position, 95.5);
      await page.waitForFunction(() => session.states.at(-1) && session.states.at(-1).position === 95.5);
      assert.deepEqual(await lastState(), { duration: 120, playbackRate: 1, position: 95.5 });
      // a fast seek while scrubbing sends nothing yet; before the start it stops at 0
      await act('seekto', { seekTime: -5, fastSeek: true });
      assert.equal((await audioState(page)).time, 0);
      assert.equal(reports.length, before + 1);

      await page.selectOption('#speed', '2');
      await page.waitForFunction(() => session.states.at(-1) && session.states.at(-1).playbackRate === 2);

      await act('nexttrack');
      await page.waitForFunction(() => current.episode.title === 'Episódio 3');
      await act('previoustrack');
      await page.waitForFunction(() => current.episode.title === 'Episódio 2');
      await page.evaluate(() => unloadPlayer());
      await page.waitForFunction(() => session.states.at(-1) === null && navigator.mediaSession.playbackState === 'none');
    } finally {
      await close();
    }
  });
});
