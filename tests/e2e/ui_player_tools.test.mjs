// The sleep timer (on the page's fake clock), chapters on the player, and
// video episodes played in a video element.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { closeBrowser } from './lib/browser.mjs';
import { call, localExtras } from './lib/program.mjs';
import { audioState, feedURL, listeningApp, play, recordReports, waitFor } from './lib/listening.mjs';
import { chaptersRoute } from '../fakes/podcasts.mjs';
import { videoRoute, webm } from './lib/video.mjs';

after(closeBrowser);

const keyOf = (url) => createHash('sha256').update(url).digest('hex');
const volume = (page) => page.evaluate(() => media().volume);

// Lets the page's clock run by ms and its timer tick once more.
async function run(page, ms) {
  await page.clock.fastForward(ms);
  await page.clock.runFor(300);
}

async function chooseSleep(page, label) {
  await page.click('#sleep');
  await page.getByRole('dialog', { name: 'Temporizador de sono' }).getByRole('button', { name: label, exact: true }).click();
  await page.waitForFunction(() => !$('sleep-dialog'));
}

describe('sleep timer', () => {
  test('fades the last 10 s, then pauses with a report and gives the volume back', async () => {
    const { page, close } = await listeningApp({ episodes: [{ name: 'a', seconds: 120 }] });
    try {
      await page.clock.install();
      await play(page, 0);
      await page.waitForFunction(() => !media().paused && pendingSeek === null);
      // the listener's own level, which the fade starts from and comes back to
      await page.evaluate(() => {
        $('volume').value = '0.6';
        $('volume').dispatchEvent(new Event('input'));
      });
      assert.equal(await page.isDisabled('#sleep'), false);
      await chooseSleep(page, '5 min');
      assert.match(await page.textContent('#sleep'), /^(5:00|4:59)$/);
      await run(page, 4 * 60000 + 30000);
      assert.match(await page.textContent('#sleep'), /^0:(29|30)$/);
      assert.match(await page.getAttribute('#sleep', 'aria-label'), /^Temporizador de sono 0:(29|30)$/);
      assert.equal(await volume(page), 0.6);

      await run(page, 25000);
      const fading = await volume(page);
      assert.ok(fading > 0.1 && fading < 0.4, `volume ${fading} five seconds before the end`);
      await run(page, 2000);
      assert.ok((await volume(page)) < fading, 'the volume keeps falling');
      assert.equal((await audioState(page)).paused, false);

      const reports = await recordReports(page);
      await run(page, 4000);
      await page.waitForFunction(() => media().paused);
      // one forced report of the pause; a 5 s report of the playing may land just before it
      const paused = () => reports.filter((r) => !r.body.active);
      await waitFor(() => paused().length > 0);
      const { time } = await audioState(page);
      assert.equal(paused().length, 1);
      assert.deepEqual(reports.slice(0, -1).map((r) => r.body.active), Array(reports.length - 1).fill(true));
      assert.equal(paused()[0].body.done, false);
      assert.ok(Math.abs(paused()[0].body.position - time) < 0.3);
      assert.equal(await volume(page), 0.6);
      assert.equal(await page.textContent('#sleep'), '');
    } finally {
      await close();
    }
  });

  test('pausing ends it; "the end of the episode" stops there instead of going on', async () => {
    const episodes = [{ name: 'a', seconds: 4 }, { name: 'b', seconds: 30 }];
    const { page, close } = await listeningApp({ episodes });
    try {
      await page.clock.install();
      await play(page, 1, { full: true });
      await page.waitForFunction(() => !media().paused);
      await page.click('#full-sleep');
      await page.getByRole('button', { name: '10 min', exact: true }).click();
      await page.waitForFunction(() => /^(9:5\d|10:00)$/.test($('full-sleep').textContent));
      await page.click('#full-play');
      await page.waitForFunction(() => media().paused);
      assert.equal(await page.textContent('#full-sleep'), 'Temporizador de sono');
      assert.equal(await page.evaluate(() => PlayerPlus.sleepState().mode), '');
      await page.click('#full-play');
      await page.waitForFunction(() => !media().paused);
      await run(page, 11 * 60000);
      assert.equal((await audioState(page)).paused, false, 'a cancelled timer no longer pauses');
      await page.keyboard.press('Escape');

      // episode a is shorter than the fade, so it plays faded from the start
      const reports = await recordReports(page);
      await play(page, 0);
      await chooseSleep(page, 'Fim do episódio');
      assert.equal(await page.getAttribute('#sleep', 'class'), 'ghost sleep on');
      await page.waitForFunction(() => !media().paused && media().currentTime > 1);
      await run(page, 0);
      const faded = await volume(page);
      assert.ok(faded < 0.4, `volume ${faded} near the end`);
      await page.waitForFunction(() => current && current.episode.title === 'Episódio 2', null, { timeout: 15000 });
      await waitFor(() => reports.some((r) => r.body.done));
      const state = await audioState(page);
      assert.equal(state.paused, true, 'the next episode waits');
      assert.ok(state.src, 'and is loaded');
      assert.equal(await volume(page), 1);
      assert.equal(await page.textContent('#sleep'), '');
      assert.deepEqual(reports.filter((r) => r.body.done).map((r) => r.body.key), [keyOf('https://audio.fake.test/a.wav')]);
    } finally {
      await close();
    }
  });
});

