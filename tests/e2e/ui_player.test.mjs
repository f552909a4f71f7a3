// The player in a real browser on real WAV episodes: position reports and their
// spacing, resuming at the stored position, the end of an episode and the
// queue, speed, the full player, sharing and the last report on closing.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { closeBrowser } from './lib/browser.mjs';
import { call, localExtras } from './lib/program.mjs';
import { audioState, audioURL, feedURL, listeningApp, play, recordReports } from './lib/listening.mjs';

after(closeBrowser);

const keyOf = (name) => createHash('sha256').update(audioURL(name)).digest('hex');
const serverEntry = async (app, name) => (await call(app, 'GET', '/api/state')).json.state.entries[keyOf(name)];

// Stores a position (or a finished mark) for an episode, as another session would have.
function store(page, i, { position = 0, done = false } = {}) {
  return page.evaluate(async ({ feed, i, position, done }) => {
    const result = await api('feed?url=' + encodeURIComponent(feed));
    const { key } = await api('entry', { podcast: result.podcast, episode: result.episodes[i], op: 'select' });
    await api('progress', { key, position, duration: 0, done, active: false });
    await loadState(false);
  }, { feed: feedURL, i, position, done });
}

const waitTime = (page, seconds, timeout = 20000) =>
  page.waitForFunction((s) => document.getElementById('audio').currentTime >= s, seconds, { timeout });

