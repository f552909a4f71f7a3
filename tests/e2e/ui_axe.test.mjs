// Every view of the interface checked by axe-core in both themes, at both window
// widths, with a library that has something in it: any serious or critical
// finding fails. The page's policy forbids inline scripts, so axe is evaluated
// through the browser's debugging channel, which that policy does not cover.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { closeBrowser, openApp } from './lib/browser.mjs';
import { call } from './lib/program.mjs';
import { worldEnv } from './lib/world.mjs';
import { startWorld } from '../fakes/world.mjs';
import { attachCommunity } from '../fakes/community.mjs';
import { installCatalogue, makeCatalogue } from '../fakes/catalogue.mjs';
import { chaptersRoute, feedRoute, rss } from '../fakes/podcasts.mjs';
import { wavRoute } from '../fakes/audio.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const catalogue = makeCatalogue({ only: ['História', 'Ciência'], perCategory: 4, episodes: 8 });
const world = await startWorld();
installCatalogue(world, catalogue);
const community = attachCommunity(world.pairing);
// A podcast with show notes, links, timestamps, chapters and a transcript.
const noted = { title: 'Notas Longas', feed: 'https://feeds.fake.test/notas.xml' };
world.podcasts.setRoutes([
  feedRoute('feeds.fake.test', '/notas.xml', rss({
    title: noted.title, author: 'Rita', description: '<p>Um podcast sobre <b>notas</b>, com <a href="https://exemplo.pt">site</a>.</p>',
    items: [{
      title: 'Com notas', guid: 'n1', pubDate: new Date(Date.UTC(2025, 0, 2)).toUTCString(), duration: '60',
      url: 'https://audio.fake.test/n1.wav', type: 'audio/wav',
      description: '<p>Aos 00:30 falamos de <a href="https://exemplo.pt/isto">isto</a>.</p><ul><li>Um</li><li>Dois</li></ul>',
      transcripts: [{ url: 'https://cdn.fake.test/n1.vtt', type: 'text/vtt' }],
      chaptersUrl: 'https://cdn.fake.test/n1.json',
    }],
  })),
  wavRoute('audio.fake.test', '/n1.wav', { seconds: 60 }),
  chaptersRoute('cdn.fake.test', '/n1.json', { chapters: [{ startTime: 0, title: 'Início' }, { startTime: 30, title: 'Notas' }] }),
  { host: 'cdn.fake.test', path: '/n1.vtt', contentType: 'text/vtt',
    body: 'WEBVTT\n\n00:00.000 --> 00:05.000\nOlá e bem-vindos.\n\n00:05.000 --> 00:10.000\nHoje falamos de notas.\n' },
]);
const env = worldEnv(world);
after(async () => {
  await closeBrowser();
  await world.close();
});

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 20000 });
const dead = { title: 'Rádio Desligada', feed: 'https://feeds.fake.test/desligada.xml', artwork: '', author: '' };
const shown = { title: catalogue.podcasts[0].title, feed: catalogue.podcasts[0].feed };

