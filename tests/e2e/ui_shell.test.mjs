// The interface shell in a real browser: the API client's error texts, the
// theme, the side bar at each width, the shared helpers and start-up failure.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, fake, openApp, stateReply } from './lib/browser.mjs';
import { sleep } from './lib/program.mjs';

after(closeBrowser);

describe('api and handle', () => {
  test('failed replies become the texts the user sees', async () => {
    const { page, close } = await openApp();
    try {
      const cases = [
        { route: 'probe-400', status: 400, body: JSON.stringify({ error: 'podcast inválido' }), type: 'application/json', want: 'podcast inválido' },
        { route: 'probe-502', status: 502, body: 'Bad Gateway\n', type: 'text/plain', want: 'Erro de ligação' },
        { route: 'probe-500', status: 500, body: '{}', type: 'application/json', want: 'HTTP 500' },
        { route: 'probe-404', status: 404, body: '{"error":""}', type: 'application/json', want: 'HTTP 404' },
      ];
      for (const c of cases) {
        await page.route(`**/api/${c.route}`, (r) => r.fulfill({ status: c.status, contentType: c.type, body: c.body }));
        const message = await page.evaluate((name) => api(name).then(() => 'resolved', (e) => e.message), c.route);
        assert.equal(message, c.want, c.route);
        // handle shows the same text in the message area
        await page.evaluate((name) => handle(() => api(name))(), c.route);
        assert.equal(await page.textContent('#toast'), c.want, `${c.route} toast`);
      }
      // an action that throws without a message
      await page.evaluate(() => handle(() => { throw new Error(''); })());
      assert.equal(await page.textContent('#toast'), 'Ocorreu um erro');
    } finally {
      await close();
    }
  });

  test('a body is sent as a JSON POST, and a query as a GET of the name', async () => {
    const { page, close } = await openApp();
    try {
      const seen = [];
      await page.route('**/api/echo**', (r) => {
        const q = r.request();
        seen.push({ method: q.method(), url: q.url(), type: q.headers()['content-type'], body: q.postData() });
        return r.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"n":7}' });
      });
      const replies = await page.evaluate(async () => [await api('echo', { key: 'a', on: true }), await api('echo?q=x%20y')]);
      assert.deepEqual(replies, [{ ok: true, n: 7 }, { ok: true, n: 7 }]);
      assert.equal(seen[0].method, 'POST');
      assert.equal(seen[0].type, 'application/json');
      assert.deepEqual(JSON.parse(seen[0].body), { key: 'a', on: true });
      assert.equal(seen[1].method, 'GET');
      assert.match(seen[1].url, /\/api\/echo\?q=x%20y$/);
      // the real server accepts the client's POST (gate: Origin and cookie)
      assert.deepEqual(await page.evaluate(() => api('order', { feed: 'https://feeds.test/a.xml', order: 'newest' })), { ok: true });
    } finally {
      await close();
    }
  });

  test('a new message replaces the old one and the area empties after 4.4 s', async () => {
    const { page, close } = await openApp();
    try {
      await page.evaluate(() => { toast('um'); setTimeout(() => toast('dois'), 2000); });
      await sleep(4000);
      assert.equal(await page.textContent('#toast'), 'dois');
      assert.ok(await page.$eval('#toast', (t) => t.classList.contains('show')), 'second text restarted the time');
      await sleep(3000);
      assert.ok(!(await page.$eval('#toast', (t) => t.classList.contains('show'))));
    } finally {
      await close();
    }
  });

  test('with the server gone the 3 s refresh stays silent until an action reports', async () => {
    const { app, page, close } = await openApp();
    try {
      app.child.kill('SIGKILL');
      await app.exited;
      await sleep(3500);
      assert.equal(await page.textContent('#toast'), '');
      assert.equal(await page.textContent('#crumb'), 'Início');
      await page.click('[data-nav="explore"]');
      assert.equal(await page.textContent('#crumb'), 'Explorar');
      await page.evaluate(() => handle(() => api('state'))());
      assert.notEqual(await page.textContent('#toast'), '');
    } finally {
      await close();
    }
  });
});

