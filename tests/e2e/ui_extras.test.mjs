// The local tools in a real browser: the local-extras cache, per-podcast
// options, the saved queue, bookmarks, chapters, listening statistics across
// midnight and silence reduction on a WAV file with a silent stretch.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser } from './lib/browser.mjs';
import { localExtras } from './lib/program.mjs';
import { chaptersRoute, rss } from '../fakes/podcasts.mjs';
import { audioURL, feedURL, listeningApp, play } from './lib/listening.mjs';

after(closeBrowser);

const extras = localExtras;

async function waitFor(check, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error('condition not reached: ' + check);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('LocalExtras', () => {
  test('stores go out in order, equal values once, and a failed one drops the key', async () => {
    const { page, app, close } = await listeningApp();
    try {
      const sent = [];
      let failNext = false;
      await page.route('**/api/local-extras', async (route) => {
        if (route.request().method() !== 'POST') return route.continue();
        const body = JSON.parse(route.request().postData());
        sent.push(body.key);
        if (body.key === 'slow') await new Promise((r) => setTimeout(r, 400));
        if (failNext) return route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"limite de preferências locais"}' });
        return route.continue();
      });
      const results = await page.evaluate(() => Promise.all([
        LocalExtras.put('slow', { a: 1 }),
        LocalExtras.put('fast', [1, 2]),
        LocalExtras.put('fast', [1, 2]),
      ]));
      assert.deepEqual(results, [true, true, true]);
      assert.deepEqual(sent, ['slow', 'fast'], 'the second store waited for the first; the repeat sent nothing');
      const stored = await extras(app);
      assert.deepEqual([stored.slow, stored.fast], [{ a: 1 }, [1, 2]]);

      failNext = true;
      assert.equal(await page.evaluate(() => LocalExtras.put('fast', [3])), false);
      assert.equal(await page.textContent('#toast'), 'Não foi possível guardar a preferência local.');
      assert.equal(await page.evaluate(() => LocalExtras.get('fast', 'absent')), 'absent');
    } finally {
      await close();
    }
  });

  test('unreachable at start, every store resolves false and sends nothing', async () => {
    const sent = [];
    const { page, close } = await listeningApp({
      before: (page) => page.route('**/api/local-extras', (route) => {
        if (route.request().method() === 'POST') sent.push(route.request().postData());
        return route.fulfill({ status: 500, body: 'down' });
      }),
    });
    try {
      assert.equal(await page.evaluate(() => LocalExtras.ready()), false);
      assert.deepEqual(await page.evaluate(() => Promise.all([LocalExtras.put('x', 1), PlayerV1.option('https://feeds.fake.test/a', 'speed', 2)])), [false, false]);
      assert.deepEqual(sent, []);
    } finally {
      await close();
    }
  });

  test('the podcast settings dialog stores each option and "Usar definição geral" removes it', async () => {
    const { page, app, close } = await listeningApp();
    try {
      await page.evaluate((feed) => PlayerV1.podcastSettings({ title: 'Programa', feed }), feedURL);
      const lists = page.locator('.podcast-settings select');
      assert.equal(await lists.count(), 3);
      await lists.nth(0).selectOption('2');
      await lists.nth(1).selectOption('false');
      await waitFor(async () => (await extras(app))['podcast-options']?.[feedURL]?.auto === false);
      assert.deepEqual((await extras(app))['podcast-options'], { [feedURL]: { speed: 2, auto: false } });
      await lists.nth(0).selectOption('');
      await lists.nth(1).selectOption('');
      await waitFor(async () => (await extras(app))['podcast-options'] === undefined || Object.keys((await extras(app))['podcast-options']).length === 0);
      assert.deepEqual((await extras(app))['podcast-options'] ?? {}, {});
      await page.click('.podcast-settings button:has-text("Fechar")');
      // the dialog leaves the page on its close event, a moment after the press
      await page.locator('.podcast-settings').waitFor({ state: 'detached' });
    } finally {
      await close();
    }
  });
});

