// The library and discovery views and the settings screen in a real browser,
// against the program and a fake world with a realistic catalogue: the first
// run, search and the podcast page, downloads as the rows show them, removal,
// OPML import, the suggestion shelf and its loading, and the settings panels.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { closeBrowser, openApp } from './lib/browser.mjs';
import { call } from './lib/program.mjs';
import { worldEnv } from './lib/world.mjs';
import { startWorld, directoryHost } from '../fakes/world.mjs';
import { bigFeedRoute, installCatalogue, makeCatalogue } from '../fakes/catalogue.mjs';

after(closeBrowser);

// The program, its page and a world serving the catalogue; pictures of the fake
// hosts are answered inside the page, which cannot reach those hosts.
async function catalogueApp({ catalogue = makeCatalogue(), routes = [], firstRun = false, context, before } = {}) {
  const world = await startWorld();
  installCatalogue(world, catalogue);
  world.podcasts.setRoutes(routes);
  world.directory.configure({ results: catalogue.podcasts.slice(0, 8).map((p) => catalogue.directory.byTerm[p.category].find((r) => r.feedUrl === p.feed)) });
  const opened = await openApp({
    env: worldEnv(world),
    firstRun,
    context,
    before: async (page) => {
      await page.route('https://cdn.fake.test/**', (r) => {
        const art = catalogue.artwork(r.request().url());
        return art ? r.fulfill({ status: 200, contentType: art.contentType, body: art.body }) : r.fulfill({ status: 404, body: '' });
      });
      if (before) await before(page);
    },
  });
  return {
    ...opened,
    world,
    catalogue,
    close: async () => {
      await opened.close();
      await world.close();
    },
  };
}

// Request bodies the page sends to one route, oldest first.
function sent(page, route) {
  const bodies = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/' + route) bodies.push(r.method() === 'POST' ? JSON.parse(r.postData() || 'null') : r.url());
  });
  return bodies;
}

const rowTitles = (page) => page.$$eval('#content .row .row-title', (n) => n.map((x) => x.textContent));
const cardTitles = (page, scope = '#content') => page.$$eval(`${scope} .card-title`, (n) => n.map((x) => x.textContent));
const until = (page, fn, arg, timeout = 20000) => page.waitForFunction(fn, arg, { timeout });
const toastIs = (page, text) => until(page, (t) => document.getElementById('toast').textContent === t, text);
// For conditions that live on the test's side (recorded requests).
async function eventually(check, timeout = 20000) {
  for (const end = Date.now() + timeout; !check(); await new Promise((r) => setTimeout(r, 50))) {
    if (Date.now() > end) throw new Error('condition not met in time');
  }
}

describe('first run', () => {
  test('the welcome dialog has no Cancelar, returns until saved, and saves interests, language and theme', async () => {
    const { page, app, close } = await catalogueApp({ firstRun: true });
    try {
      await page.waitForSelector('#modal[open] .interests');
      assert.equal(await page.textContent('#modal .eyebrow'), 'BEM-VINDO');
      assert.deepEqual(await page.$$eval('#modal .dialog-actions button', (b) => b.map((x) => x.textContent)), ['Guardar e continuar']);
      assert.deepEqual(await page.$$eval('#modal .tag[aria-pressed="true"]', (b) => b.map((x) => x.dataset.category)),
        ['História', 'Ciência', 'Tecnologia']);
      assert.equal(await page.$$eval('#modal .tag', (b) => b.length), 18);
      await page.keyboard.press('Escape');
      assert.ok(await page.$('#modal[open]'), 'Escape does not leave the first run');

      // leaving without saving brings it back at the next start
      await page.reload();
      await page.waitForSelector('#modal[open] .interests');

      await page.click('#modal .tag[data-category="História"]');
      await page.click('#modal .tag[data-category="Humor"]');
      await page.selectOption('#modal select >> nth=0', 'en');
      await page.selectOption('#modal select >> nth=1', 'dark');
      await page.click('#modal button:text-is("Guardar e continuar")');
      await until(page, () => !document.getElementById('modal').open);
      const settings = (await call(app, 'GET', '/api/state')).json.state.settings;
      assert.deepEqual([settings.onboarded, settings.interests, settings.language, settings.theme],
        [true, ['Ciência', 'Humor', 'Tecnologia'], 'en', 'dark']);
      await until(page, () => document.documentElement.dataset.theme === 'dark' && document.documentElement.lang === 'en');
      assert.equal(await page.textContent('#content .page-title'), 'Home');

      await page.reload();
      await page.waitForFunction(() => renderEpoch > 0);
      assert.equal(await page.$('#modal[open]'), null, 'not shown once onboarded');
      // from the home page it is the customising dialog, which can be cancelled
      await page.click('#content .page-actions button:text-is("Interests")');
      assert.equal(await page.textContent('#modal .eyebrow'), 'PERSONALISE');
      await page.click('#modal button:text-is("Cancel")');
      await until(page, () => !document.getElementById('modal').open);
    } finally {
      await close();
    }
  });
});