describe('position reports', () => {
  test('while playing they are 5 s apart; pausing sends one at once', async () => {
    const { page, app, close, errors } = await listeningApp({ episodes: [{ name: 'a', seconds: 20 }] });
    try {
      const reports = await recordReports(page);
      await play(page, 0);
      assert.equal(await page.textContent('#player-title'), 'Episódio 1');
      assert.equal(await page.textContent('#player-sub'), 'Programa de Teste');
      await waitTime(page, 11);
      assert.equal(await page.getAttribute('#play', 'aria-label'), 'Pausa');
      assert.match(await page.textContent('#elapsed'), /^0:1[01]$/);
      assert.equal(await page.textContent('#duration'), '0:20');
      const playing = reports.slice();
      assert.ok(playing.length >= 2, `reports while playing: ${playing.length}`);
      for (let i = 1; i < playing.length; i++) {
        assert.ok(playing[i].at - playing[i - 1].at >= 4500, `reports ${i - 1} and ${i} are ${playing[i].at - playing[i - 1].at} ms apart`);
        assert.ok(playing[i].body.position > playing[i - 1].body.position);
      }
      for (const r of playing) {
        assert.equal(r.body.key, keyOf('a'));
        assert.equal(r.body.active, true);
        assert.equal(r.body.done, false);
        assert.equal(r.body.duration, 20);
      }

      const before = reports.length;
      const pausedAt = Date.now();
      await page.click('#play');
      await page.waitForFunction(() => document.getElementById('audio').paused);
      await waitFor(() => reports.length > before);
      const last = reports.at(-1);
      assert.ok(last.at - pausedAt < 2000, 'the pause report did not wait for the 5 s spacing');
      assert.equal(last.body.active, false);
      const { time } = await audioState(page);
      assert.ok(Math.abs(last.body.position - time) < 0.3, `${last.body.position} vs ${time}`);
      assert.equal(await page.getAttribute('#play', 'aria-label'), 'Reproduzir');
      assert.ok(Math.abs((await serverEntry(app, 'a')).position - last.body.position) < 0.01);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a stored position is shown at once, applied when the length is known, and never overwritten by 0', async () => {
    const { page, app, close } = await listeningApp({ episodes: [{ name: 'long', seconds: 60 }, { name: 'short', seconds: 3 }] });
    try {
      // [episode, stored position, where playback must start]
      const cases = [[0, 40, 40], [1, 100, 2.8]];
      for (const [i, stored, start] of cases) {
        await store(page, i, { position: stored });
        const reports = await recordReports(page);
        // hold the audio back so that the pending jump can be seen
        let release;
        const held = new Promise((r) => { release = r; });
        await page.route('**/api/media**', async (route) => { await held; await route.continue(); });
        await play(page, i, { start: false });
        assert.equal(await page.textContent('#elapsed'), i === 0 ? '0:40' : '1:40');
        release();
        await page.waitForFunction(() => pendingSeek === null);
        const { time } = await audioState(page);
        assert.ok(Math.abs(time - start) < 0.05, `episode ${i}: starts at ${time}, not ${start}`);
        await page.unroute('**/api/media**');
        await page.unroute('**/api/progress');
        assert.deepEqual(reports.filter((r) => r.body.position < start - 0.5).map((r) => r.body), []);
      }

      // after a reload the last episode comes back paused where it was
      await store(page, 0, { position: 40 });
      const reports = await recordReports(page);
      await page.reload();
      await page.waitForFunction(() => current && pendingSeek === null && document.getElementById('audio').duration > 0);
      assert.equal(await page.textContent('#player-title'), 'Episódio 1');
      assert.equal(await page.textContent('#elapsed'), '0:40');
      assert.equal((await audioState(page)).paused, true);
      await page.click('#play');
      await waitTime(page, 41);
      await page.click('#play');
      await waitFor(() => reports.some((r) => r.body.active === false));
      assert.ok(reports.length > 0);
      for (const r of reports) assert.ok(r.body.position >= 40, `report at ${r.body.position}`);
      assert.ok((await serverEntry(app, 'long')).position >= 40);
    } finally {
      await close();
    }
  });

  test('closing the window hands the last position to the beacon, once', async () => {
    // counted where the page's origin keeps it, to be read after the page is gone
    const counting = (p) => p.addInitScript(() => {
      const send = navigator.sendBeacon.bind(navigator);
      navigator.sendBeacon = (url, data) => {
        localStorage.setItem('beacons', String(Number(localStorage.getItem('beacons') || 0) + 1));
        return send(url, data);
      };
    });
    const { page, app, context, close } = await listeningApp({ episodes: [{ name: 'a', seconds: 60 }], before: counting });
    try {
      const reports = await recordReports(page);
      await play(page, 0);
      await waitFor(() => reports.length > 0);
      await waitTime(page, 0.5);
      // a jump the 5 s reports have not carried yet
      await page.evaluate(() => seekBy(30));
      await page.close({ runBeforeUnload: true });
      await waitFor(async () => (await serverEntry(app, 'a')).position >= 30);
      const entry = await serverEntry(app, 'a');
      assert.equal(entry.completed, false);
      assert.ok(entry.position < 40);
      const later = await context.newPage();
      await later.goto(new URL('/logo.png', app.address).href);
      assert.equal(await later.evaluate(() => localStorage.getItem('beacons')), '1');
    } finally {
      await close();
    }
  });
});

describe('end of an episode and the queue', () => {
  test('the next unfinished episode plays; after the last the bar is empty; play restarts a finished one', async () => {
    // the last one is long enough to be seen playing
    const episodes = ['a', 'b', 'c', 'd'].map((name) => ({ name, seconds: name === 'd' ? 4 : 1.5 }));
    const { page, app, close } = await listeningApp({ episodes });
    try {
      await store(page, 1, { done: true });
      await store(page, 2, { done: true });
      const reports = await recordReports(page);
      await play(page, 0, { full: true });
      await page.waitForFunction(() => current && current.episode.title === 'Episódio 4' && !document.getElementById('audio').paused,
        null, { timeout: 15000 });
      assert.ok(await page.evaluate(() => fullOpen()), 'the full player stays open for the next episode');
      await page.waitForFunction(() => !current, null, { timeout: 15000 });
      assert.equal(await page.textContent('#player-title'), 'Nenhum episódio');
      assert.equal(await page.textContent('#player-sub'), 'Escolhe um episódio para ouvir');
      for (const id of ['#play', '#previous', '#next', '#back10', '#forward30', '#seek', '#p-fav', '#expand', '#player-title']) {
        assert.equal(await page.isDisabled(id), true, id);
      }
      assert.equal(await page.evaluate(() => $('modal').open), false);
      const finals = reports.filter((r) => r.body.done);
      assert.deepEqual(finals.map((r) => [r.body.key, r.body.position, r.body.active]),
        [[keyOf('a'), 0, false], [keyOf('d'), 0, false]]);
      assert.ok(Math.abs(finals[0].body.duration - 1.5) < 0.05);
      assert.equal((await serverEntry(app, 'a')).completed, true);

      // a finished episode shown in the player starts again from 0 with op "play"
      const ops = [];
      await page.route('**/api/entry', (route) => { ops.push(JSON.parse(route.request().postData()).op); return route.continue(); });
      await play(page, 3, { start: false });
      assert.equal((await serverEntry(app, 'd')).completed, true);
      await page.click('#play');
      await page.waitForFunction(() => !document.getElementById('audio').paused);
      assert.deepEqual(ops, ['select', 'play']);
      assert.equal((await serverEntry(app, 'd')).completed, false);
    } finally {
      await close();
    }
  });

  test('previous and next move through the queue, skipping removed episodes', async () => {
    const episodes = ['a', 'b', 'c'].map((name) => ({ name, seconds: 30 }));
    const { page, close } = await listeningApp({ episodes });
    try {
      await play(page, 2, { start: false });
      await page.click('#next');
      await toastSays(page, 'Não existem mais episódios na fila.');
      // b is removed from view, so « goes from c to a
      await store(page, 1);
      await page.evaluate(async () => { await api('dismiss-episode', { key: entryKey(queue[1].episode) }); await loadState(false); });
      await play(page, 2, { start: false });
      await page.click('#previous');
      await page.waitForFunction(() => current.episode.title === 'Episódio 1');
      assert.equal(await page.evaluate(() => queue.length), 3);
      await page.click('#previous');
      await toastSays(page, 'Não existem mais episódios na fila.');
    } finally {
      await close();
    }
  });
});

describe('speed', () => {
  test('the bar changes the account speed, or the podcast\'s own when it has one', async () => {
    const { page, app, close } = await listeningApp({ episodes: [{ name: 'a', seconds: 30 }] });
    try {
      await play(page, 0, { start: false });
      const options = await page.$$eval('#speed option', (list) => list.map((o) => o.textContent));
      assert.deepEqual(options, ['.5×', '.75×', '1×', '1.25×', '1.5×', '1.75×', '2×', '2.5×', '3×']);
      await page.selectOption('#speed', '1.5');
      await page.waitForFunction(() => state.settings.speed === 1.5);
      assert.equal((await audioState(page)).rate, 1.5);

      await page.evaluate((feed) => PlayerV1.option(feed, 'speed', 2), feedURL);
      assert.equal((await audioState(page)).rate, 2);
      await page.selectOption('#speed', '1.25');
      await page.waitForFunction(() => document.getElementById('audio').playbackRate === 1.25);
      // the rate changes at once; the store reaches the server a moment later
      const stored = async () => (await localExtras(app))['podcast-options'];
      await waitFor(async () => (await stored())?.[feedURL]?.speed === 1.25);
      assert.deepEqual(await stored(), { [feedURL]: { speed: 1.25 } });
      assert.equal((await call(app, 'GET', '/api/state')).json.state.settings.speed, 1.5);
      // the override survives the periodic state loads
      await page.evaluate(() => loadState(false));
      assert.equal((await audioState(page)).rate, 1.25);
    } finally {
      await close();
    }
  });
});

describe('full player', () => {
  test('its controls, favourite, download and the refusal to remove a playing download', async () => {
    const { page, close } = await listeningApp({ episodes: [{ name: 'a', seconds: 30 }] });
    try {
      await play(page, 0, { start: false });
      await page.click('#expand');
      await page.waitForSelector('#full-play');
      assert.equal(await page.textContent('.full-title'), 'Episódio 1');
      assert.equal(await page.textContent('.full-podcast'), 'Programa de Teste');
      assert.equal(await page.textContent('#full-clock'), '0:00 / 0:30');
      assert.equal(await page.getAttribute('#full-seek', 'aria-label'), 'Posição');
      assert.equal(await page.textContent('#full-fav'), '♡ Favorito');
      assert.equal(await page.textContent('#full-download'), '↓ Descarregar');
      for (const name of ['Regressar', 'Partilhar episódio', 'Anterior', 'Seguinte', 'Retroceder 10 segundos', 'Avançar 30 segundos']) {
        assert.equal(await page.locator(`#modal [aria-label="${name}"]`).count(), 1, name);
      }
      for (const text of ['Comunidade do podcast', 'Fila de reprodução', 'Marcadores', 'Capítulos', 'Partilhar desde este momento']) {
        assert.equal(await page.locator('#modal button', { hasText: text }).count(), 1, text);
      }

      await page.click('#full-fav');
      await page.waitForFunction(() => $('full-fav').textContent === '♥ Favorito');
      await toastSays(page, 'Adicionado aos favoritos.');
      assert.equal(await page.textContent('#p-fav'), '♥');

      await page.click('#full-download');
      await toastSays(page, 'Download colocado em fila.');
      await page.waitForFunction(() => current.downloaded && $('full-download').textContent === 'Remover download', null, { timeout: 15000 });
      await page.click('#full-play');
      await page.waitForFunction(() => !document.getElementById('audio').paused && $('full-play').textContent === 'Ⅱ');
      await page.click('#full-download');
      await toastSays(page, 'Pausa o leitor antes de remover o download.');
      assert.equal(await page.evaluate(() => current.downloaded), true);

      await page.click('#modal [aria-label="Regressar"]');
      assert.equal(await page.evaluate(() => $('modal').open), false);
    } finally {
      await close();
    }
  });

  test('sharing copies the title line and the address on the maker\'s site', async () => {
    const { page, context, close } = await listeningApp({ episodes: [{ name: 'a', seconds: 90 }] });
    try {
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      await play(page, 0, { start: false });
      await page.waitForFunction(() => pendingSeek === null && document.getElementById('audio').duration > 0);
      await page.evaluate(() => { document.getElementById('audio').currentTime = 65.7; });
      const id = createHash('sha256').update('guid-a').digest('hex');
      const cases = [
        [false, 'Episódio 1 — Programa de Teste', null],
        [true, 'Episódio 1 — Programa de Teste • 1:05', '65'],
      ];
      for (const [fromHere, line, t] of cases) {
        await page.evaluate((f) => shareCurrent(f), fromHere);
        assert.equal(await page.textContent('#toast'), 'Ligação copiada.');
        const [first, address] = (await page.evaluate(() => navigator.clipboard.readText())).split('\n');
        assert.equal(first, line);
        const u = new URL(address);
        assert.equal(u.protocol + '//' + u.host + u.pathname, 'https://brivane.app/episodio/');
        assert.equal(u.searchParams.get('feed'), feedURL);
        assert.equal(u.searchParams.get('id'), id);
        assert.equal(u.searchParams.get('podcast'), 'Programa de Teste');
        assert.equal(u.searchParams.get('t'), t);
      }
    } finally {
      await close();
    }
  });
});

// Actions report after their requests; the message may come a moment after the click.
async function toastSays(page, text) {
  await page.waitForFunction((t) => $('toast').textContent === t, text, { timeout: 5000 }).catch(() => {});
  assert.equal(await page.textContent('#toast'), text);
}

async function waitFor(check, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error('condition not reached: ' + check);
    await new Promise((r) => setTimeout(r, 50));
  }
}