describe('theme', () => {
  test('"system" follows the computer without a reload; a chosen theme does not', async () => {
    const { page, close } = await openApp({ context: { colorScheme: 'dark' } });
    try {
      // the system's change reaches the page as an event, a moment later
      const theme = async (want) => {
        await page.waitForFunction((t) => document.documentElement.dataset.theme === t, want, { timeout: 2000 }).catch(() => {});
        return page.evaluate(() => document.documentElement.dataset.theme);
      };
      const bg = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim());
      assert.equal(await theme('dark'), 'dark');
      assert.equal(await bg(), '#0c1524');
      await page.emulateMedia({ colorScheme: 'light' });
      assert.equal(await theme('light'), 'light');
      assert.equal(await bg(), '#e7eef7');
      await page.emulateMedia({ colorScheme: 'dark' });
      assert.equal(await theme('dark'), 'dark');

      await fake(page, 'state', { body: stateReply({ theme: 'light' }, '7.7.7') });
      await page.evaluate(() => loadState(false));
      assert.equal(await theme('light'), 'light');
      assert.equal(await page.textContent('#version'), '7.7.7');
      await page.emulateMedia({ colorScheme: 'light' });
      await page.emulateMedia({ colorScheme: 'dark' });
      assert.equal(await theme('dark'), 'light', 'a chosen theme ignores the system');
    } finally {
      await close();
    }
  });
});

describe('layout', () => {
  test('side bar at each width; below 570 px only the menu button shows it', async () => {
    const { page, close } = await openApp();
    try {
      const width = () => page.$eval('#sidebar', (s) => Math.round(s.getBoundingClientRect().width));
      const shown = () => page.$eval('#sidebar', (s) => {
        const r = s.getBoundingClientRect();
        return getComputedStyle(s).visibility === 'visible' && r.right > 0 && r.left < innerWidth;
      });
      const row = () => page.$eval('#player', (p) => Math.round(p.getBoundingClientRect().height));

      assert.equal(await width(), 230);
      assert.equal(await row(), 104);
      await page.setViewportSize({ width: 800, height: 700 });
      assert.equal(await width(), 82);
      assert.ok(!(await page.isVisible('#mobile-nav')));
      await page.setViewportSize({ width: 500, height: 700 });
      assert.equal(await row(), 125);
      assert.ok(!(await shown()), 'hidden at 500 px');
      await page.click('#mobile-nav');
      await page.waitForTimeout(300);
      assert.ok(await shown(), 'the menu button opens it');
      assert.equal(await page.getAttribute('#mobile-nav', 'aria-expanded'), 'true');
      await page.click('#nav [data-nav="favorites"]');
      await page.waitForTimeout(300);
      assert.ok(!(await shown()), 'choosing a view closes it');
      assert.equal(await page.textContent('#crumb'), 'Favoritos');
      assert.ok(await page.$eval('#nav [data-nav="favorites"]', (b) => b.classList.contains('active')));
      assert.ok(!(await page.$eval('#nav [data-nav="home"]', (b) => b.classList.contains('active'))));
      // the page itself never scrolls
      assert.ok(await page.evaluate(() => document.documentElement.scrollHeight <= innerHeight));
    } finally {
      await close();
    }
  });

  test('every view has its breadcrumb title, and the settings button is marked active', async () => {
    const { page, close } = await openApp();
    try {
      const titles = { home: 'Início', explore: 'Explorar', subs: 'Subscrições', library: 'Biblioteca', favorites: 'Favoritos',
        community: 'Comunidade', settings: 'Definições', sync: 'Dispositivos', results: 'Resultados' };
      for (const [name, title] of Object.entries(titles)) {
        await page.evaluate((v) => nav(v), name);
        assert.equal(await page.textContent('#crumb'), title, name);
      }
      await page.click('#settings-button');
      assert.ok(await page.$eval('#settings-button', (b) => b.classList.contains('active')));
      assert.equal(await page.$$eval('#nav [data-nav]', (bs) => bs.map((b) => b.dataset.nav).join()), 'home,explore,subs,library,favorites,community');
      assert.equal(await page.$$eval('#nav svg', (s) => s.length), 6);
    } finally {
      await close();
    }
  });
});

