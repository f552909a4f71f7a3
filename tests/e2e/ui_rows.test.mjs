// Episode rows and the podcast page in a real browser against the program and
// the fake world: texts stay texts, each button acts on its own row, pictures
// are made near the screen and loaded through the program, and the page says
// how many episodes were left out for audio on plain http.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { closeBrowser, openApp } from './lib/browser.mjs';
import { libraryOf, libraryPodcast } from './lib/library.mjs';
import { worldEnv } from './lib/world.mjs';
import { startWorld } from '../fakes/world.mjs';
import { feedRoute, rss } from '../fakes/podcasts.mjs';

after(closeBrowser);

const feedHost = 'feeds.fake.test';
const day = (n) => new Date(Date.UTC(2025, 0, 1 + n)).toUTCString();
// An episode whose audio is at https://audio.fake.test or, plain, at http://.
const item = (n, title, plain = false) =>
  ({ title, guid: `g${n}`, pubDate: day(n), duration: '600', url: `${plain ? 'http' : 'https'}://audio.fake.test/${n}.mp3` });

async function worldApp({ routes = [], dataDir, context } = {}) {
  const world = await startWorld();
  world.podcasts.setRoutes(routes);
  const opened = await openApp({ env: worldEnv(world), dataDir, context });
  return { ...opened, world, close: async () => { await opened.close(); await world.close(); } };
}

const openPodcast = async (page, feed) => {
  await page.evaluate((f) => openFeed({ feed: f, title: 'x' }), feed);
  await page.waitForSelector('#content .feed-head');
};

