// Episode rows and the podcast page in a real browser, against the program and
// real WAV episodes: where the focus goes after each redraw, what a reader
// hears for a row, the tab keys, the writing direction, and the requests each
// row button sends beside those of the player it stands in for.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { closeBrowser, fake, stateReply } from './lib/browser.mjs';
import { call, tempDir } from './lib/program.mjs';
import { keyOf } from './lib/library.mjs';
import { audioURL, feedURL, listeningApp } from './lib/listening.mjs';
import { wavRoute } from '../fakes/audio.mjs';

after(closeBrowser);

const shots = process.env.DIZUDOR_SHOTS;
const podcast = { title: 'Programa de Teste', feed: feedURL, artwork: '', author: 'Autora' };
const episodes = (n, seconds = 3) => Array.from({ length: n }, (_, i) => ({ name: `e${i}`, seconds }));
const url = (i) => audioURL(`e${i}`);
const key = (i) => keyOf(url(i));
// The record the program keeps of the test feed's i-th episode.
const episodeOf = (i, seconds = 3) =>
  ({ id: `guid-e${i}`, title: `Episódio ${i + 1}`, url: url(i), date: Date.UTC(2024, 0, 1 + i), link: '', duration: seconds });

// A data folder whose library has these entries: [[episode index, fields]].
function folderWith(entries, settings = {}) {
  const dir = tempDir('dizudor-rows-');
  fs.mkdirSync(path.join(dir, 'audio'), { recursive: true, mode: 0o700 });
  const all = {};
  for (const [i, fields] of entries) {
    const entry = { podcast, episode: episodeOf(i), position: 0, duration: 3, favorite: false, completed: false, downloaded: false,
      updated: Date.UTC(2025, 0, 1), ...fields };
    all[key(i)] = entry;
    if (entry.downloaded) fs.writeFileSync(path.join(dir, 'audio', key(i) + '.media'), 'x');
  }
  fs.writeFileSync(path.join(dir, 'library.json'), JSON.stringify({ schema: 1, subscriptions: {}, entries: all, last: '',
    settings: { onboarded: true, ...settings }, orders: {}, seen: {} }));
  return dir;
}

const until = (page, fn, arg, timeout = 20000) => page.waitForFunction(fn, arg, { timeout });
const toastIs = (page, text) => until(page, (t) => document.getElementById('toast').textContent === t, text);
const row = (i) => `#content .row[data-key="${url(i)}"]`;

async function openPodcast(page) {
  await page.evaluate((f) => openFeed({ feed: f, title: 'x' }), feedURL);
  await page.waitForSelector('#content .feed-head');
}

// The focused element, told by what survives a redraw.
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  const item = a && a.closest('[data-key]');
  return { tag: a.tagName, key: item ? item.dataset.key : '', name: a.dataset.act || a.dataset.focus || a.dataset.tab || '',
    text: a.getAttribute('aria-label') || a.textContent.trim() };
});

// The bodies posted to a route, oldest first.
function posted(page, route) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/' + route) bodies.push(JSON.parse(r.postData() || 'null'));
  });
  return bodies;
}

async function eventually(check, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > end) throw err;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

const redrawn = (page, since) => until(page, (n) => renderEpoch > n, since);
const epoch = (page) => page.evaluate(() => renderEpoch);