describe('queue', () => {
  test('the saved window is 15 before and 150 after the playing episode; restoring keeps HTTPS, undismissed rows', async () => {
    const { page, app, close } = await listeningApp();
    try {
      const rows = (n) => Array.from({ length: n }, (_, i) => ({
        podcast: { title: 'P', feed: feedURL, artwork: '', author: '' },
        episode: { id: `e${i}`, title: `E${i}`, url: `https://audio.fake.test/${i}.mp3`, date: 0, link: '', duration: 0,
          description: 'long text', chapters: [{ start: 1, title: 'c' }] },
      }));
      const cases = [[300, 100, 85, 249], [300, -1, 0, 149], [20, 3, 0, 19]];
      for (const [n, playing, first, last] of cases) {
        await page.evaluate(async ({ list, playing }) => {
          queue = list;
          current = playing >= 0 ? { podcast: list[playing].podcast, episode: list[playing].episode } : { podcast: list[0].podcast, episode: { url: 'https://elsewhere.test/x' } };
          await PlayerV1.queuePersist();
          current = null;
        }, { list: rows(n), playing });
        const saved = (await extras(app))['queue-v1'];
        assert.equal(saved.length, last - first + 1, `${n}/${playing}`);
        assert.equal(saved[0].episode.title, `E${first}`);
        assert.equal(saved.at(-1).episode.title, `E${last}`);
        assert.deepEqual([saved[0].episode.chapters, saved[0].episode.description], [[], '']);
      }

      const restored = await page.evaluate(async (list) => {
        list[1].episode.url = 'http://audio.fake.test/plain.mp3';
        list[2].podcast = { ...list[2].podcast, feed: 'ftp://feeds.fake.test/x' };
        await LocalExtras.put('queue-v1', list);
        queue = [];
        PlayerV1.queueRestore();
        return queue.map((r) => r.episode.title);
      }, rows(5));
      assert.deepEqual(restored, ['E0', 'E3', 'E4']);
    } finally {
      await close();
    }
  });

  test('the queue menu adds next or last, never the playing episode; the dialog reorders and removes', async () => {
    const episodes = ['a', 'b', 'c', 'd'].map((name) => ({ name, seconds: 30 }));
    const { page, app, close } = await listeningApp({ episodes });
    try {
      await play(page, 0, { start: false });
      await page.evaluate(() => { queue = queue.slice(0, 3); });
      const titles = () => page.evaluate(() => queue.map((r) => r.episode.title.replace('Episódio ', '')));
      const menu = async (i, label) => {
        await page.evaluate(async ({ feed, i }) => {
          const r = await api('feed?url=' + encodeURIComponent(feed));
          PlayerV1.queueMenu(r.podcast, r.episodes[i]);
        }, { feed: feedURL, i });
        assert.equal(await page.textContent('.queue-menu .dialog-title'), 'Fila de reprodução');
        await page.click(`.queue-menu button:has-text("${label}")`);
      };
      await menu(3, 'Adicionar a seguir');
      assert.deepEqual(await titles(), ['1', '4', '2', '3']);
      assert.equal(await page.textContent('#toast'), 'Fila atualizada');
      await menu(1, 'Adicionar ao fim da fila');
      assert.deepEqual(await titles(), ['1', '4', '3', '2']);
      await menu(0, 'Adicionar ao fim da fila');
      assert.deepEqual(await titles(), ['1', '4', '3', '2']);
      await waitFor(async () => (await extras(app))['queue-v1']?.length === 4 && (await extras(app))['queue-v1'][3].episode.url === audioURL('b'));

      await page.evaluate(() => PlayerV1.queueDialog());
      const items = page.locator('.queue-dialog .tool-item');
      assert.equal(await items.count(), 4);
      assert.equal(await items.nth(0).locator('.tool-name').textContent(), '▶ Episódio 1');
      assert.equal(await items.nth(0).locator('button:has-text("Remover")').count(), 0);
      await items.nth(1).locator('[aria-label="Mover para baixo"]').click();
      assert.deepEqual(await titles(), ['1', '3', '4', '2']);
      await items.nth(3).locator('button:has-text("Remover")').click();
      assert.deepEqual(await titles(), ['1', '3', '4']);
      assert.equal(await items.count(), 3);
      await items.nth(2).locator('button:has-text("Reproduzir")').click();
      await page.waitForFunction(() => current.episode.title === 'Episódio 4' && !document.getElementById('audio').paused);
      await page.locator('.queue-dialog').waitFor({ state: 'detached' });
      assert.deepEqual(await titles(), ['1', '3', '4']);
    } finally {
      await close();
    }
  });
});