describe('search and the podcast page', () => {
  test('results, opening a podcast, its order and subscribing; an https:// text opens the feed directly', async () => {
    const { page, app, catalogue, close } = await catalogueApp();
    try {
      const searches = sent(page, 'search');
      const pictures = sent(page, 'artwork');
      await page.fill('#search-input', '  Laboratório ');
      await page.press('#search-input', 'Enter');
      await page.waitForSelector('#content .card');
      assert.equal(await page.textContent('#content .page-sub'), 'Pesquisa: Laboratório');
      assert.match(searches.at(-1), /\/api\/search\?q=Laborat%C3%B3rio$/);
      const podcast = catalogue.podcasts[0];
      assert.equal((await cardTitles(page))[0], podcast.title);

      await page.click('#content .card-open >> nth=0');
      await page.waitForSelector('#content .feed-head');
      assert.equal(await page.textContent('#content .feed-head .page-title'), podcast.title);
      assert.equal(await page.textContent('#content .feed-head .page-sub'), podcast.author);
      assert.ok(pictures.some((u) => new URL(u).searchParams.get('url') === podcast.artwork), 'the artwork is asked of the program');
      assert.equal(await page.textContent('#content .section-sub'), '36 episódios • Mais antigos primeiro');
      const titles = await rowTitles(page);
      assert.equal(titles.length, 36);
      assert.deepEqual([titles[0], titles[35]], [podcast.episodes[0].title, podcast.episodes[35].title]);
      assert.equal(await page.getAttribute('#content .row-open >> nth=0', 'aria-label'), 'Abrir leitor: ' + podcast.episodes[0].title);

      await page.selectOption('#content .order-select', 'newest');
      await until(page, () => document.querySelector('#content .section-sub').textContent.endsWith('Mais recentes primeiro'));
      assert.equal((await rowTitles(page))[0], podcast.episodes[35].title);
      assert.equal((await call(app, 'GET', '/api/state')).json.state.orders[podcast.feed], 'newest');

      await page.click('#content .feed-head button:text-is("+ Subscrever")');
      await toastIs(page, 'Podcast subscrito.');
      await page.waitForSelector('#content .feed-head button:text-is("✓ Subscrito")');
      assert.deepEqual(Object.keys((await call(app, 'GET', '/api/state')).json.state.subscriptions), [podcast.feed]);

      await page.click('#content .back');
      assert.equal(await page.textContent('#crumb'), 'Resultados');

      const before = searches.length;
      await page.fill('#search-input', catalogue.podcasts[1].feed);
      await page.press('#search-input', 'Enter');
      await page.waitForSelector('#content .feed-head');
      assert.equal(await page.textContent('#content .feed-head .page-title'), catalogue.podcasts[1].title);
      assert.equal(searches.length, before, 'no directory search for an https:// address');

      await page.fill('#search-input', 'http://feeds.fake.test/plain.xml');
      await page.press('#search-input', 'Enter');
      await until(page, () => document.getElementById('crumb').textContent === 'Resultados');
      assert.equal(await page.textContent('#content .page-sub'), 'Pesquisa: http://feeds.fake.test/plain.xml');
      assert.equal(searches.length, before + 1);
    } finally {
      await close();
    }
  });

  test('a long feed shows 150 rows, then 300, then all 400, keeping the scroll position', async () => {
    const { page, close } = await catalogueApp({ routes: [bigFeedRoute('/big.xml', 400)] });
    try {
      await page.evaluate(() => openFeed({ feed: 'https://feeds.fake.test/big.xml', title: 'x' }));
      await page.waitForSelector('#content .row');
      for (const want of [150, 300, 400]) {
        assert.equal(await page.$$eval('#content .row', (r) => r.length), want);
        const more = await page.$('#content button.more');
        if (want === 400) {
          assert.equal(more, null);
          break;
        }
        const top = await page.evaluate(() => {
          const c = document.getElementById('content');
          c.scrollTop = c.scrollHeight;
          return c.scrollTop;
        });
        await more.click();
        assert.ok(Math.abs((await page.evaluate(() => document.getElementById('content').scrollTop)) - top) < 2);
      }
      assert.equal(await page.textContent('#content .section-sub'), '400 episódios • Mais antigos primeiro');
      await page.click('#content .tab:text-is("Ouvidos")');
      assert.equal(await page.textContent('#content .empty-title'), 'Sem episódios ouvidos');
    } finally {
      await close();
    }
  });
});

