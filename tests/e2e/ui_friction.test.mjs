// The library's everyday frictions in a real browser against the program and a
// fake podcast world: a dead feed offers to remove its subscription, a refresh
// names what it could not read, an OPML import says what it left out and why, a
// search text that is an address is tried as one, and the refresh, download and
// bookmark buttons say when they run and when they are done.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { closeBrowser, openApp } from './lib/browser.mjs';
import { call } from './lib/program.mjs';
import { worldEnv } from './lib/world.mjs';
import { listeningApp, play } from './lib/listening.mjs';
import { startWorld } from '../fakes/world.mjs';
import { feedRoute, rss } from '../fakes/podcasts.mjs';

const world = await startWorld();
const env = worldEnv(world);
after(async () => {
  await closeBrowser();
  await world.close();
});
before(() => world.reset());

const show = (slug, title) => ({ title, feed: `https://feeds.fake.test/${slug}.xml`, artwork: '', author: 'Rita' });
const items = (slug, n) => Array.from({ length: n }, (_, i) => ({
  title: `${slug} ${i + 1}`, guid: `${slug}-${i + 1}`, pubDate: new Date(Date.UTC(2025, 0, 1 + i)).toUTCString(),
  url: `https://audio.fake.test/${slug}/${i + 1}.mp3`,
}));
const feedOf = (p, n, extra = {}) => ({ ...feedRoute('feeds.fake.test', new URL(p.feed).pathname, rss({ title: p.title, items: items(p.title, n) })), ...extra });

const subscribe = async (app, p) => assert.equal((await call(app, 'POST', '/api/subscription', { body: { podcast: p, on: true } })).status, 200);
const subscriptions = async (app) => Object.keys((await call(app, 'GET', '/api/state')).json.state.subscriptions).sort();
const until = (page, fn, arg, timeout = 15000) => page.waitForFunction(fn, arg, { timeout });
const toastIs = (page, text) => until(page, (t) => document.getElementById('toast').textContent === t, text);

// Every text the message area showed, in order.
async function toasts(page) {
  await page.evaluate(() => {
    window.shown = [];
    new MutationObserver(() => window.shown.push(document.getElementById('toast').textContent))
      .observe(document.getElementById('toast'), { childList: true, characterData: true, subtree: true });
  });
  return () => page.evaluate(() => window.shown);
}

// API paths (with queries) the page asked for, in order.
function asked(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/') && u.pathname !== '/api/state' && u.pathname !== '/api/listening-sync') seen.push(decodeURIComponent(u.pathname + u.search));
  });
  return seen;
}

const shots = process.env.DIZUDOR_SCREENSHOTS;
// The same screen at both widths and in both themes.
async function shoot(page, name) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  for (const width of [1280, 500]) {
    for (const scheme of ['dark', 'light']) {
      await page.setViewportSize({ width, height: 800 });
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: path.join(shots, `friction-${name}-${width}-${scheme}.png`) });
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