describe('bookmarks and chapters', () => {
  test('one bookmark per second, at most 200, each jumping back there', async () => {
    const { page, app, close } = await listeningApp({ episodes: [{ name: 'long', seconds: 240 }] });
    try {
      await play(page, 0, { start: false });
      await page.waitForFunction(() => pendingSeek === null && document.getElementById('audio').duration > 0);
      const at = (s) => page.evaluate((s) => { document.getElementById('audio').currentTime = s; }, s);
      await at(12.7);
      await page.evaluate(() => PlayerV1.markersDialog());
      await page.fill('.markers-dialog input', 'Primeiro');
      await page.click('.markers-dialog button:has-text("Guardar neste momento")');
      await page.fill('.markers-dialog input', 'Outra vez');
      await page.click('.markers-dialog button:has-text("Guardar neste momento")');
      await at(61.2);
      await page.click('.markers-dialog button:has-text("Guardar neste momento")');
      const names = () => page.$$eval('.markers-dialog .tool-jump', (list) => list.map((b) => b.textContent));
      assert.deepEqual(await names(), ['0:12 • Outra vez', '1:01 • 1:01']);
      assert.equal(await page.getAttribute('.markers-dialog input', 'maxlength'), '120');
      await page.click('.markers-dialog .tool-jump >> nth=0');
      await page.locator('.markers-dialog').waitFor({ state: 'detached' });
      assert.equal((await page.evaluate(() => document.getElementById('audio').currentTime)), 12);

      // 200 stored; one more at a later second drops the earliest
      const url = audioURL('long');
      await page.evaluate(({ url }) => LocalExtras.put('markers-v1', {
        [url]: Array.from({ length: 200 }, (_, i) => ({ position: i, name: 'm' + i })),
      }), { url });
      await at(230.4);
      await page.evaluate(() => PlayerV1.markersDialog());
      await page.click('.markers-dialog button:has-text("Guardar neste momento")');
      await waitFor(async () => (await extras(app))['markers-v1'][url].at(-1).position === 230);
      const list = (await extras(app))['markers-v1'][url];
      assert.equal(list.length, 200);
      assert.deepEqual([list[0].position, list.at(-1)], [1, { position: 230, name: '3:50' }]);
    } finally {
      await close();
    }
  });

  test('chapters come from the feed first, then from /api/chapters', async () => {
    const podlove = (chapters) => `<psc:chapters xmlns:psc="http://podlove.org/simple-chapters" version="1.2">${chapters
      .map(([start, title]) => `<psc:chapter start="${start}" title="${title}"/>`).join('')}</psc:chapters>`;
    const item = (name, extra) => `<item><title>${name}</title><guid>g-${name}</guid><enclosure url="${audioURL(name)}" type="audio/wav" length="0"/>${extra}</item>`;
    const xml = rss({ title: 'Capítulos', items: [] }).replace('</channel>', [
      item('a', podlove([['00:01:00', 'Segundo'], ['00:00:00', 'Início']])),
      item('b', '<podcast:chapters url="https://cdn.fake.test/b.json" type="application/json+chapters"/>'),
      item('c', ''),
    ].join('') + '</channel>');
    const doc = { chapters: [{ startTime: 90, title: 'Fim' }, { startTime: 30, title: 'Meio' }] };
    const { page, close } = await listeningApp({
      episodes: ['a', 'b', 'c'].map((name) => ({ name, seconds: 120 })),
      xml,
      extra: [chaptersRoute('cdn.fake.test', '/b.json', doc)],
    });
    try {
      const asked = [];
      await page.route('**/api/{chapters,feed}?**', (route) => { asked.push(new URL(route.request().url()).pathname); return route.continue(); });
      const shown = async () => {
        await page.evaluate(() => PlayerV1.chaptersDialog());
        await page.waitForSelector('.chapters-dialog .tool-jump, .chapters-dialog .tool-empty');
        return page.$$eval('.chapters-dialog .tool-jump, .chapters-dialog .tool-empty', (list) => list.map((b) => b.textContent));
      };
      const cases = [
        // [episode, strip the feed's chapters from the loaded copy, shown, routes asked
        // from loading to the dialog: the player and the dialog share one document fetch]
        [0, false, ['0:00 • Início', '1:00 • Segundo'], []],
        [0, true, ['0:00 • Início', '1:00 • Segundo'], ['/api/feed']],
        [1, false, ['0:30 • Meio', '1:30 • Fim'], ['/api/chapters']],
        [2, false, ['O produtor não disponibilizou capítulos.'], ['/api/feed']],
      ];
      for (const [i, strip, want, routes] of cases) {
        asked.length = 0;
        await play(page, i, { start: false });
        const loaded = asked.length;
        if (strip) await page.evaluate(() => { current = { ...current, episode: { ...current.episode, chapters: [] } }; });
        assert.deepEqual(await shown(), want, `episode ${i}`);
        // the feed is counted from the dialog on (loading may read it); chapter documents from loading on
        const got = [...asked.slice(loaded).filter((p) => p === '/api/feed'), ...asked.filter((p) => p === '/api/chapters')];
        assert.deepEqual(got, routes, `episode ${i}`);
        if (i === 1) {
          await page.waitForFunction(() => document.getElementById('audio').duration > 0);
          await page.click('.chapters-dialog .tool-jump >> nth=1');
          assert.equal(await page.evaluate(() => document.getElementById('audio').currentTime), 90);
        } else {
          await page.click('.chapters-dialog button:has-text("Fechar")');
        }
      }
    } finally {
      await close();
    }
  });
});