describe('downloads and removal', () => {
  test('rows follow the jobs to Offline, show a cancel and a failure, and an episode can be removed', async () => {
    const catalogue = makeCatalogue({ only: ['Ciência'], perCategory: 1, episodes: 6, audioDelayMs: 5000 });
    const podcast = catalogue.podcasts[0];
    const broken = podcast.episodes[4];
    const routes = [{ host: 'audio.fake.test', path: new URL(broken.url).pathname, status: 404, contentType: 'text/plain', body: 'no' }];
    const { page, app, close } = await catalogueApp({ catalogue, routes });
    try {
      await page.evaluate((p) => openFeed({ feed: p.feed, title: p.title }), podcast);
      await page.waitForSelector('#content .row');
      const meta = (i) => page.textContent(`#content .row:nth-child(${i + 1}) .row-meta`);
      const download = (indexes) => page.evaluate(async (indexes) => {
        for (const i of indexes) await api('entry', { podcast: feed.result.podcast, episode: feed.result.episodes[i], op: 'download' });
      }, indexes);
      // three downloads for two slots: one waits its turn and is cancelled
      await download([0, 1, 2]);
      await until(page, () => {
        const text = [...document.querySelectorAll('#content .row-meta')].map((m) => m.textContent);
        return text.filter((t) => t.includes('A descarregar')).length === 2 && text.filter((t) => t.includes('Em fila')).length === 1;
      });
      const queued = await page.evaluate(() => [...document.querySelectorAll('#content .row-meta')].findIndex((m) => m.textContent.includes('Em fila')));
      await page.evaluate((i) => api('cancel', { key: entryKey(feed.result.episodes[i]) }), queued);
      await until(page, (i) => {
        const rows = document.querySelectorAll('#content .row');
        const offline = [0, 1, 2].filter((n) => n !== i && rows[n].querySelector('.mark.offline'));
        return offline.length === 2 && !rows[i].querySelector('.mark.job');
      }, queued, 30000);
      assert.doesNotMatch(await meta(queued), /Offline|Em fila|A descarregar/);
      await download([4]);
      await until(page, () => !!document.querySelector('#content .row:nth-child(5) .row-error'));
      assert.match(await page.textContent('#content .row:nth-child(5) .row-error'), /^Download: .+/);

      // the library lists the two downloads grouped by date, and one is removed
      await page.click('[data-nav="library"]');
      assert.equal(await page.$$eval('#content .row', (r) => r.length), 2);
      assert.equal(await page.$$eval('#content .row-date', (r) => r.length), 2);
      const removed = (await rowTitles(page))[0];
      await page.click('#content .row >> nth=0 >> button[aria-label="Retirar episódio"]');
      assert.equal(await page.textContent('dialog.confirm .dialog-title'), 'Retirar episódio');
      assert.equal(await page.textContent('dialog.confirm .dialog-text'), 'Retirar este episódio dos dispositivos? Não será marcado como ouvido.');
      await page.click('dialog.confirm button:text-is("Cancelar")');
      assert.equal(await page.$$eval('#content .row', (r) => r.length), 2);
      await page.click('#content .row >> nth=0 >> button[aria-label="Retirar episódio"]');
      await page.click('dialog.confirm button:text-is("Confirmar")');
      await until(page, () => document.querySelectorAll('#content .row').length === 1);
      assert.notEqual((await rowTitles(page))[0], removed);
      const entries = Object.values((await call(app, 'GET', '/api/state')).json.state.entries);
      const gone = entries.find((e) => e.episode.title === removed);
      assert.deepEqual([gone.dismissed, gone.downloaded], [true, false]);
      // home's list of downloads shows the one left, within the same rules
      await page.click('[data-nav="home"]');
      await page.waitForSelector('#content .row');
      assert.deepEqual(await rowTitles(page), await page.evaluate(() => downloadRows().map((r) => r.episode.title)));
    } finally {
      await close();
    }
  });
});