describe('helpers', () => {
  test('times, dates, addresses, escaping and the digest', async () => {
    const { page, close } = await openApp();
    try {
      const got = await page.evaluate(async () => ({
        times: [0, 4.9, 245, 3599, 3600, 3723, -5, NaN, Infinity, '61'].map(formatTime),
        noDate: [0, NaN, 'x'].map(dateText),
        date: dateText(Date.UTC(2024, 2, 5, 12)),
        urls: ['http://a.test/x.png', 'https://a.test/x y.png', 'javascript:alert(1)', '', null].map(safeURL),
        art: [art({ image: 'http://a.test/i.png' }), art({ image: 'https://a.test/i.png' }), art(null)],
        esc: esc(`<a href="x">'&'</a>`),
        el: el('b', 'x', '<i>hi</i>').innerHTML,
        hash: await hash('abc'),
      }));
      assert.deepEqual(got.times, ['0:00', '0:04', '4:05', '59:59', '1:00:00', '1:02:03', '0:00', '0:00', '0:00', '1:01']);
      assert.deepEqual(got.noDate, ['Sem data', 'Sem data', 'Sem data']);
      assert.match(got.date, /^5 .*mar.* 2024$/i);
      assert.deepEqual(got.urls, ['', 'https://a.test/x%20y.png', '', '', '']);
      assert.deepEqual(got.art, ['/logo.png', '/api/artwork?url=https%3A%2F%2Fa.test%2Fi.png', '/logo.png']);
      assert.equal(got.esc, '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
      assert.equal(got.el, '&lt;i&gt;hi&lt;/i&gt;');
      assert.equal(got.hash, 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
    } finally {
      await close();
    }
  });

  test('artwork that fails to load falls back to the logo once', async () => {
    const { page, close } = await openApp();
    try {
      let asked = 0;
      await page.route('**/api/artwork?**', (r) => { asked++; return r.fulfill({ status: 404, body: '' }); });
      const src = await page.evaluate(() => new Promise((resolve) => {
        const image = img(art({ artwork: 'https://art.test/cover.jpg' }), 'card-art');
        image.loading = 'eager';
        image.addEventListener('load', () => resolve(new URL(image.src).pathname));
        document.body.append(image);
      }));
      assert.equal(src, '/logo.png');
      assert.equal(asked, 1);
    } finally {
      await close();
    }
  });

  test('confirmAction resolves with the choice and leaves no dialog behind', async () => {
    const { page, close } = await openApp();
    try {
      for (const [choice, want] of [['Confirmar', true], ['Cancelar', false]]) {
        const answer = page.evaluate(() => confirmAction('Retirar?', 'Retirar episódio'));
        await page.waitForSelector('dialog.confirm[open]');
        assert.equal(await page.textContent('dialog.confirm .dialog-title'), 'Retirar episódio');
        await page.click(`dialog.confirm button:text-is("${choice}")`);
        assert.equal(await answer, want);
        assert.equal(await page.$$eval('dialog.confirm', (d) => d.length), 0);
      }
    } finally {
      await close();
    }
  });
});

describe('start-up', () => {
  test('a failing first state load shows the failure block with its message', async () => {
    const { page, close } = await openApp({
      wait: false,
      before: (p) => fake(p, 'state', { status: 400, body: { error: 'biblioteca ilegível' } }),
    });
    try {
      await page.waitForSelector('#content .empty');
      assert.equal(await page.textContent('#content .empty-title'), 'Não foi possível abrir a biblioteca');
      assert.equal(await page.textContent('#content .empty-text'), 'biblioteca ilegível');
      assert.equal(await page.textContent('#content .empty button'), 'Tentar novamente');
      assert.equal(await page.$$eval('#content > *', (n) => n.length), 1);
    } finally {
      await close();
    }
  });

  test('the page loads with no script errors and its assets pass the content policy', async () => {
    const violations = [];
    const { page, errors, close } = await openApp({
      before: (p) => p.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) violations.push(m.text()); }),
    });
    try {
      await sleep(500);
      assert.deepEqual(errors.map(String), []);
      assert.deepEqual(violations, []);
      assert.equal(await page.textContent('#player-title'), 'Nenhum episódio');
      assert.ok(await page.isDisabled('#play'));
      assert.equal(await page.$$eval('#speed option', (o) => o.map((x) => x.textContent).join(' ')), '.5× .75× 1× 1.25× 1.5× 1.75× 2× 2.5× 3×');
    } finally {
      await close();
    }
  });
});
