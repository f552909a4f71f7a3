// The desktop window in a real browser: the narrow side menu and the keyboard,
// the page's landmarks, the seek slider read out and moved by keys, the
// favourite buttons' pressed state, reduced motion and the platform's own words.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openApp } from './lib/browser.mjs';
import { listeningApp, play } from './lib/listening.mjs';

after(closeBrowser);

const inSidebar = (page) => page.evaluate(() => document.getElementById('sidebar').contains(document.activeElement));
const isOpen = (page) => page.evaluate(() => document.getElementById('shell').classList.contains('nav-open'));

describe('side menu in a narrow window', () => {
  test('it takes the focus, and Escape or a click beside it closes it and gives the focus back', async () => {
    const { page, close, errors } = await openApp({ context: { viewport: { width: 500, height: 800 } } });
    try {
      for (const how of ['Escape', 'outside', 'button']) {
        await page.click('#mobile-nav');
        assert.equal(await isOpen(page), true, how);
        assert.equal(await page.getAttribute('#mobile-nav', 'aria-expanded'), 'true');
        await page.waitForFunction(() => document.getElementById('sidebar').contains(document.activeElement));
        if (how === 'Escape') await page.keyboard.press('Escape');
        else if (how === 'outside') await page.mouse.click(450, 500);
        else await page.evaluate(() => toggleSidebar());
        assert.equal(await isOpen(page), false, how);
        assert.equal(await page.getAttribute('#mobile-nav', 'aria-expanded'), 'false', how);
        if (how !== 'outside') assert.equal(await page.evaluate(() => document.activeElement.id), 'mobile-nav', how);
        assert.equal(await inSidebar(page), false, how);
      }
      // a click inside the open menu keeps it open
      await page.click('#mobile-nav');
      await page.click('#sidebar .brand');
      assert.equal(await isOpen(page), true);
      // Escape with the menu closed does nothing to the focus
      await page.keyboard.press('Escape');
      await page.focus('#search-input');
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'search-input');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('landmarks, motion and platform words', () => {
  test('one main region holding the content and one banner, on every view', async () => {
    const { page, close } = await openApp();
    try {
      for (const view of ['home', 'subs', 'library', 'settings']) {
        await page.evaluate((v) => nav(v), view);
        assert.equal(await page.getByRole('main').count(), 1, view);
        assert.equal(await page.getByRole('banner').count(), 1, view);
        assert.equal(await page.evaluate(() => document.getElementById('content').closest('main, [role="main"]') !== null), true, view);
        assert.equal(await page.getByRole('banner').evaluate((b) => b.contains(document.getElementById('global-search'))), true, view);
      }
    } finally {
      await close();
    }
  });

  test('reduced motion stills the side menu and the toast', async () => {
    const { page, close } = await openApp({ context: { reducedMotion: 'reduce', viewport: { width: 500, height: 800 } } });
    try {
      const longest = () => page.evaluate(() => ['sidebar', 'toast'].map((id) => {
        const s = getComputedStyle(document.getElementById(id));
        return Math.max(...s.transitionDuration.split(',').map(parseFloat), ...s.animationDuration.split(',').map(parseFloat));
      }));
      for (const d of await longest()) assert.ok(d <= 0.01, `duration ${d}s`);
      await page.emulateMedia({ reducedMotion: 'no-preference' });
      assert.ok((await longest())[0] >= 0.1, 'without the preference the menu still slides');
    } finally {
      await close();
    }
  });

  test('the platform is named as it is, and one podcast is singular', async () => {
    const cases = [
      { name: 'Linux', platform: 'Linux x86_64', data: 'Linux' },
      { name: 'macOS', platform: 'MacIntel', data: 'macOS' },
      { name: 'macOS', platform: 'MacIntel', data: null },
      { name: 'Windows', platform: 'Win32', data: 'Windows' },
    ];
    for (const c of cases) {
      const before = (page) => page.addInitScript(({ platform, data }) => {
        Object.defineProperty(Navigator.prototype, 'platform', { get: () => platform, configurable: true });
        Object.defineProperty(Navigator.prototype, 'userAgentData', { get: () => (data ? { platform: data } : undefined), configurable: true });
      }, c);
      const { page, close } = await openApp({ before });
      try {
        const texts = await page.evaluate(() => [aboutPanel().textContent, episodesPanel().textContent]);
        assert.match(texts[0], new RegExp(`Dizudor Izedirav para ${c.name} • versão 1\\.`), c.platform);
        assert.ok(texts[1].includes(`A política de rede ${c.name} é a do sistema.`), c.platform);
        if (c.name !== 'Windows') assert.ok(!texts.join().includes('Windows'), c.platform);
        await page.evaluate(() => I18n.set('en'));
        assert.ok((await page.evaluate(() => aboutPanel().textContent)).includes(`Dizudor Izedirav for ${c.name} • version`), c.platform);
      } finally {
        await close();
      }
    }
    const { page, close } = await openApp();
    try {
      const counted = async (n, tag = 'pt-PT') => page.evaluate(({ n, tag }) => {
        I18n.set(tag);
        state.subscriptions = Object.fromEntries(Array.from({ length: n }, (_, i) =>
          [`p${i}`, { title: `Podcast ${i}`, feed: `https://feeds.fake.test/${i}.xml` }]));
        nav('subs');
        return document.querySelector('#content .page-sub').textContent;
      }, { n, tag });
      assert.equal(await counted(1), '1 podcast guardado.');
      assert.equal(await counted(2), '2 podcasts guardados.');
      assert.equal(await counted(0), '0 podcasts guardados.');
      assert.equal(await counted(1, 'en'), '1 saved podcast.');
      assert.equal(await counted(1, 'de'), await page.evaluate(() => I18n.messages.de['1 podcast guardado.']));
      // every language has its own singular
      const missing = await page.evaluate(() => I18n.tags.slice(1).filter((t) => !I18n.messages[t]['1 podcast guardado.']));
      assert.deepEqual(missing, []);
    } finally {
      await close();
    }
  });
});

describe('player controls for the keyboard and screen readers', () => {
  test('the seek slider reads its time and moves 5 s by arrows and 30 s by pages; favourites are pressed', async () => {
    const { page, close, errors } = await listeningApp({ episodes: [{ name: 'a', seconds: 240 }] });
    try {
      await play(page, 0, { start: false });
      await page.waitForFunction(() => document.getElementById('audio').duration > 0);
      await page.evaluate(() => { document.getElementById('audio').currentTime = 77; updatePlayer(); });
      await page.waitForFunction(() => document.getElementById('seek').getAttribute('aria-valuetext') === '1:17 de 4:00');
      assert.equal(await page.getAttribute('#seek', 'step'), '0.1', 'the mouse keeps its fine steps');
      const steps = [['ArrowRight', 82], ['ArrowUp', 87], ['ArrowLeft', 82], ['ArrowDown', 77], ['PageUp', 107], ['PageDown', 77],
        ['PageDown', 47], ['PageDown', 17], ['PageDown', 0]];
      await page.focus('#seek');
      for (const [key, want] of steps) {
        await page.keyboard.press(key);
        const at = await page.evaluate(() => document.getElementById('audio').currentTime);
        assert.ok(Math.abs(at - want) < 0.05, `${key}: ${at} instead of ${want}`);
      }
      await page.keyboard.press('End');
      assert.ok(await page.evaluate(() => document.getElementById('audio').currentTime) > 239, 'End still goes to the end');
      // right to left, the arrows follow the slider's own direction
      await page.evaluate(() => { document.documentElement.dir = 'rtl'; document.getElementById('audio').currentTime = 100; });
      for (const [key, want] of [['ArrowRight', 95], ['ArrowLeft', 100], ['PageUp', 130]]) {
        await page.keyboard.press(key);
        const at = await page.evaluate(() => document.getElementById('audio').currentTime);
        assert.ok(Math.abs(at - want) < 0.05, `rtl ${key}: ${at} instead of ${want}`);
      }
      await page.evaluate(() => { document.documentElement.dir = 'ltr'; });

      assert.equal(await page.getAttribute('#p-fav', 'aria-pressed'), 'false');
      await page.click('#p-fav');
      await page.waitForFunction(() => document.getElementById('p-fav').getAttribute('aria-pressed') === 'true');
      await page.click('#expand');
      await page.waitForSelector('#full-fav');
      assert.equal(await page.getAttribute('#full-fav', 'aria-pressed'), 'true');
      await page.waitForFunction(() => document.getElementById('full-seek').getAttribute('aria-valuetext')?.endsWith(' de 4:00'));
      await page.click('#full-fav');
      await page.waitForFunction(() => document.getElementById('full-fav').getAttribute('aria-pressed') === 'false');
      assert.equal(await page.getAttribute('#p-fav', 'aria-pressed'), 'false');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