describe('subscriptions and OPML', () => {
  test('a file over 4 MiB is refused before sending; a small one is imported', async () => {
    const { page, catalogue, close } = await catalogueApp();
    try {
      const posts = sent(page, 'opml');
      await page.click('[data-nav="subs"]');
      assert.equal(await page.textContent('#content .empty-title'), 'A tua coleção começa aqui');
      await page.setInputFiles('#opml-file', { name: 'grande.opml', mimeType: 'text/xml', buffer: Buffer.alloc(5 * 1024 * 1024, ' ') });
      await toastIs(page, 'OPML demasiado grande.');
      assert.equal(await page.$eval('#opml-file', (f) => f.value), '', 'the field is cleared');

      const feeds = catalogue.podcasts.slice(0, 3);
      const opml = '<?xml version="1.0"?><opml version="2.0"><body><outline text="grupo">' +
        feeds.map((p) => `<outline type="rss" text="${p.title}" xmlUrl="${p.feed}"/>`).join('') + '</outline></body></opml>';
      await page.evaluate(() => nav('home'));
      await page.setInputFiles('#opml-file', { name: 'subs.opml', mimeType: 'text/xml', buffer: Buffer.from(opml) });
      await toastIs(page, '3 subscrições importadas.');
      assert.equal(await page.textContent('#crumb'), 'Subscrições');
      assert.equal(posts.length, 1, 'only the small file was sent');
      assert.equal(posts[0].xml, opml);
      assert.equal(await page.textContent('#content .page-sub'), '3 podcasts guardados.');
      const collator = new Intl.Collator('pt-PT');
      assert.deepEqual(await cardTitles(page), feeds.map((p) => p.title).sort(collator.compare));

      const [file] = await Promise.all([page.waitForEvent('download'), page.click('#content button:text-is("Exportar OPML")')]);
      assert.equal(file.suggestedFilename(), 'dizudor-izedirav.opml');
      const exported = fs.readFileSync(await file.path(), 'utf8');
      for (const p of feeds) assert.ok(exported.includes(`xmlUrl="${p.feed}"`), p.feed);

      // opening the view started a quiet refresh; a second one waits for it to end
      await until(page, () => !refreshing);
      await page.click('#content .page-actions button:text-is("Atualizar")');
      await toastIs(page, '3 de 3 podcasts atualizados');
    } finally {
      await close();
    }
  });
});

