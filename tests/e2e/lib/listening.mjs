// The interface in a browser that may play sound by itself, on a program wired
// to a fake podcast world that serves real WAV episodes.
import { startWorld } from '../../fakes/world.mjs';
import { feedRoute, rss } from '../../fakes/podcasts.mjs';
import { wavRoute } from '../../fakes/audio.mjs';
import fs from 'node:fs';
import path from 'node:path';
import { openApp } from './browser.mjs';
import { tempDir } from './program.mjs';
import { worldEnv } from './world.mjs';

export const feedURL = 'https://feeds.fake.test/show.xml';
export const audioURL = (name) => `https://audio.fake.test/${name}.wav`;

// episodes: [{ name, seconds, silences, title, chaptersUrl, description, link,
// transcripts, url, type }] (with url, the route is among extra); podcast: more of
// the channel (say, its description); extra: more routes;
// xml: a whole feed document in place of the built one. A fresh data folder
// starts past the first-run dialog.
export async function listeningApp({ episodes = [], extra = [], xml, podcast = {}, dataDir, context, before } = {}) {
  if (!dataDir) {
    dataDir = tempDir('dizudor-player-');
    fs.writeFileSync(path.join(dataDir, 'library.json'), JSON.stringify({ schema: 1, settings: { onboarded: true } }));
  }
  const world = await startWorld();
  const items = episodes.map((e, i) => ({
    title: e.title ?? `Episódio ${i + 1}`,
    guid: `guid-${e.name}`,
    pubDate: new Date(Date.UTC(2024, 0, 1 + i)).toUTCString(),
    duration: String(e.seconds),
    url: e.url ?? audioURL(e.name),
    type: e.type ?? 'audio/wav',
    chaptersUrl: e.chaptersUrl,
    description: e.description,
    link: e.link,
    transcripts: e.transcripts,
  }));
  world.podcasts.setRoutes([
    feedRoute('feeds.fake.test', '/show.xml', xml ?? rss({ title: 'Programa de Teste', author: 'Autora', ...podcast, items })),
    ...episodes.filter((e) => !e.url).map((e) => wavRoute('audio.fake.test', `/${e.name}.wav`, { seconds: e.seconds, silences: e.silences })),
    ...extra,
  ]);
  const opened = await openApp({
    env: worldEnv(world),
    args: ['--autoplay-policy=no-user-gesture-required'],
    dataDir,
    context,
    before,
  });
  return {
    ...opened,
    world,
    close: async () => {
      await opened.close();
      await world.close();
    },
  };
}

// Plays episode i of the test feed, with the whole feed as the queue.
export function play(page, i, { start = true, full = false } = {}) {
  return page.evaluate(async ({ feed, i, start, full }) => {
    const result = await api('feed?url=' + encodeURIComponent(feed));
    const rows = result.episodes.map((episode) => ({ podcast: result.podcast, episode }));
    await playEpisode(result.podcast, result.episodes[i], rows, start, full);
  }, { feed: feedURL, i, start, full });
}

// Every position report the page sends through the API client, with its time.
export async function recordReports(page) {
  const reports = [];
  await page.route('**/api/progress', (route) => {
    reports.push({ at: Date.now(), body: JSON.parse(route.request().postData() || '{}') });
    return route.continue();
  });
  return reports;
}

export const audioState = (page) => page.evaluate(() => {
  const a = document.getElementById('audio');
  return { time: a.currentTime, duration: a.duration, paused: a.paused, rate: a.playbackRate, src: a.getAttribute('src') };
});

// Polls check (in the test, not the page) until it holds.
export async function waitFor(check, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error('condition not reached: ' + check);
    await new Promise((r) => setTimeout(r, 50));
  }
}