describe('chapters in the player', () => {
  test('the title follows the position; marks on the sliders; steps to the chapters', async () => {
    const doc = { chapters: [{ startTime: 0, title: 'Abertura' }, { startTime: 20, title: 'Entrevista' }, { startTime: 45, title: 'Despedida' }] };
    const { page, close } = await listeningApp({
      episodes: [{ name: 'a', seconds: 60, chaptersUrl: 'https://cdn.fake.test/a.json' }],
      extra: [chaptersRoute('cdn.fake.test', '/a.json', doc)],
    });
    try {
      await play(page, 0, { start: false, full: true });
      await page.waitForFunction(() => pendingSeek === null && media().duration > 0 && !$('full-chapter').hidden);
      const at = async (seconds) => {
        await page.evaluate((s) => { media().currentTime = s; updatePlayer(); }, seconds);
        return [await page.textContent('#full-chapter'), await page.textContent('#player-sub')];
      };
      // [position, chapter shown]
      for (const [position, chapter] of [[0, 'Abertura'], [19.9, 'Abertura'], [20, 'Entrevista'], [50, 'Despedida']]) {
        assert.deepEqual(await at(position), [chapter, 'Programa de Teste • ' + chapter], `at ${position}`);
      }
      // a chapter at 0 needs no mark; the others sit where they start
      for (const seek of ['#seek', '#full-seek']) {
        const marks = await page.$$eval(`${seek} ~ .chapter-ticks .chapter-tick, .seek-wrap:has(${seek}) .chapter-tick`,
          (list) => [...new Set(list)].map((t) => t.style.getPropertyValue('--at')));
        assert.deepEqual(marks.map(Number).map((n) => n.toFixed(4)), ['0.3333', '0.7500'], seek);
        assert.equal(await page.getAttribute(`.seek-wrap:has(${seek}) .chapter-ticks`, 'aria-hidden'), 'true');
      }

      // [from, button, to]: back goes to the start of this chapter past 3 s in, else to the one before
      const cases = [
        [50, '#full-chapter-prev', 45],
        [46, '#full-chapter-prev', 20],
        [21, '#full-chapter-prev', 0],
        [5, '#full-chapter-next', 20],
        [20, '#full-chapter-next', 45],
      ];
      for (const [from, id, to] of cases) {
        await at(from);
        await page.click(id);
        assert.equal((await audioState(page)).time, to, `${id} from ${from}`);
      }
      assert.equal(await page.isDisabled('#full-chapter-next'), true, 'nothing after the last chapter');
      assert.equal(await page.getAttribute('#full-chapter-prev', 'aria-label'), 'Capítulo anterior');
    } finally {
      await close();
    }
  });

  test('without chapters there is no line, no mark and no step', async () => {
    const { page, close } = await listeningApp({ episodes: [{ name: 'a', seconds: 30 }] });
    try {
      const feeds = [];
      await page.route('**/api/feed?**', (route) => { feeds.push(route.request().url()); return route.continue(); });
      await play(page, 0, { start: false });
      await page.waitForFunction(() => pendingSeek === null && media().duration > 0);
      assert.equal(feeds.length, 1, 'the feed is not read again to look for chapters');
      await page.click('#expand');
      assert.equal(await page.isHidden('#full-chapter'), true);
      assert.equal(await page.locator('.chapter-tick').count(), 0);
      assert.equal(await page.isHidden('#full-chapter-prev'), true);
      assert.equal(await page.isHidden('#full-chapter-next'), true);
      assert.equal(await page.textContent('#player-sub'), 'Programa de Teste');
    } finally {
      await close();
    }
  });
});