describe('suggestions', () => {
  test('the home shelf takes turns between the interests and skips excluded podcasts until restored', async () => {
    const catalogue = makeCatalogue({ only: ['História', 'Ciência'], perCategory: 3 });
    const { page, app, close } = await catalogueApp({ catalogue });
    try {
      await call(app, 'POST', '/api/settings', { body: { interests: ['História', 'Ciência'] } });
      await page.evaluate(() => loadState(true).then(() => loadRecommendations(false)));
      await until(page, () => document.querySelectorAll('#content .cards.shelf .card').length === 5);
      // the program keeps interests in byte order, so Ciência comes first
      const turns = (skip) => page.evaluate((skip) => {
        const [a, b] = state.settings.interests.map((label) => recommendations[label].map((p) => p.title));
        return [a[0], b[0], a[1], b[1], a[2], b[2]].filter((t) => t !== skip).slice(0, 5);
      }, skip);
      const expected = await turns();
      assert.deepEqual(await cardTitles(page, '.cards.shelf'), expected);
      const byCategory = (t) => catalogue.find(t).category;
      assert.deepEqual(expected.map(byCategory), ['Ciência', 'História', 'Ciência', 'História', 'Ciência']);
      // the shelf's heading leads to explore with the sections' own button
      const heading = page.locator('.section-head', { has: page.locator('.section-title', { hasText: 'Descobre algo novo' }) });
      assert.deepEqual(await heading.locator('button').allTextContents(), ['Ver mais ›']);

      await page.click('.cards.shelf .card >> nth=0 >> button:text-is("Não sugerir novamente")');
      assert.equal(await page.textContent('dialog.confirm .dialog-text'), 'Não sugerir novamente este podcast?');
      await page.click('dialog.confirm button:text-is("Confirmar")');
      await until(page, (t) => document.querySelector('.cards.shelf .card-title').textContent !== t, expected[0]);
      assert.deepEqual(await cardTitles(page, '.cards.shelf'), await turns(expected[0]));

      // restored from the settings' list of excluded suggestions
      await page.click('#settings-button');
      await page.click('[data-panel="appearance"]');
      await page.click('#content button:text-is("Gerir sugestões excluídas")');
      await page.click(`dialog.excluded button:text-is("${expected[0]} · Voltar a sugerir")`);
      await until(page, () => !document.querySelector('dialog.excluded'));
      assert.equal((await call(app, 'GET', '/api/state')).json.state.excludedPodcasts, undefined);
      await page.click('[data-nav="home"]');
      await until(page, (t) => document.querySelector('.cards.shelf .card-title').textContent === t, expected[0]);

      // a suggestion's page, opened from home, can hide single episodes until subscribed
      await page.click('.cards.shelf .card-open >> nth=0');
      await page.waitForSelector('#content .row');
      const hide = 'button[aria-label="Não sugerir novamente este episódio"]';
      assert.equal(await page.$$eval(`#content .row ${hide}`, (b) => b.length), 36);
      const [first, second] = await rowTitles(page);
      await page.click(`#content .row >> nth=0 >> ${hide}`);
      assert.equal(await page.textContent('dialog.confirm .dialog-text'), 'Não sugerir novamente este episódio?');
      await page.click('dialog.confirm button:text-is("Confirmar")');
      await until(page, (t) => document.querySelector('#content .row .row-title').textContent === t, second);
      assert.equal((await rowTitles(page)).length, 35);
      const stored = Object.values((await call(app, 'GET', '/api/state')).json.state.excludedEpisodes);
      assert.deepEqual(stored.map((e) => [e.kind, e.value, e.episode.title]), [['excludeEpisode', '1', first]]);
      await page.click('#content .feed-head button:text-is("+ Subscrever")');
      await until(page, () => document.querySelectorAll('#content .row').length === 36);
      assert.equal(await page.$$eval(`#content .row ${hide}`, (b) => b.length), 0);
    } finally {
      await close();
    }
  });

  test('explore runs at most three category searches at once and marks the chosen tag', async () => {
    let running = 0;
    let most = 0;
    const asked = [];
    const { page, close } = await catalogueApp({
      before: (p) => p.route('**/api/search?**', async (r) => {
        asked.push(new URL(r.request().url()).searchParams.get('q'));
        most = Math.max(most, ++running);
        await new Promise((resolve) => setTimeout(resolve, 150));
        running--;
        await r.continue();
      }),
    });
    try {
      await until(page, () => Object.keys(recommendations).length >= 3);
      await page.click('[data-nav="explore"]');
      await until(page, () => Object.keys(recommendations).length === 18, undefined, 40000);
      assert.equal(most, 3);
      assert.equal(new Set(asked).size, 18, 'each category once');
      assert.deepEqual(await page.$$eval('#content .category', (s) => s.slice(0, 4).map((x) => x.dataset.category)),
        ['História', 'Ciência', 'Tecnologia', 'Notícias e atualidade']);
      await page.click('#content .tags .tag:text-is("Humor")');
      assert.deepEqual(await page.$$eval('#content .tag[aria-pressed="true"]', (t) => t.map((x) => x.textContent)), ['Humor']);
      assert.deepEqual(await page.$$eval('#content .category', (s) => s.map((x) => x.dataset.category)), ['Humor']);
      assert.equal(await page.$$eval('#content .cards:not(.shelf) .card', (c) => c.length), 6);
    } finally {
      await close();
    }
  });
});