describe('dead feeds', () => {
  test('a feed the server says is gone offers removal with a confirmation; other failures and unsubscribed feeds do not', async () => {
    const { page, app, errors, close } = await openApp({ env });
    try {
      const gone = show('gone', 'Rádio Desaparecida');
      const broken = show('broken', 'Servidor Avariado');
      const stranger = show('stranger', 'Nunca Subscrito');
      world.podcasts.setRoutes([feedOf(broken, 1, { status: 503 }), feedOf(stranger, 1, { status: 410 })]);
      await subscribe(app, gone);
      await subscribe(app, broken);
      await page.evaluate(() => loadState(false));
      const offer = '#content button:text-is("Remover subscrição")';
      for (const [p, message, offered] of [
        [broken, 'servidor do podcast respondeu HTTP 503', false],
        [stranger, 'servidor do podcast respondeu HTTP 410', false],
        [gone, 'servidor do podcast respondeu HTTP 404', true],
      ]) {
        await page.evaluate((p) => openFeed(p), p);
        await page.waitForSelector('#content .empty-title');
        assert.equal(await page.textContent('#content .empty-text'), message, p.title);
        assert.equal(await page.locator(offer).count(), offered ? 1 : 0, p.title);
      }
      await shoot(page, 'dead-feed');

      // cancelling the confirmation keeps the subscription
      await page.click(offer);
      await page.waitForSelector('dialog.confirm[open]');
      assert.equal(await page.textContent('dialog.confirm .dialog-title'), gone.title);
      await page.click('dialog.confirm button:text-is("Cancelar")');
      assert.deepEqual(await subscriptions(app), [broken.feed, gone.feed].sort());
      await page.click(offer);
      await page.click('dialog.confirm button:text-is("Remover subscrição")');
      await toastIs(page, 'Subscrição removida.');
      assert.deepEqual(await subscriptions(app), [broken.feed]);
      assert.equal(await page.locator(offer).count(), 0, 'no offer once it is gone');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('refreshing', () => {
  test('the refresh button is busy while it runs; its message names the podcasts it could not read, with removal for a dead one', async () => {
    const { page, app, errors, close } = await openApp({ env });
    try {
      const good = show('good', 'Boas Notícias');
      const slow = show('slow', 'Devagar');
      const gone = show('gone-too', 'Já Não Existe');
      const broken = show('broken-too', 'Avaria');
      world.podcasts.setRoutes([feedOf(good, 2), feedOf(slow, 2, { headerDelayMs: 1500 }), feedOf(broken, 1, { status: 500 })]);
      for (const p of [good, slow, gone, broken]) await subscribe(app, p);
      await page.evaluate(() => { SyncLoop.noteRefresh(); return loadState(false); });
      await page.click('[data-nav="subs"]');
      const seen = await toasts(page);
      const requests = asked(page);
      const refresh = '#content [data-refresh="subs"]';
      await page.click(refresh);
      await until(page, () => document.getElementById('toast').textContent === 'A atualizar subscrições…');
      assert.deepEqual(await page.$eval(refresh, (b) => [b.disabled, b.getAttribute('aria-busy')]), [true, 'true']);
      await toastIs(page, '2 de 4 podcasts atualizados · Por atualizar: Avaria (servidor do podcast respondeu HTTP 500); '
        + 'Já Não Existe (servidor do podcast respondeu HTTP 404)');
      assert.deepEqual(await page.$eval(refresh, (b) => [b.disabled, b.getAttribute('aria-busy')]), [false, null]);
      assert.deepEqual(await seen(), ['A atualizar subscrições…', '2 de 4 podcasts atualizados · Por atualizar: Avaria (servidor do podcast respondeu HTTP 500); '
        + 'Já Não Existe (servidor do podcast respondeu HTTP 404)'], 'one message when it starts and one when it ends');
      // the feeds the refresh read (their newest date moved) are not asked again
      assert.deepEqual(requests.filter((r) => r.startsWith('/api/feed')).sort(), [broken.feed, gone.feed].map((f) => '/api/feed?url=' + f).sort());

      // the list stays on the view; only the dead feed offers removal
      const items = () => page.$$eval('#content .friction-report-item', (n) => n.map((x) => [x.querySelector('strong').textContent,
        x.querySelector('.friction-report-why').textContent, [...x.querySelectorAll('button')].map((b) => b.textContent)]));
      assert.equal(await page.textContent('#content .friction-report-title'), 'Podcasts por atualizar');
      assert.deepEqual(await items(), [
        ['Avaria', 'servidor do podcast respondeu HTTP 500', ['Abrir']],
        ['Já Não Existe', 'servidor do podcast respondeu HTTP 404', ['Abrir', 'Remover subscrição']],
      ]);
      await shoot(page, 'refresh-report');
      await page.click('#content .friction-report-item button:text-is("Remover subscrição")');
      await page.click('dialog.confirm button:text-is("Remover subscrição")');
      await toastIs(page, 'Subscrição removida.');
      assert.deepEqual(await subscriptions(app), [good.feed, slow.feed, broken.feed].sort());
      assert.deepEqual(await items(), [['Avaria', 'servidor do podcast respondeu HTTP 500', ['Abrir']]]);

      // a refresh that reads everything says nothing more and clears the list
      world.podcasts.setRoutes([feedOf(broken, 1)]);
      await page.click(refresh);
      await toastIs(page, '3 de 3 podcasts atualizados');
      assert.equal(await page.locator('#content .friction-report').count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('"Atualizar RSS" on a podcast page is busy while it runs, then says what came in and gives the focus back', async () => {
    const { page, errors, close } = await openApp({ env });
    try {
      const p = show('page', 'Página Viva');
      world.podcasts.setRoutes([feedOf(p, 2)]);
      await page.evaluate((p) => openFeed(p), p);
      await page.waitForSelector('#content [data-refresh="feed"]');
      const seen = await toasts(page);
      world.podcasts.setRoutes([feedOf(p, 4, { headerDelayMs: 1200 })]);
      const reload = '#content [data-refresh="feed"]';
      await page.focus(reload);
      await page.keyboard.press('Enter');
      await until(page, () => document.querySelector('#content [data-refresh="feed"]').disabled);
      assert.deepEqual(await page.$eval(reload, (b) => [b.textContent, b.getAttribute('aria-busy')]), ['A atualizar…', 'true']);
      await shoot(page, 'feed-busy');
      await toastIs(page, 'RSS atualizado: 2 episódios novos.');
      assert.deepEqual(await page.$eval(reload, (b) => [b.textContent, b.disabled, b.getAttribute('aria-busy'), b === document.activeElement]),
        ['Atualizar RSS', false, null, true]);
      assert.deepEqual(await seen(), ['A atualizar o RSS…', 'RSS atualizado: 2 episódios novos.']);
      assert.equal(await page.$$eval('#content .row', (r) => r.length), 4);

      // nothing new, one new, and a feed that has gone since: the page stays, with the removal offer
      for (const [n, text] of [[4, 'RSS atualizado: sem episódios novos.'], [5, 'RSS atualizado: 1 episódio novo.']]) {
        world.podcasts.setRoutes([feedOf(p, n)]);
        await page.click(reload);
        await toastIs(page, text);
      }
      await page.evaluate((p) => api('subscription', { podcast: p, on: true }).then(() => loadState(true)), p);
      world.podcasts.setRoutes([feedOf(p, 5, { status: 404 })]);
      await page.click(reload);
      await toastIs(page, 'servidor do podcast respondeu HTTP 404');
      assert.equal(await page.$$eval('#content .row', (r) => r.length), 5, 'the episodes read before stay');
      assert.equal(await page.textContent('#content p.notice'), 'servidor do podcast respondeu HTTP 404Remover subscrição');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('OPML import', () => {
  test('the message and the view count what was left out and why', async () => {
    const { page, app, errors, close } = await openApp({ env });
    try {
      const kept = show('kept', 'Já Cá Estava');
      await subscribe(app, kept);
      await page.evaluate(() => loadState(false));
      const outline = (attrs, inner = '') => `<outline ${Object.entries(attrs).map(([k, v]) => `${k}="${v}"`).join(' ')}>${inner}</outline>`;
      const opml = '<?xml version="1.0"?><opml version="2.0"><head><title>x</title></head><body>' +
        outline({ text: 'Grupo' }, // a folder of feeds is not counted itself
          outline({ text: 'Nova', xmlUrl: 'https://feeds.fake.test/nova.xml' }) +
          outline({ text: 'Outra', xmlUrl: 'https://feeds.fake.test/outra.xml' }) +
          outline({ text: 'Nova outra vez', xmlUrl: 'https://feeds.fake.test/nova.xml' })) +
        outline({ text: 'Já', xmlUrl: kept.feed }) +
        outline({ text: 'Antiga', xmlUrl: 'http://feeds.fake.test/antiga.xml' }) +
        outline({ text: 'Relativa', xmlUrl: 'feeds/relativa.xml' }) +
        outline({ text: 'Só texto' }) +
        outline({ title: 'ã'.repeat(600), xmlUrl: 'https://feeds.fake.test/longa.xml' }) + // 500 characters, 1000 bytes: refused
        '</body></opml>';
      await page.setInputFiles('#opml-file', { name: 'mistura.opml', mimeType: 'text/xml', buffer: Buffer.from(opml) });
      await toastIs(page, '2 subscrições importadas. · 6 entradas ignoradas (já subscritas: 1, sem HTTPS: 1, '
        + 'sem endereço de feed: 2, repetidas no ficheiro: 1, inválidas: 1).');
      assert.deepEqual(await subscriptions(app), [kept.feed, 'https://feeds.fake.test/nova.xml', 'https://feeds.fake.test/outra.xml'].sort());
      assert.equal(await page.textContent('#content .friction-report-title'), 'Importação de OPML');
      assert.deepEqual(await page.$$eval('#content .friction-report-item', (n) => n.map((x) => x.textContent)),
        ['2 subscrições importadas.', 'já subscritas: 1', 'sem HTTPS: 1', 'sem endereço de feed: 2', 'repetidas no ficheiro: 1', 'inválidas: 1']);
      await shoot(page, 'opml-report');
      await page.click('#content .friction-report button:text-is("Fechar")');
      assert.equal(await page.locator('#content .friction-report').count(), 0);

      // one entry left out is said in the singular; a clean file adds nothing to the message
      const one = `<opml version="2.0"><body>${outline({ text: 'Já', xmlUrl: kept.feed })}${outline({ text: 'Mais', xmlUrl: 'https://feeds.fake.test/mais.xml' })}</body></opml>`;
      await page.setInputFiles('#opml-file', { name: 'um.opml', mimeType: 'text/xml', buffer: Buffer.from(one) });
      await toastIs(page, '1 subscrições importadas. · 1 entrada ignorada (já subscritas: 1).');
      const clean = `<opml version="2.0"><body>${outline({ text: 'Limpa', xmlUrl: 'https://feeds.fake.test/limpa.xml' })}</body></opml>`;
      await page.setInputFiles('#opml-file', { name: 'limpo.opml', mimeType: 'text/xml', buffer: Buffer.from(clean) });
      await toastIs(page, '1 subscrições importadas.');
      assert.equal(await page.locator('#content .friction-report').count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('an address typed without its scheme', () => {
  test('which texts are taken for an address', async () => {
    const { page, close } = await openApp({ env });
    try {
      const cases = [
        ['ciência.pt', 'https://xn--cincia-jva.pt/'],
        ['example.com/feed.xml', 'https://example.com/feed.xml'],
        ['  www.rtp.pt  ', 'https://www.rtp.pt/'],
        ['feeds.fake.test:8443/a?b=1', 'https://feeds.fake.test:8443/a?b=1'],
        ['o que é isto', ''],
        ['história.pt e mais', ''],
        ['podcast', ''],
        ['e.g.', ''],
        ['versão 1.5', ''],
        ['1.5', ''],
        ['ana@rtp.pt', ''],
        ['-x.pt', ''],
        ['http://example.com/feed.xml', ''],
        ['ftp://example.com', ''],
      ];
      const got = await page.evaluate((list) => list.map(([q]) => Friction.bareAddress(q)), cases);
      assert.deepEqual(got.map((v, i) => [cases[i][0], v]), cases);
    } finally {
      await close();
    }
  });

  test('it is opened as https first, and searched as text when no feed answers there', async () => {
    const { page, errors, close } = await openApp({ env });
    try {
      const p = show('sem-esquema', 'Sem Esquema');
      world.podcasts.setRoutes([feedOf(p, 3)]);
      world.directory.configure({ results: [{ collectionName: 'Achado', artistName: 'Rui', feedUrl: 'https://feeds.fake.test/achado.xml' }] });
      const all = asked(page);
      // the home view asks for its recommendations by itself, at moments of its own
      let typed = '';
      const seen = () => all.filter((u) => u.startsWith('/api/feed?') || u === '/api/search?q=' + typed);
      const search = async (text) => {
        all.length = 0;
        typed = text;
        await page.fill('#search-input', text);
        await page.press('#search-input', 'Enter');
      };
      await search('feeds.fake.test/sem-esquema.xml');
      await until(page, () => document.querySelector('#content .feed-head h1')?.textContent === 'Sem Esquema');
      assert.deepEqual(seen(), ['/api/feed?url=https://feeds.fake.test/sem-esquema.xml']);

      await search('feeds.fake.test/nada.xml');
      await until(page, () => document.querySelector('#content .card-title')?.textContent === 'Achado');
      assert.deepEqual(seen(), ['/api/feed?url=https://feeds.fake.test/nada.xml', '/api/search?q=feeds.fake.test/nada.xml']);
      assert.equal(await page.textContent('#content .page-sub'), 'Pesquisa: feeds.fake.test/nada.xml');

      await search('o que é isto');
      await until(page, () => document.querySelector('#content .page-sub')?.textContent === 'Pesquisa: o que é isto');
      await until(page, () => document.querySelector('#content .card-title'));
      assert.deepEqual(seen(), ['/api/search?q=o que é isto']);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('downloads and bookmarks', () => {
  test('a download the user started says once that it finished; one started elsewhere says nothing', async () => {
    const { page, app, errors, close } = await listeningApp({ episodes: [{ name: 'a', seconds: 2, title: 'Primeiro' }, { name: 'b', seconds: 2, title: 'Segundo' }] });
    try {
      const seen = await toasts(page);
      await play(page, 0, { start: false, full: true });
      await page.click('#full-download');
      await toastIs(page, 'Download concluído: Primeiro');
      // the player's own message came first, and the next state loads say nothing more
      const feed = await page.evaluate(() => api('feed?url=' + encodeURIComponent('https://feeds.fake.test/show.xml')));
      const other = await call(app, 'POST', '/api/entry', { body: { podcast: feed.podcast, episode: feed.episodes[1], op: 'download' } });
      assert.equal(other.status, 200, other.text);
      await until(page, (key) => jobs[key] && jobs[key].status === 'done', other.json.key);
      await page.waitForTimeout(3500);
      assert.deepEqual((await seen()).filter((t) => t.startsWith('Download')), ['Download colocado em fila.', 'Download concluído: Primeiro']);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a download that fails says so with the reason', async () => {
    const { page, world: own, close } = await listeningApp({ episodes: [{ name: 'c', seconds: 2, title: 'Falhado' }] });
    try {
      own.podcasts.setRoutes([{ host: 'audio.fake.test', path: '/c.wav', status: 200, contentType: 'text/html', body: '<p>não</p>' }]);
      await play(page, 0, { start: false, full: true });
      await page.click('#full-download');
      await toastIs(page, 'Download falhou: Falhado — ficheiro áudio inválido ou demasiado grande');
    } finally {
      await close();
    }
  });

  test('saving a bookmark says so, with its name and time', async () => {
    const { page, errors, close } = await listeningApp({ episodes: [{ name: 'd', seconds: 4, title: 'Marcado' }] });
    try {
      await play(page, 0, { start: false, full: true });
      await page.click('#modal button:text-is("Marcadores")');
      await page.fill('.markers-dialog .tool-field', 'Abertura');
      await page.click('.markers-dialog button:text-is("Guardar neste momento")');
      await toastIs(page, 'Marcador guardado: Abertura · 0:00');
      await page.click('.markers-dialog button:text-is("Guardar neste momento")');
      await toastIs(page, 'Marcador guardado: 0:00');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
