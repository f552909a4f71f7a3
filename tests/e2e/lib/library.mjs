// A data folder holding a library of n downloaded episodes of one podcast, one
// an hour, every seventh started: the library view lists them all. The store
// trusts a non-empty audio file, so each has one byte.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir } from './program.mjs';

export const keyOf = (url) => crypto.createHash('sha256').update(url).digest('hex');

export const libraryPodcast = {
  title: 'Arquivo Infinito', feed: 'https://feeds.fake.test/big.xml', artwork: 'https://cdn.fake.test/art/big.svg', author: 'Arquivo',
};

export function libraryOf(n, { podcast = libraryPodcast, settings = {}, dir = tempDir('dizudor-library-') } = {}) {
  fs.mkdirSync(path.join(dir, 'audio'), { recursive: true, mode: 0o700 });
  const entries = {};
  const start = Date.UTC(2025, 0, 1);
  for (let i = 0; i < n; i++) {
    const url = `https://audio.fake.test/lib/${i}.mp3`;
    const key = keyOf(url);
    entries[key] = {
      podcast,
      episode: { id: `lib-${i}`, title: `Episódio guardado ${i}`, url, date: start - i * 3600000, link: '', duration: 1800 },
      position: i % 7 === 0 ? 600 : 0, duration: 1800, favorite: false, completed: false, downloaded: true, updated: start,
    };
    fs.writeFileSync(path.join(dir, 'audio', key + '.media'), 'x');
  }
  const all = { language: 'pt-PT', theme: 'dark', order: 'oldest', downloadOrder: 'oldest', country: 'PT',
    interests: [], speed: 1, autoDownload: false, onboarded: true, localScope: false, ...settings };
  fs.writeFileSync(path.join(dir, 'library.json'),
    JSON.stringify({ schema: 1, subscriptions: {}, entries, last: '', settings: all, orders: {}, seen: {} }));
  return dir;
}