describe('focus across redraws', () => {
  test('subscribing, switching tabs and a background redraw keep the focused control and the scroll', async () => {
    const { page, app, close, errors } = await listeningApp({ episodes: episodes(30), dataDir: folderWith([[29, { completed: true }]]) });
    try {
      await openPodcast(page);
      await page.focus('[data-focus="subscribe"]');
      await page.keyboard.press('Enter');
      await until(page, () => document.querySelector('[data-focus="subscribe"]').textContent === '✓ Subscrito');
      assert.deepEqual(await focused(page), { tag: 'BUTTON', key: '', name: 'subscribe', text: '✓ Subscrito' });

      for (const [tab, rows] of [['heard', 1], ['unheard', 29]]) {
        await page.focus(`#feed-tab-${tab}`);
        await page.keyboard.press('Enter');
        await page.waitForSelector(`#feed-tab-${tab}[aria-selected="true"]`);
        assert.equal(await page.$$eval('#content .row', (r) => r.length), rows);
        assert.deepEqual(await focused(page), { tag: 'BUTTON', key: '', name: tab, text: tab === 'heard' ? 'Ouvidos' : 'Por ouvir' });
      }

      // a download job of another episode changes: the 3 s refresh draws the page again
      await page.evaluate(() => { document.getElementById('content').scrollTop = 1200; });
      // a button the row makes only when it comes near the screen
      await page.focus(`${row(20)} [data-act="download"]`);
      const scroll = await page.evaluate(() => document.getElementById('content').scrollTop);
      assert.ok(scroll > 1000, `scrolled to ${scroll}`);
      const before = await epoch(page);
      const reply = await call(app, 'POST', '/api/entry', { body: { podcast, episode: episodeOf(25), op: 'download' } });
      assert.equal(reply.status, 200);
      await redrawn(page, before);
      assert.deepEqual(await focused(page), { tag: 'BUTTON', key: url(20), name: 'download', text: 'Descarregar' });
      assert.equal(await page.evaluate(() => document.getElementById('content').scrollTop), scroll);
      // a focus the user put down stays down, however often the view is drawn
      await page.evaluate(() => { document.activeElement.blur(); render(); render(); });
      assert.equal(await page.evaluate(() => document.activeElement === document.body), true);

      // a card that goes with its subscription hands the focus to the view's heading
      await page.evaluate(() => nav('subs'));
      await page.focus(`#content .card[data-key="${feedURL}"] [data-act="sub"]`);
      await page.keyboard.press('Enter');
      await toastIs(page, 'Subscrição removida.');
      await page.waitForSelector('#content .empty');
      assert.deepEqual(await page.evaluate(() => [document.activeElement.tagName, document.activeElement.textContent]), ['H1', 'Subscrições']);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a removal hands the focus to the next row, then the one before, then the heading; a dialog closed over a redraw finds its row again', async () => {
    const dataDir = folderWith([0, 1, 2].map((i) => [i, { downloaded: true }]));
    const { page, close, errors } = await listeningApp({ episodes: episodes(3), dataDir });
    try {
      await page.click('[data-nav="library"]');
      await page.waitForSelector('#content .row');
      const remove = async (i, answer) => {
        await page.focus(`${row(i)} [data-act="remove"]`);
        await page.keyboard.press('Enter');
        await page.waitForSelector('dialog.confirm[open]');
        await page.click(`dialog.confirm button:text-is("${answer}")`);
        if (answer === 'Confirmar') await until(page, (s) => !document.querySelector(s), row(i));
      };
      const open = (i) => ({ tag: 'BUTTON', key: url(i), name: 'open', text: `Abrir leitor: Episódio ${i + 1}` });

      await remove(1, 'Confirmar');
      assert.deepEqual(await focused(page), open(2));

      // the view is drawn again while the question is open; cancelling it comes back to the same button
      await page.focus(`${row(2)} [data-act="remove"]`);
      await page.keyboard.press('Enter');
      await page.waitForSelector('dialog.confirm[open]');
      await page.evaluate(() => render());
      await page.keyboard.press('Escape');
      await until(page, () => !document.querySelector('dialog.confirm'));
      assert.deepEqual(await focused(page), { tag: 'BUTTON', key: url(2), name: 'remove', text: 'Retirar episódio' });

      await remove(2, 'Confirmar');
      assert.deepEqual(await focused(page), open(0));
      await remove(0, 'Confirmar');
      await page.waitForSelector('#content .empty');
      assert.deepEqual(await page.evaluate(() => [document.activeElement.tagName, document.activeElement.textContent]), ['H1', 'Biblioteca']);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('reading the rows', () => {
  test('a row is named by its title and described by its podcast, date, length and marks; its buttons follow its state', async () => {
    // [entry fields or null, job or null, phrases in the description, phrases not in it, download label, offers "mark as heard"]
    const cases = [
      [null, null, ['0:03'], ['Ouvido', 'Retomar', 'Offline', 'Favorito', 'Em fila', 'A descarregar'], 'Descarregar', true],
      [{ position: 75, duration: 240 }, null, ['Retomar 1:15', '4:00'], ['Ouvido', '0:03'], 'Descarregar', true],
      [{ completed: true }, null, ['✓ Ouvido'], ['Retomar'], 'Descarregar', false],
      [{ downloaded: true, favorite: true }, null, ['Offline', 'Favorito'], ['Noutro dispositivo'], 'Remover download', true],
      [{ sharedDownload: true }, null, ['Noutro dispositivo · online'], ['Offline'], 'Descarregar', true],
      [{}, { status: 'queued', received: 0, total: 0 }, ['Em fila'], ['A descarregar'], 'Cancelar download', true],
      [{}, { status: 'downloading', received: 10, total: 40 }, ['A descarregar'], ['Em fila'], 'Cancelar download', true],
      [{}, { status: 'error', received: 0, total: 0, error: 'download incompleto' }, ['Download: download incompleto'], ['A descarregar'], 'Descarregar', true],
    ];
    const reply = stateReply();
    cases.forEach(([fields, job], i) => {
      if (fields) reply.state.entries[key(i)] = { podcast, episode: episodeOf(i), position: 0, duration: 3, favorite: false, completed: false, downloaded: false, updated: 1, ...fields };
      if (job) reply.jobs[key(i)] = job;
    });
    const { page, context, close } = await listeningApp({ episodes: episodes(cases.length), before: (p) => fake(p, 'state', { body: reply }) });
    try {
      await openPodcast(page);
      // the completed one is under the other tab
      const drawn = async () => {
        const cdp = await context.newCDPSession(page);
        const { nodes } = await cdp.send('Accessibility.getFullAXTree');
        await cdp.detach();
        return nodes.filter((n) => n.role && n.role.value === 'button' && String(n.name && n.name.value).startsWith('Abrir leitor: '))
          .map((n) => ({ name: n.name.value, description: (n.description && n.description.value) || '' }));
      };
      const read = [...await drawn()];
      await page.click('#feed-tab-heard');
      read.push(...await drawn());
      const days = await page.evaluate((n) => Array.from({ length: n }, (_, i) => dateText(Date.UTC(2024, 0, 1 + i))), cases.length);
      for (const [i, [, , has, hasNot, download, heard]] of cases.entries()) {
        const title = `Episódio ${i + 1}`;
        const got = read.find((r) => r.name === 'Abrir leitor: ' + title);
        assert.ok(got, `row ${i} is read`);
        assert.ok(got.description.startsWith(`Programa de Teste ${days[i]}`), `${i}: ${got.description}`);
        for (const phrase of has) assert.ok(got.description.includes(phrase), `${i}: "${phrase}" in "${got.description}"`);
        for (const phrase of hasNot) assert.ok(!got.description.includes(phrase), `${i}: no "${phrase}" in "${got.description}"`);
        await page.click(i === 2 ? '#feed-tab-heard' : '#feed-tab-unheard');
        assert.equal(await page.getAttribute(`${row(i)} [data-act="download"]`, 'aria-label'), download, `row ${i}`);
        assert.equal(await page.$(`${row(i)} [data-act="heard"]`) !== null, heard, `row ${i}`);
      }
      // grouped by date, a row is still told its date, from the heading above it
      await page.evaluate(() => nav('library'));
      await page.waitForSelector('#content .row-date');
      const grouped = (await drawn()).find((r) => r.name === 'Abrir leitor: Episódio 4');
      // (the heading is drawn in capitals, and read as drawn)
      assert.equal(grouped.description.toLowerCase(), `Programa de Teste ${days[3]} 0:03 Offline Favorito`.toLowerCase());
      await openPodcast(page);
      // a running download shows how far it has come
      await page.waitForSelector(`${row(6)} [data-act="download"]`);
      assert.equal(await page.$eval(`${row(6)} [data-act="download"]`, (b) => b.style.getPropertyValue('--done')), '25%');
    } finally {
      await close();
    }
  });

  test('the two tabs are one tab stop, moved along by arrows, Home and End, and mirrored right to left', async () => {
    const { page, close } = await listeningApp({ episodes: episodes(3), dataDir: folderWith([[2, { completed: true }]]) });
    try {
      await openPodcast(page);
      const tabs = () => page.$$eval('#content [role="tab"]', (t) => t.map((x) => [x.dataset.tab, x.getAttribute('aria-selected'), x.tabIndex]));
      assert.deepEqual(await tabs(), [['unheard', 'true', 0], ['heard', 'false', -1]]);
      assert.equal(await page.getAttribute('#content [role="tabpanel"]', 'aria-labelledby'), 'feed-tab-unheard');
      await page.focus('#feed-tab-unheard');
      // key → the tab chosen and focused
      const steps = [['ArrowRight', 'heard'], ['ArrowRight', 'unheard'], ['End', 'heard'], ['Home', 'unheard'], ['ArrowLeft', 'heard']];
      for (const [press, want] of steps) {
        await page.keyboard.press(press);
        await page.waitForSelector(`#feed-tab-${want}[aria-selected="true"]`);
        assert.equal((await focused(page)).name, want, press);
        assert.equal(await page.getAttribute('#content [role="tabpanel"]', 'aria-labelledby'), `feed-tab-${want}`);
      }
      assert.deepEqual(await tabs(), [['unheard', 'false', -1], ['heard', 'true', 0]]);
      assert.deepEqual(await page.$$eval('#content .row-title', (n) => n.map((x) => x.textContent)), ['Episódio 3']);

      await page.evaluate(() => { I18n.set('ar'); I18n.apply(); render(); });
      await page.focus('#feed-tab-heard');
      await page.keyboard.press('ArrowRight');
      await page.waitForSelector('#feed-tab-unheard[aria-selected="true"]');
      await page.keyboard.press('ArrowLeft');
      await page.waitForSelector('#feed-tab-heard[aria-selected="true"]');
      assert.equal((await focused(page)).name, 'heard');
    } finally {
      await close();
    }
  });

  test('right to left, titles find their own direction and times read left to right', async () => {
    const xmlItems = [['Morning Show', 'e0'], ['حلقة الصباح', 'e1']];
    const { page, close } = await listeningApp({
      episodes: xmlItems.map(([title, name]) => ({ name, seconds: 3, title })),
      dataDir: folderWith([[0, { position: 1, duration: 3 }]], { language: 'ar' }),
    });
    try {
      assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
      await openPodcast(page);
      // found and read in one step: a redraw between the two would leave detached nodes without style
      const direction = (selector) => page.evaluate((s) => [...document.querySelectorAll(s)]
        .map((x) => [x.getAttribute('dir'), getComputedStyle(x).direction]), selector);
      assert.deepEqual(await direction('#content .row-title'), [['auto', 'ltr'], ['auto', 'rtl']]);
      assert.deepEqual(await direction('#content .row-podcast'), [['auto', 'ltr'], ['auto', 'ltr']]);
      assert.deepEqual(await direction('#content .feed-head .page-title'), [['auto', 'ltr']]);
      const times = await page.$$eval('#content .row-meta .media-time', (n) => n.map((x) => [x.textContent, getComputedStyle(x).direction, getComputedStyle(x).unicodeBidi]));
      assert.deepEqual(times, [['0:03', 'ltr', 'isolate'], ['0:01', 'ltr', 'isolate'], ['0:03', 'ltr', 'isolate']]);

      await page.click(`${row(0)} .row-open`);
      await page.waitForSelector('#modal[open] #full-clock');
      assert.deepEqual(await direction('#modal .full-title'), [['auto', 'ltr']]);
      assert.deepEqual(await direction('#player-title'), [['auto', 'ltr']]);
      assert.deepEqual(await page.$$eval('#elapsed, #duration', (n) => n.map((x) => getComputedStyle(x).direction)), ['ltr', 'ltr']);
      await until(page, () => document.getElementById('full-clock').textContent === '0:01 / 0:03');
      // the position is drawn to the left of the length, as written
      const [first, last] = await page.$eval('#full-clock', (clock) => {
        const text = clock.firstChild;
        const at = (i) => { const r = document.createRange(); r.setStart(text, i); r.setEnd(text, i + 1); return r.getBoundingClientRect().left; };
        return [at(0), at(text.length - 1)];
      });
      assert.ok(first < last, `position at ${first}, length at ${last}`);

      // subscribed podcasts are cards with the same rule
      await page.click('#modal .full-back');
      await page.click('[data-focus="subscribe"]');
      await until(page, () => !!state.subscriptions && Object.keys(state.subscriptions).length === 1);
      await page.evaluate(() => nav('subs'));
      assert.deepEqual(await direction('#content .card-title'), [['auto', 'ltr']]);
    } finally {
      await close();
    }
  });
});

describe('row buttons', () => {
  test('play starts its episode with the tab as the queue, and pauses it when it plays', async () => {
    const { page, close, errors } = await listeningApp({ episodes: episodes(4, 20), dataDir: folderWith([[1, { completed: true }]]) });
    try {
      const entries = posted(page, 'entry');
      await openPodcast(page);
      await page.click(`${row(2)} [data-act="play"]`);
      await until(page, () => !document.getElementById('audio').paused);
      assert.deepEqual(entries.at(-1), { podcast: entries.at(-1).podcast, episode: entries.at(-1).episode, op: 'play' });
      assert.equal(entries.at(-1).episode.url, url(2));
      assert.equal(await page.evaluate(() => currentKey), key(2));
      assert.deepEqual(await page.evaluate(() => queue.map((r) => r.episode.url)), [url(0), url(2), url(3)]);
      assert.equal(await page.evaluate(() => $('modal').open), false);
      await until(page, (s) => document.querySelector(s).getAttribute('aria-label') === 'Pausa', `${row(2)} [data-act="play"]`);
      assert.equal(await page.getAttribute(`${row(0)} [data-act="play"]`, 'aria-label'), 'Reproduzir');

      await page.click(`${row(2)} [data-act="play"]`);
      await until(page, () => document.getElementById('audio').paused);
      // the row is redrawn on the pause event, a moment later
      await until(page, (s) => document.querySelector(s).getAttribute('aria-label') === 'Reproduzir', `${row(2)} [data-act="play"]`);
      // another row's button moves playback there, within the same queue
      await page.click(`${row(3)} [data-act="play"]`);
      await until(page, (k) => currentKey === k && !document.getElementById('audio').paused, key(3));
      assert.deepEqual(await page.evaluate(() => queue.map((r) => r.episode.url)), [url(0), url(2), url(3)]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('download asks exactly what the full player asks, cancels a running job, and will not remove what is playing', async () => {
    const slow = { ...wavRoute('audio.fake.test', '/e0.wav', { seconds: 3 }), bodyDelayMs: 30000, bodyDelayAfter: 1024 };
    const { page, close, errors } = await listeningApp({ episodes: episodes(2, 20), extra: [slow] });
    try {
      const entries = posted(page, 'entry');
      const cancels = posted(page, 'cancel');
      await openPodcast(page);
      const label = (i) => page.getAttribute(`${row(i)} [data-act="download"]`, 'aria-label');
      const labelIs = (i, text) => until(page, ([s, t]) => document.querySelector(s).getAttribute('aria-label') === t, [`${row(i)} [data-act="download"]`, text]);
      assert.equal(await label(0), 'Descarregar');
      await page.click(`${row(0)} [data-act="download"]`);
      await toastIs(page, 'Download colocado em fila.');
      const fromRow = entries.at(-1);
      await labelIs(0, 'Cancelar download');
      await page.click(`${row(0)} [data-act="download"]`);
      await toastIs(page, 'Download cancelado.');
      assert.deepEqual(cancels, [{ key: key(0) }]);
      await labelIs(0, 'Descarregar');

      await page.click(`${row(0)} .row-open`);
      await page.waitForSelector('#modal[open] #full-download');
      assert.equal(await page.textContent('#full-download'), '↓ Descarregar');
      const before = entries.length;
      await page.click('#full-download');
      await toastIs(page, 'Download colocado em fila.');
      const fromPlayer = entries.slice(before).find((b) => b.op === 'download');
      assert.deepEqual(fromRow, fromPlayer);
      assert.equal(fromRow.episode.url, url(0));
      await page.click('#full-download');
      await toastIs(page, 'Download cancelado.');
      await page.click('#modal .full-back');

      // a finished download offers its removal, refused while that episode plays
      await page.click(`${row(1)} [data-act="download"]`);
      await labelIs(1, 'Remover download');
      assert.equal(await page.getAttribute(`${row(1)} [data-act="download"]`, 'data-state'), 'done');
      await page.click(`${row(1)} [data-act="play"]`);
      await until(page, () => !document.getElementById('audio').paused);
      await page.click(`${row(1)} [data-act="download"]`);
      await toastIs(page, 'Pausa o leitor antes de remover o download.');
      assert.equal(await page.$('dialog.confirm'), null);
      await page.click(`${row(1)} [data-act="play"]`);
      await until(page, () => document.getElementById('audio').paused);
      await page.click(`${row(1)} [data-act="download"]`);
      assert.equal(await page.textContent('dialog.confirm .dialog-title'), 'Retirar episódio');
      await page.click('dialog.confirm button:text-is("Cancelar")');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('"Descarregar todos" asks for every unheard episode not on this computer, and the program works through them', async () => {
    const dataDir = folderWith([[0, { completed: true }], [1, { downloaded: true }], [2, { dismissed: true, downloadDismissed: true }],
      [3, { position: 1 }]]);
    const slow = { ...wavRoute('audio.fake.test', '/e6.wav', { seconds: 3 }), bodyDelayMs: 30000, bodyDelayAfter: 1024 };
    const { page, app, close, errors } = await listeningApp({ episodes: episodes(7), extra: [slow], dataDir });
    try {
      assert.equal((await call(app, 'POST', '/api/entry', { body: { podcast, episode: episodeOf(6), op: 'download' } })).status, 200);
      await page.evaluate(() => loadState(false));
      const entries = posted(page, 'entry');
      await openPodcast(page);
      await page.click('[data-focus="download-all"]');
      await toastIs(page, '3 downloads colocados em fila.');
      assert.deepEqual(entries.map((b) => [b.op, b.episode.url]), [3, 4, 5].map((i) => ['download', url(i)]));
      assert.deepEqual(entries.map((b) => b.podcast.feed), [feedURL, feedURL, feedURL]);
      await eventually(async () => {
        const { state, jobs } = (await call(app, 'GET', '/api/state')).json;
        assert.deepEqual([3, 4, 5].map((i) => [state.entries[key(i)].downloaded, jobs[key(i)].status]), [[true, 'done'], [true, 'done'], [true, 'done']]);
        assert.equal(jobs[key(6)].status, 'downloading');
        assert.equal(state.entries[key(2)].dismissed, true);
      });
      await until(page, (s) => !!document.querySelector(s), `${row(5)} .mark.offline`);
      assert.deepEqual(await focused(page), { tag: 'BUTTON', key: '', name: 'download-all', text: 'Descarregar todos' });
      await page.click('[data-focus="download-all"]');
      await toastIs(page, 'Todos os episódios por ouvir já estão descarregados.');
      assert.equal(entries.length, 3);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('"Marcar como ouvido" sends the report the end of an episode sends, for one episode and for the whole podcast', async () => {
    const list = [...episodes(4), { name: 'e4', seconds: 1 }];
    const { page, app, close, errors } = await listeningApp({ episodes: list, dataDir: folderWith([[1, { position: 1, duration: 3 }]]) });
    try {
      const reports = posted(page, 'progress');
      const entries = posted(page, 'entry');
      await openPodcast(page);
      // the reference: an episode played to its end
      await page.click(`${row(4)} [data-act="play"]`);
      await eventually(() => assert.ok(reports.some((r) => r.done)));
      const ended = reports.find((r) => r.done);
      assert.deepEqual(ended, { key: key(4), position: 0, duration: 1, done: true, active: false });
      await until(page, (s) => !document.querySelector(s), row(4));

      // a started episode, then one never opened (its entry is made first)
      await page.focus(`${row(1)} [data-act="heard"]`);
      await page.keyboard.press('Enter');
      await toastIs(page, 'Episódio marcado como ouvido.');
      assert.deepEqual(reports.at(-1), { ...ended, key: key(1), duration: 3 });
      await until(page, (s) => !document.querySelector(s), row(1));
      assert.deepEqual(await focused(page), { tag: 'BUTTON', key: url(2), name: 'open', text: 'Abrir leitor: Episódio 3' });
      const made = entries.length;
      await page.click(`${row(0)} [data-act="heard"]`);
      await until(page, (s) => !document.querySelector(s), row(0));
      assert.deepEqual(entries.slice(made).map((b) => [b.op, b.episode.url]), [['prepare', url(0)]]);
      assert.deepEqual(reports.at(-1), { ...ended, key: key(0), duration: 3 });

      // the whole podcast, after a question
      const sent = reports.length;
      await page.click('[data-focus="heard-all"]');
      assert.equal(await page.textContent('dialog.confirm .dialog-text'), 'Marcar todos os episódios deste podcast como ouvidos?');
      await page.click('dialog.confirm button:text-is("Cancelar")');
      assert.equal(reports.length, sent);
      await page.focus('[data-focus="heard-all"]');
      await page.keyboard.press('Enter');
      await page.click('dialog.confirm button:text-is("Marcar como ouvido")');
      await toastIs(page, '2 episódios marcados como ouvidos.');
      assert.deepEqual(reports.slice(sent).map((r) => r.key).sort(), [key(2), key(3)].sort());
      for (const r of reports.slice(sent)) assert.deepEqual(r, { ...ended, key: r.key, duration: 3 });
      const { state } = (await call(app, 'GET', '/api/state')).json;
      assert.deepEqual([0, 1, 2, 3, 4].map((i) => state.entries[key(i)].completed), [true, true, true, true, true]);
      await page.waitForSelector('#content .empty');
      assert.equal(await page.textContent('#content .empty-title'), 'Sem episódios por ouvir');
      assert.equal((await focused(page)).name, 'heard-all');
      await page.click('[data-focus="heard-all"]');
      await toastIs(page, 'Todos os episódios já estão marcados como ouvidos.');
      assert.equal(await page.$('dialog.confirm'), null);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('the row buttons wait for the pointer on a wide window and stay shown on a narrow one, in both themes', async () => {
    const dataDir = folderWith([[0, { position: 1, duration: 3, favorite: true }], [1, { downloaded: true }], [2, { completed: true }]]);
    for (const theme of ['dark', 'light']) {
      for (const width of [1280, 500]) {
        const { page, close } = await listeningApp({ episodes: episodes(6), dataDir, context: { viewport: { width, height: 800 }, colorScheme: theme } });
        try {
          await openPodcast(page);
          await page.mouse.move(width - 2, 2);
          await page.waitForSelector(`${row(3)} .row-quick`);
          const opacity = () => page.$$eval(`${row(3)} .row-quick`, (b) => b.map((x) => getComputedStyle(x).opacity));
          if (width === 1280) {
            await until(page, (s) => [...document.querySelectorAll(s)].every((b) => getComputedStyle(b).opacity === '0'), `${row(3)} .row-quick`);
            await page.hover(row(3));
            await until(page, (s) => [...document.querySelectorAll(s)].every((b) => getComputedStyle(b).opacity === '1'), `${row(3)} .row-quick`);
          } else {
            assert.deepEqual(await opacity(), ['1', '1', '1']);
          }
          // nothing of a row spills out of it, and its texts keep their room
          const boxes = await page.$$eval('#content .row', (rows) => rows.map((r) => {
            const box = r.getBoundingClientRect();
            const open = r.querySelector('.row-open').getBoundingClientRect();
            const buttons = [...r.querySelectorAll('.row-actions button')].map((b) => b.getBoundingClientRect());
            return { inside: buttons.every((b) => b.left >= box.left && b.right <= box.right + 0.5 && b.bottom <= box.bottom + 0.5),
              apart: buttons.every((b) => b.top >= open.bottom - 0.5 || b.left >= open.right - 0.5), text: open.width };
          }));
          for (const b of boxes) {
            assert.ok(b.inside && b.apart, JSON.stringify(b));
            assert.ok(b.text > 200, JSON.stringify(b));
          }
          assert.ok(await page.evaluate(() => { const c = document.getElementById('content'); return c.scrollWidth <= c.clientWidth; }));
          if (shots) {
            fs.mkdirSync(shots, { recursive: true });
            if (width === 1280) await page.hover(row(0));
            else await page.$eval('#content .tab-bar', (bar) => bar.scrollIntoView());
            await page.screenshot({ path: path.join(shots, `podcast-rows-${width}-${theme}.png`) });
          }
        } finally {
          await close();
        }
      }
    }
  });
});