describe('episode rows', () => {
  test('titles with markup stay text, and each button acts on its own row', async () => {
    const titles = ['<img src=x onerror="window.injected=1">', 'Aspas "duplas" & \'simples\'', '<b>negrito</b></li><li>fora'];
    const xml = rss({ title: '<i>Podcast</i> & companhia', items: titles.map((t, n) => item(n, t)) });
    const { page, errors, close } = await worldApp({ routes: [feedRoute(feedHost, '/marcas.xml', xml)] });
    try {
      await openPodcast(page, `https://${feedHost}/marcas.xml`);
      assert.deepEqual(await page.$$eval('#content .row .row-title', (n) => n.map((x) => x.textContent)), titles);
      assert.deepEqual(await page.$$eval('#content .row .row-podcast', (n) => n.map((x) => x.textContent)),
        titles.map(() => '<i>Podcast</i> & companhia'));
      assert.deepEqual(await page.$$eval('#content .row-open', (n) => n.map((x) => x.getAttribute('aria-label'))),
        titles.map((t) => 'Abrir leitor: ' + t));
      assert.equal(await page.$$eval('#content .rows > li', (n) => n.length), 3);
      assert.equal(await page.$$eval('#content .rows img:not(.row-img), #content .rows b', (n) => n.length), 0);
      assert.equal(await page.evaluate(() => window.injected), undefined);

      // the second row opens its own episode in the full player, paused
      await page.click('#content .row >> nth=1 >> .row-open');
      await page.waitForSelector('#modal[open] .full-title');
      assert.equal(await page.textContent('#modal .full-title'), titles[1]);
      assert.equal(await page.evaluate(() => document.getElementById('audio').paused), true);
      await page.click('#modal .full-back');
      // the first row's queue button asks about the first episode, which then follows the second
      await page.click('#content .row >> nth=0 >> button[aria-label="Adicionar à fila"]');
      assert.equal(await page.textContent('dialog.queue-menu .tool-title'), titles[0]);
      await page.click('dialog.queue-menu button:text-is("Adicionar a seguir")');
      assert.deepEqual(await page.evaluate(() => queue.map((r) => r.episode.title)), [titles[1], titles[0], titles[2]]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('every row is drawn, pictures are made near the screen, and they come through the program', async () => {
    const picture = fs.readFileSync(new URL('../../ui/logo.png', import.meta.url)).toString('base64');
    const routes = [{ host: 'cdn.fake.test', path: new URL(libraryPodcast.artwork).pathname, contentType: 'image/png', bodyBase64: picture }];
    const { page, errors, close } = await worldApp({ routes, dataDir: libraryOf(600) });
    try {
      await page.click('[data-nav="library"]');
      await page.waitForSelector('#content .row img.row-img');
      assert.equal(await page.$$eval('#content .row', (r) => r.length), 600);
      const pictures = () => page.$$eval('#content .row', (rows) => rows.map((r) => !!r.querySelector('img.row-img')));
      const near = await pictures();
      assert.ok(near[0] && !near.at(-1), 'the first rows have pictures, the last not yet');
      assert.ok(near.filter(Boolean).length < 60, `${near.filter(Boolean).length} pictures made`);

      await page.evaluate(() => { const c = document.getElementById('content'); c.scrollTop = c.scrollHeight; });
      await page.waitForFunction(() => !!document.querySelector('#content .row:last-child img.row-img'));
      const last = '#content .row:last-child img.row-img';
      await page.waitForFunction((s) => document.querySelector(s).complete, last);
      const shown = await page.$eval(last, (i) => ({ src: new URL(i.currentSrc), width: i.naturalWidth }));
      assert.equal(shown.src.pathname, '/api/artwork');
      assert.equal(shown.src.searchParams.get('url'), libraryPodcast.artwork);
      assert.ok(shown.width > 0, 'the picture loaded');
      // the badges were drawn with the rows: every seventh episode is a third heard (oldest first here)
      const badges = await page.$$eval('#content .row .badge', (b) => b.map((x) => (x.hidden ? '' : x.textContent)));
      assert.deepEqual(badges, badges.map((_, r) => ((599 - r) % 7 === 0 ? '33%' : '')));
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('episodes on plain http', () => {
  const feeds = [
    ['/todos.xml', [item(1, 'Um'), item(2, 'Dois')]],
    ['/um.xml', [item(1, 'Um'), item(2, 'Dois', true)]],
    ['/tres.xml', [item(1, 'Um', true), item(2, 'Dois', true), item(3, 'Três'), item(4, 'Quatro', true)]],
  ];
  const routes = feeds.map(([path, items]) => feedRoute(feedHost, path, rss({ title: 'Misto', items })));

  test('the podcast page counts them, in the singular for one, and lists only the others', async () => {
    const { page, close } = await worldApp({ routes });
    try {
      const cases = [
        ['/todos.xml', null, 2],
        ['/um.xml', '1 episódio deste podcast usa um endereço não seguro (http) e não pode ser reproduzido.', 1],
        ['/tres.xml', '3 episódios deste podcast usam endereços não seguros (http) e não podem ser reproduzidos.', 1],
      ];
      for (const [path, notice, rows] of cases) {
        await openPodcast(page, `https://${feedHost}${path}`);
        assert.equal(await page.evaluate(() => feed.result.insecureEpisodes), notice ? Number(notice[0]) : 0, path);
        const shown = await page.$('#content .notice');
        assert.equal(shown && (await shown.textContent()), notice, path);
        assert.equal(await page.$$eval('#content .row', (r) => r.length), rows, path);
      }
      // in another language, and in its place under the heading
      await page.evaluate(() => { I18n.set('de'); render(); });
      assert.equal(await page.textContent('#content .notice'),
        '3 Folgen dieses Podcasts verwenden unsichere Adressen (http) und können nicht abgespielt werden.');
      assert.equal(await page.$eval('#content .notice', (n) => n.previousElementSibling.className), 'feed-head');
    } finally {
      await close();
    }
  });

  test('every language has both texts, the plural one following the count', async () => {
    const { page, close } = await openApp();
    try {
      const missing = await page.evaluate(() => {
        const one = '1 episódio deste podcast usa um endereço não seguro (http) e não pode ser reproduzido.';
        const many = ' episódios deste podcast usam endereços não seguros (http) e não podem ser reproduzidos.';
        return I18n.tags.slice(1).filter((t) => {
          const m = I18n.messages[t];
          return !(typeof m[one] === 'string' && m[one] !== one
            && typeof m[many] === 'string' && /^ \S/.test(m[many]) && m[many] !== many);
        });
      });
      assert.deepEqual(missing, []);
    } finally {
      await close();
    }
  });
});