describe('video episodes', () => {
  test('play in a video element with the same reports, speed, resume and controls', async () => {
    const url = 'https://audio.fake.test/v.webm';
    const file = await webm({ seconds: 12 });
    const { page, app, close, errors } = await listeningApp({
      episodes: [{ name: 'v', seconds: 12, url, type: 'video/webm' }, { name: 'a', seconds: 30 }],
      extra: [videoRoute('audio.fake.test', '/v.webm', file)],
    });
    try {
      const reports = await recordReports(page);
      await play(page, 0, { full: true });
      await page.waitForFunction(() => media() === $('video') && !media().paused && media().currentTime > 0.5);
      const video = () => page.evaluate(() => {
        const v = $('video');
        return { inPlayer: !!v.closest('#modal .full-video'), width: v.videoWidth, duration: v.duration, paused: v.paused,
          time: v.currentTime, rate: v.playbackRate, audio: $('audio').getAttribute('src') };
      });
      let v = await video();
      assert.deepEqual([v.inPlayer, v.width, v.duration, v.audio], [true, 64, 12, null]);
      assert.equal(await page.isHidden('.full-art'), true);
      assert.match(await page.textContent('#full-clock'), / \/ 0:12$/);

      await page.keyboard.press('+');
      await page.waitForFunction(() => $('video').playbackRate === 1.25);
      await waitFor(() => reports.some((r) => r.body.active));
      assert.equal(reports[0].body.key, keyOf(url));
      assert.equal(reports[0].body.duration, 12);

      // closed, the full player leaves the video playing, out of sight
      await page.click('#modal [aria-label="Regressar"]');
      await page.waitForFunction(() => !$('video').closest('#modal .full-video'));
      v = await video();
      assert.equal(await page.evaluate(() => $('video').closest('#video-dock') !== null), true);
      await page.waitForFunction((t) => $('video').currentTime > t + 0.3 && !$('video').paused, v.time);

      await page.click('#play');
      await page.waitForFunction(() => $('video').paused);
      await waitFor(() => reports.some((r) => !r.body.active));
      const stopped = reports.filter((r) => !r.body.active).at(-1).body.position;
      assert.ok(stopped > 1);

      // relayed, the origin's type; the downloaded file, which plays from now on,
      // is typed by its address as every local file is, and still shows its picture
      const relayed = await call(app, 'HEAD', `/api/media?key=${keyOf(url)}`);
      assert.equal(relayed.headers['content-type'], 'video/webm');
      await page.evaluate(async () => { await api('entry', { podcast: queue[0].podcast, episode: queue[0].episode, op: 'download' }); });
      await waitFor(async () => (await call(app, 'GET', '/api/state')).json.state.entries[keyOf(url)].downloaded);
      // the record keeps its fixed members: the type stays in the feed reply
      assert.deepEqual(Object.keys((await call(app, 'GET', '/api/state')).json.state.entries[keyOf(url)].episode),
        ['id', 'title', 'url', 'date', 'link', 'duration']);
      const local = await call(app, 'GET', `/api/media?key=${keyOf(url)}`, { headers: { Range: 'bytes=0-99' } });
      assert.equal(local.status, 206);
      assert.equal(local.headers['content-type'], 'audio/mpeg');

      // after a reload it resumes there, in the video element again
      await page.reload();
      await page.waitForFunction(() => current && media() === $('video') && pendingSeek === null && media().duration > 0);
      assert.ok(Math.abs((await video()).time - stopped) < 0.05);
      await page.click('#expand');
      await page.waitForFunction(() => $('video').closest('.full-video'));
      // playing, the jump reaches the end: finished, and the next episode, an audio one, plays in
      // the audio element while the video is emptied
      const ends = await recordReports(page);
      await page.click('#full-play');
      await page.waitForFunction(() => !$('video').paused);
      await page.click('#modal [aria-label="Avançar 30 segundos"]');
      await page.waitForFunction(() => media() === $('audio') && !$('audio').paused && current.episode.title === 'Episódio 2');
      assert.deepEqual(ends.filter((r) => r.body.done).map((r) => [r.body.key, r.body.duration]), [[keyOf(url), 12]]);
      v = await video();
      assert.equal(v.inPlayer, false);
      assert.equal(await page.evaluate(() => $('video').getAttribute('src')), null);
      assert.equal(await page.isHidden('.full-art'), false);

      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('one that only its feed names as video still plays as video after a reload, its feed not read again', async () => {
    const url = 'https://audio.fake.test/stream/7';
    const file = await webm({ seconds: 6 });
    const { page, app, close, errors } = await listeningApp({
      episodes: [{ name: 'v', seconds: 6, url, type: 'video/webm' }],
      extra: [videoRoute('audio.fake.test', '/stream/7', file)],
    });
    try {
      await page.evaluate((feed) => openFeed({ feed, title: 'x' }), feedURL);
      await page.waitForSelector('#content .row');
      await play(page, 0);
      await page.waitForFunction(() => media() === $('video') && !media().paused);
      await waitFor(async () => (await localExtras(app))['videos-v1']?.includes(url));
      const feeds = [];
      await page.route('**/api/feed?**', (route) => { feeds.push(route.request().url()); return route.continue(); });
      await page.reload();
      await page.waitForFunction((u) => current && current.episode.url === u && media().getAttribute('src'), url);
      assert.equal(await page.evaluate(() => media() === $('video') && !$('audio').getAttribute('src')), true);
      assert.deepEqual(feeds, []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('long notes', () => {
  test('an episode whose notes outgrow a record in bytes is kept, the notes cut at a character', async () => {
    const { page, app, close } = await listeningApp({ episodes: [{ name: 'a', seconds: 30 }] });
    try {
      const url = 'https://audio.fake.test/long.mp3';
      // 3999 characters of three bytes and one of four: 12001 bytes, within the feed's 4000 characters
      const description = '中'.repeat(3999) + '😀';
      await page.evaluate(({ url, description }) => api('entry', {
        podcast: { title: 'Longo', feed: 'https://feeds.fake.test/longo.xml', artwork: '', author: '' },
        episode: { id: 'longo', title: 'Longo', url, date: 0, link: '', duration: 0, description },
        op: 'prepare',
      }), { url, description });
      const kept = (await call(app, 'GET', '/api/state')).json.state.entries[keyOf(url)].episode.description;
      assert.equal(Buffer.byteLength(kept), 9999);
      assert.equal(kept, '中'.repeat(3333));
    } finally {
      await close();
    }
  });
});