// A library with subscriptions (one of them gone), a started episode, a favourite and a download.
async function fill(app) {
  const [a, b] = catalogue.podcasts;
  const podcast = (p) => ({ title: p.title, feed: p.feed, artwork: p.artwork, author: p.author });
  const episode = (e) => ({ id: e.guid, title: e.title, url: e.url, date: e.date, link: '', duration: Number(e.duration) });
  const post = async (route, body) => {
    const r = await call(app, 'POST', '/api/' + route, { body });
    assert.equal(r.status, 200, `${route}: ${r.text}`);
    return r.json;
  };
  await post('settings', { interests: ['História', 'Ciência'] });
  for (const p of [podcast(a), podcast(b), dead]) await post('subscription', { podcast: p, on: true });
  const started = await post('entry', { podcast: podcast(a), episode: episode(a.episodes[7]), op: 'play', on: false });
  await post('progress', { key: started.key, position: 120, duration: 600, done: false, active: false });
  await post('entry', { podcast: podcast(a), episode: episode(a.episodes[6]), op: 'favorite', on: true });
  const downloaded = await post('entry', { podcast: podcast(b), episode: episode(b.episodes[7]), op: 'download', on: false });
  for (let i = 0; i < 200; i++) {
    const job = (await call(app, 'GET', '/api/state')).json.jobs[downloaded.key];
    if (job && job.status === 'done') return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the download did not finish');
}

// The serious and critical findings on the page as it is, one line each.
async function findings(page) {
  if (!(await page.evaluate(() => typeof axe !== 'undefined'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => (await axe.run(document, { resultTypes: ['violations'] })).violations);
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} — ${n.failureSummary.replace(/\s+/g, ' ').slice(0, 240)}`));
}

// Each screen: how to reach it and what to wait for before looking.
const screens = [
  ['home', () => nav('home'), () => document.querySelectorAll('#content .cards.shelf .card').length > 0],
  ['explore', () => nav('explore'), () => !document.querySelector('#content .loading') && document.querySelectorAll('#content .card').length > 0],
  ['search results', () => doSearch('História'), () => document.querySelectorAll('#content .card').length > 0],
  ['podcast page', (p) => openFeed(p), () => document.querySelectorAll('#content .row').length > 0, shown],
  ['podcast page that is gone', (p) => openFeed(p), () => document.querySelector('#content .empty .danger'), dead],
  ['subscriptions', () => nav('subs'), () => document.querySelectorAll('#content .card').length === 3],
  ['subscriptions after a refresh', async () => {
    while (refreshing) await new Promise((r) => setTimeout(r, 50));
    await refreshSubscriptions(false);
  }, () => document.querySelector('#content .friction-report')],
  ['library', () => nav('library'), () => document.querySelectorAll('#content .row').length > 0],
  ['favourites', () => nav('favorites'), () => document.querySelectorAll('#content .row').length > 0],
  ['settings', () => nav('settings'), () => document.querySelector('#content .settings-menu')],
  ...['appearance', 'episodes', 'sync', 'about', 'privacy', 'tools', 'notices', 'languages'].map((id) => [`settings: ${id}`,
    (id) => { nav('settings'); settingsPanelOpen = id; render(); }, (id) => document.querySelector(`#content [data-panel="${id}"]`), id]),
  ['devices', () => nav('sync'), () => pairing.status !== 'checking'],
  ['community', () => nav('community'), () => !document.querySelector('#content .loading')],
  ['full player', async () => {
    nav('favorites');
    const entry = Object.values(state.entries).find((e) => e.favorite);
    await playEpisode(entry.podcast, entry.episode, [{ podcast: entry.podcast, episode: entry.episode }], false, true);
  }, () => document.querySelector('#modal[open]')],
  ['podcast page with notes', (p) => openFeed(p), () => document.querySelector('#content .notes-podcast') && document.querySelector('#content .row'), noted],
  ['full player with notes and transcript', async (p) => {
    const result = await api('feed?url=' + encodeURIComponent(p.feed));
    const rows = result.episodes.map((episode) => ({ podcast: result.podcast, episode }));
    await playEpisode(result.podcast, result.episodes[0], rows, false, true);
  }, () => document.querySelector('#modal[open] .notes-player .notes-text') && document.querySelector('#modal[open] .transcript-item')
    && document.querySelector('#modal[open] .chapter-tick') && !document.getElementById('full-chapter').hidden, noted],
  ['sleep timer', () => { document.getElementById('modal').close(); document.getElementById('sleep').click(); },
    () => document.querySelector('#sleep-dialog[open]')],
  ['keyboard shortcuts', () => {
    document.getElementById('sleep-dialog').close();
    document.activeElement.blur();
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: '?', bubbles: true }));
  }, () => document.querySelector('#shortcuts-dialog[open]')],
  ['interests dialog', () => {
    for (const d of document.querySelectorAll('dialog[open]')) d.close();
    interestDialog(false);
  }, () => document.querySelector('#modal[open] .interests')],
  ['confirmation', () => { document.getElementById('modal').close(); confirmAction('?'); }, () => document.querySelector('dialog.confirm[open]')],
];

describe('accessibility', () => {
  for (const scheme of ['dark', 'light']) {
    for (const width of [1280, 500]) {
      test(`no serious or critical finding on any view, ${scheme} theme, ${width} px`, async () => {
        const { page, app, errors, close } = await openApp({
          env,
          context: { colorScheme: scheme, reducedMotion: 'reduce', viewport: { width, height: 800 } },
          before: (p) => p.route('https://cdn.fake.test/**', (r) => {
            const art = catalogue.artwork(r.request().url());
            return art ? r.fulfill({ status: 200, contentType: art.contentType, body: art.body }) : r.fulfill({ status: 404, body: '' });
          }),
        });
        try {
          await fill(app);
          await page.evaluate(() => loadState(true));
          const found = [];
          for (const [name, go, ready, arg] of screens) {
            await page.evaluate(go, arg);
            await until(page, ready, arg);
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            for (const line of await findings(page)) found.push(`${name}: ${line}`);
          }
          assert.deepEqual(found, []);
          assert.deepEqual(errors, []);
        } finally {
          await close();
        }
      });
    }
  }
});