describe('settings', () => {
  test('the panels save at once, sending only what changed', async () => {
    const { page, app, world, close } = await catalogueApp();
    try {
      const bodies = sent(page, 'settings');
      await page.click('#settings-button');
      const titles = await page.$$eval('#content .settings-entry', (b) => b.map((x) => x.textContent));
      assert.deepEqual(titles.filter((t) => t !== 'Ferramentas de audição'), ['Aspeto e descoberta', 'Episódios e downloads',
        'Sincronização e dispositivos', 'Sobre', 'Privacidade e conta', 'Notificações da comunidade', 'Línguas da comunidade']);

      const cases = [
        ['appearance', 'Tema', 'light', { theme: 'light' }],
        ['appearance', 'País do catálogo', 'BR', { country: 'BR' }],
        ['episodes', 'Ordenação predefinida', 'newest', { order: 'newest' }],
        ['episodes', 'Ordem dos downloads', 'newest', { downloadOrder: 'newest' }],
        ['sync', 'Aplicar alterações', 'true', { localScope: true }],
      ];
      for (const [panel, label, value, body] of cases) {
        await page.evaluate(() => { settingsPanelOpen = ''; render(); });
        await page.click(`[data-panel="${panel}"]`);
        const count = bodies.length;
        await page.selectOption(`#content label.field:has(.field-label:text-is("${label}")) select`, value);
        await until(page, ([name, v]) => JSON.stringify(state.settings[name]) === JSON.stringify(v), Object.entries(body)[0]);
        assert.deepEqual(bodies.slice(count), [body], label);
      }
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
      // a country change forgets the suggestions and searches again for that country
      await page.click('[data-nav="home"]');
      await until(page, () => Object.keys(recommendations).length === 3);
      assert.ok(world.requests(directoryHost).some((r) => r.url.includes('country=BR')));

      await page.click('#settings-button');
      await page.click('[data-panel="episodes"]');
      await page.click('#content .field.check input');
      await until(page, () => state.settings.autoDownload === false);
      await page.click('.back');
      await page.click('[data-panel="sync"]');
      assert.match(await page.textContent('#content .overrides'), /^\d+ exceções locais\.$/);
      await page.click('#content button:text-is("Repor definições da conta")');
      await eventually(() => bodies.length === cases.length + 2);
      assert.deepEqual(bodies.slice(cases.length), [{ autoDownload: false }, { resetOverrides: true }]);
      // choosing the same value again sends nothing
      await page.evaluate(() => saveSettings({ ...state.settings }));
      assert.equal(bodies.length, cases.length + 2);

      await page.click('.back');
      await page.click('[data-panel="languages"]');
      const extras = sent(page, 'local-extras');
      await page.selectOption('#content label.field:has(.field-label:text-is("Língua principal da comunidade")) select', 'de');
      await until(page, () => LocalExtras.get('community-language-primary', '') === 'de');
      await eventually(() => extras.length === 2);
      assert.deepEqual(extras.map((b) => b.key), ['community-language-primary', 'community-language-active']);
      // the additional language is the panel's second list
      const second = '#content .panel label.field:nth-of-type(2) option';
      await until(page, (s) => ![...document.querySelectorAll(s)].some((o) => o.value === 'de'), second);
      const additional = await page.$$eval('#content label.field:has(.field-label:text-is("Língua adicional")) option', (o) => o.map((x) => x.value));
      assert.equal(additional[0], '');
      assert.ok(!additional.includes('de') && !additional.includes('system') && additional.includes('pt-PT'));

      await page.click('.back');
      await page.click('[data-panel="about"]');
      assert.equal(await page.textContent('#content .panel-text'), 'Dizudor Izedirav para Linux • versão 1.0.2', 'the test browser runs on Linux');
      await page.click('#content button:text-is("Sair da aplicação")');
      await page.waitForSelector('text=Dizudor Izedirav encerrado. Podes fechar esta janela.');
      assert.equal((await app.exited).status, 0);
    } finally {
      await close();
    }
  });
});