describe('listening statistics', () => {
  test('seconds after midnight count for the new day and hour; long gaps are not counted', async () => {
    const { page, app, close } = await listeningApp({
      episodes: [{ name: 'a', seconds: 120 }],
      context: { timezoneId: 'UTC' },
      // the page's clock moves only when the test moves it
      before: async (page) => {
        await page.clock.install({ time: Date.UTC(2024, 2, 9, 23, 59, 45) });
        await page.clock.pauseAt(Date.UTC(2024, 2, 9, 23, 59, 50));
      },
    });
    try {
      await play(page, 0);
      await page.waitForFunction(() => !document.getElementById('audio').paused && document.getElementById('audio').currentTime > 0);
      for (let i = 0; i < 4; i++) await page.clock.runFor(5000);
      // a sleeping computer: the clock jumps with no samples between
      await page.clock.setSystemTime(Date.UTC(2024, 2, 10, 0, 5, 0));
      await page.clock.runFor(5000);
      await page.evaluate(() => document.getElementById('audio').pause());
      await waitFor(async () => (await extras(app))['stats-hours-101']?.['2024-03-10-00'] >= 10);
      const stored = await extras(app);
      assert.deepEqual(stored['stats-v1'], { '2024-03-09': 10, '2024-03-10': 10 });
      assert.deepEqual(stored['stats-hours-101'], { '2024-03-09-23': 10, '2024-03-10-00': 10 });

      await page.evaluate(() => PlayerV1.statsDialog());
      const view = async (label) => {
        await page.click(`.stats-dialog .tool-tab:has-text("${label}")`);
        return page.evaluate(() => ({
          total: document.querySelector('.stats-total-value').textContent,
          rows: [...document.querySelectorAll('.stats-row')].map((r) => [r.querySelector('.stats-label').textContent, r.querySelector('.stats-time').textContent]),
          note: !!document.querySelector('.stats-note'),
        }));
      };
      const day = await view('Dia');
      assert.equal(day.rows.length, 24);
      assert.deepEqual(day.rows[0], ['00:00', '0:10']);
      assert.deepEqual(day.rows[23], ['23:00', '0:00']);
      assert.equal(day.total, '0:10');
      assert.equal(day.note, false);
      const month = await view('Mês');
      assert.equal(month.rows.length, 31);
      assert.deepEqual([month.rows[8], month.rows[9]], [['9', '0:10'], ['10', '0:10']]);
      assert.equal(month.total, '0:20');
      const year = await view('Ano');
      assert.equal(year.rows.length, 12);
      assert.deepEqual(year.rows[2], ['mar.', '0:20']);

      // a day total from before the hourly table gets the note
      await page.evaluate(() => LocalExtras.put('stats-v1', { ...LocalExtras.get('stats-v1', {}), '2024-03-10': 600 }));
      assert.equal((await view('Dia')).note, true);
    } finally {
      await close();
    }
  });
});

describe('silence reduction', () => {
  test('a silent stretch plays at max(speed, min(3, 2.5 × speed)) from its 700th millisecond', async () => {
    const { page, close } = await listeningApp({ episodes: [{ name: 's', seconds: 8, silences: [[2, 5]] }] });
    try {
      await page.evaluate(() => LocalExtras.put('silence-general', true));
      for (const [speed, fast] of [[1, 2.5], [1.5, 3]]) {
        await page.evaluate((s) => api('settings', { speed: s }).then(() => loadState(false)), speed);
        await play(page, 0);
        await page.waitForFunction(() => !document.getElementById('audio').paused);
        const seen = await page.evaluate((fast) => new Promise((resolve) => {
          const a = document.getElementById('audio');
          a.addEventListener('ratechange', function once() {
            if (a.playbackRate !== fast) return;
            a.removeEventListener('ratechange', once);
            resolve(a.currentTime);
          });
          setTimeout(() => resolve(null), 9000);
        }), fast);
        assert.ok(seen !== null, `speed ${speed}: never reached ${fast}`);
        assert.ok(seen > 2.5 && seen < 4, `speed ${speed}: sped up at ${seen} s`);
        await page.waitForFunction((s) => document.getElementById('audio').playbackRate === s || document.getElementById('audio').ended, speed, { timeout: 10000 });
        const a = await page.evaluate(() => ({ t: document.getElementById('audio').currentTime, rate: document.getElementById('audio').playbackRate }));
        assert.ok(a.t > 5, `back to ${speed} only once the sound returned (at ${a.t})`);
        await page.evaluate(() => { const a = document.getElementById('audio'); a.pause(); a.currentTime = 0; });
      }
    } finally {
      await close();
    }
  });
});