// The community as a paired administrator sees it: channels, a conversation,
// people, contacts, favourites, administration, the profile and a report.
const communitySteps = [
  ['channels', async (page) => { await page.evaluate(() => nav('community')); await page.waitForSelector('.channel[data-room="1"]'); }],
  ['channel', async (page) => {
    await page.click('.channel[data-room="1"]');
    await page.waitForSelector('.channel-pane[data-room="1"] .chat-log .chat-message');
  }],
  ...['people', 'contacts', 'favorites', 'admin'].map((tab) => [tab, async (page) => {
    await page.click(`[data-tab="${tab}"]`);
    await page.waitForSelector('.content .community-body');
    await page.waitForFunction(() => !document.querySelector('.community-body .loading'));
  }]),
  ['profile', async (page) => { await page.click('.own-profile'); await page.waitForSelector('.profile-form'); }],
  ['report', async (page) => {
    await page.keyboard.press('Escape');
    await page.evaluate(() => Community.report('message', { room: 1, message: 1, username: 'rui' }));
    await page.waitForSelector('dialog[open]');
  }],
  ['devices, paired', async (page) => {
    await page.evaluate(() => { document.querySelectorAll('dialog[open]').forEach((d) => d.close()); nav('sync'); });
    await page.waitForFunction(() => pairing.status === 'paired' || pairing.status === 'connected' || !!pairing.identity);
  }],
];

describe('accessibility, paired', () => {
  for (const scheme of ['dark', 'light']) {
    for (const width of [1280, 500]) {
      test(`no serious or critical finding in the community and devices views, ${scheme} theme, ${width} px`, async () => {
        community.reset();
        const { page, app, errors, close } = await openApp({
          env, context: { colorScheme: scheme, reducedMotion: 'reduce', viewport: { width, height: 800 }, timezoneId: 'Europe/Lisbon' },
        });
        try {
          const started = await call(app, 'POST', '/api/pair-start', { body: { temporary: true } });
          const approval = world.phone.approve({ fingerprint: started.json.fingerprint });
          const marta = community.person({ identity: approval.identity, username: approval.username });
          marta.acceptRules();
          community.setRole(approval.identity, 'admin');
          const rui = community.person({ identity: 5190, username: 'rui' });
          rui.acceptRules();
          const ana = community.person({ identity: 5200, username: 'ana_lopes' });
          ana.acceptRules();
          rui.post(1, 'Olá a todos, alguém ouviu o último episódio?');
          const id = ana.post(1, 'Sim! @marta concordas?');
          ana.requestContact(approval.username);
          ana.reportMessage(1, id, 'harassment');
          await page.evaluate(() => refreshPairing());
          const found = [];
          for (const [name, step] of communitySteps) {
            await step(page);
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            for (const line of await findings(page)) found.push(`${name}: ${line}`);
          }
          assert.deepEqual(found, []);
          assert.deepEqual(errors, []);
        } finally {
          await close();
        }
      });
    }
  }
});

describe('episode rows', () => {
  test('the open button is named by the title alone, and a press on the picture or the details still opens the episode', async () => {
    const { page, app, errors, close } = await openApp({ env });
    try {
      await fill(app);
      await page.evaluate(() => loadState(true).then(() => nav('favorites')));
      await page.waitForSelector('#content .row');
      const entry = catalogue.podcasts[0].episodes[6];
      assert.deepEqual(await page.$eval('#content .row-open', (b) => [b.getAttribute('aria-label'), b.textContent]),
        ['Abrir leitor: ' + entry.title, entry.title]);
      for (const part of ['.row-art', '.row-meta', '.row-podcast']) {
        const box = await page.$eval(`#content .row ${part}`, (n) => { const r = n.getBoundingClientRect(); return { x: r.x + 4, y: r.y + r.height / 2 }; });
        await page.mouse.click(box.x, box.y);
        await page.waitForSelector('#modal[open]');
        assert.equal(await page.evaluate(() => current && current.episode.title), entry.title, part);
        await page.evaluate(() => document.getElementById('modal').close());
      }
      // the buttons beside the title stay its own
      await page.click('#content .row [data-act="queue"]');
      assert.equal(await page.evaluate(() => document.getElementById('modal').open), false);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
