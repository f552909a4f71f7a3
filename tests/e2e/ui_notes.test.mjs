// Show notes and transcripts in a real browser: hostile descriptions that must
// neither run nor load anything, timestamps that seek, the podcast's own
// description, and a transcript that follows the audio and seeks on a click.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser } from './lib/browser.mjs';
import { call, localExtras } from './lib/program.mjs';
import { feedURL, listeningApp, play } from './lib/listening.mjs';

after(closeBrowser);

// Everything the page asks for, and every dialog it opens.
function watch(page, seen) {
  page.on('request', (r) => seen.requests.push(r.url()));
  page.on('dialog', (d) => {
    seen.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
}

const hostile = (tag) => [
  `<p style="color:red" class="big" id="x${tag}" onclick="window.__pwned='${tag}-click'">Texto visível ${tag} aos 0:12.</p>`,
  `<script>window.__pwned='${tag}-script'</script><script src="/app.js?from-notes-${tag}"></script>`,
  `<img src="https://evil.fake.test/${tag}.png" onerror="window.__pwned='${tag}-img'"><img src="/logo.png?from-notes-${tag}">`,
  `<iframe src="/?from-notes-${tag}"></iframe><svg><image href="/logo.png?from-notes-svg-${tag}"/></svg>`,
  `<video poster="/logo.png?from-notes-poster-${tag}"></video><link rel="stylesheet" href="/style.css?from-notes-${tag}">`,
  `<style>body{background:url(/logo.png?from-notes-style-${tag})}</style>`,
  `<ul><li><a href="javascript:window.__pwned='${tag}-link'">clique ${tag}</a></li>`,
  `<li><a href="/api/exit">sair ${tag}</a></li><li><a href="https://example.org/${tag}" target="_self">Ligação ${tag}</a></li>`,
  `<li><a href="mailto:ola@example.org">correio ${tag}</a></li></ul>`,
  `<form action="/api/exit" method="post"><button>Enviar ${tag}</button></form><b onmouseover="alert(1)">negrito ${tag}</b>`,
].join('\n');

// What the sanitised block holds: the tags and attributes that are left.
const shape = (page, selector) => page.$eval(selector, (root) => ({
  tags: [...new Set([...root.querySelectorAll('*')].map((n) => n.tagName.toLowerCase()))].sort(),
  attributes: [...new Set([...root.querySelectorAll('*:not(.notes-time)')].flatMap((n) => n.getAttributeNames()))].sort(),
  links: [...root.querySelectorAll('a')].map((a) => ({ href: a.getAttribute('href'), target: a.target, rel: a.rel, text: a.textContent })),
  text: root.textContent,
  dir: root.dir,
}));

const waitTime = (page, seconds, timeout = 20000) =>
  page.waitForFunction((s) => document.getElementById('audio').currentTime >= s, seconds, { timeout });
async function until(check, timeout = 10000) {
  const t0 = Date.now();
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() - t0 > timeout) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 50));
  }
}
const audioTime = (page) => page.evaluate(() => document.getElementById('audio').currentTime);

describe('show notes', () => {
  test('a hostile description runs nothing and loads nothing; its text and links stay, opened outside', async () => {
    const seen = { requests: [], dialogs: [] };
    const { page, app, close, errors } = await listeningApp({
      episodes: [{ name: 'a', seconds: 30, description: hostile('ep'), link: 'https://programa.example/ep/1' }],
      podcast: { description: hostile('pod') },
      before: (p) => watch(p, seen),
    });
    try {
      await play(page, 0, { start: false, full: true });
      await page.waitForSelector('.notes-player .notes-text');
      const notes = await shape(page, '.notes-player .notes-part .notes-text');
      assert.deepEqual(notes.tags, ['a', 'b', 'button', 'li', 'p', 'ul']);
      assert.deepEqual(notes.attributes, ['href', 'rel', 'target']);
      assert.deepEqual(notes.links, [
        { href: 'https://example.org/ep', target: '_blank', rel: 'noopener noreferrer', text: 'Ligação ep' },
        { href: 'mailto:ola@example.org', target: '_blank', rel: 'noopener noreferrer', text: 'correio ep' },
      ]);
      for (const words of ['Texto visível ep aos 0:12.', 'clique ep', 'sair ep', 'negrito ep']) assert.ok(notes.text.includes(words), words);
      assert.equal(notes.dir, 'auto');
      const page1 = page.locator('.notes-player .notes-link');
      assert.equal(await page1.getAttribute('href'), 'https://programa.example/ep/1');
      assert.equal(await page1.getAttribute('target'), '_blank');
      assert.equal(await page1.getAttribute('rel'), 'noopener noreferrer');

      // The podcast's description waits in a closed disclosure, sanitised alike.
      await page.click('.notes-player .notes-summary');
      const about = await shape(page, '.notes-about .notes-text');
      assert.deepEqual(about.tags, ['a', 'b', 'li', 'p', 'ul']);
      assert.ok(about.text.includes('Texto visível pod'));

      // The podcast page shows it under its head.
      await page.evaluate((feed) => { $('modal').close(); openFeed({ feed, title: 'Programa de Teste' }); }, feedURL);
      await page.waitForSelector('.notes-podcast .notes-text');
      const onPage = await shape(page, '.notes-podcast .notes-text');
      assert.deepEqual(onPage.tags, ['a', 'b', 'li', 'p', 'ul']);
      assert.deepEqual(onPage.attributes, ['href', 'rel', 'target']);
      assert.ok(onPage.text.includes('Texto visível pod aos 0:12.'));

      // Hovering and clicking what is left sets nothing off either.
      await page.hover('.notes-podcast b');
      await page.click('.notes-podcast p');
      await page.waitForTimeout(300);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(seen.dialogs, []);
      const own = new URL(app.address).host;
      const elsewhere = seen.requests.filter((u) => /^https?:/.test(u) && new URL(u).host !== own);
      assert.deepEqual(elsewhere, []);
      assert.deepEqual(seen.requests.filter((u) => u.includes('from-notes')), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('plain notes keep their lines; a timestamp seeks the playing episode and starts a paused one there', async () => {
    const { page, close } = await listeningApp({
      episodes: [
        { name: 'a', seconds: 30, description: 'Primeira linha\nSegunda linha\nAos 0:12 começa, não aos 10:61 nem em 2024:01:01.' },
        { name: 'b', seconds: 30, description: '<p>Salta para <i>0:00:20</i>.</p><p><a href="https://example.org/0:05">ligação 0:05</a></p>' },
      ],
      podcast: { description: 'Um <i>programa</i> de história.\r\nÀs segundas, <a\nhref="https://example.org/">aqui</a>.' },
    });
    try {
      await play(page, 0, { full: true });
      await page.waitForSelector('.notes-player .notes-time');
      const text = await page.$eval('.notes-player .notes-text', (n) => n.innerText);
      assert.match(text, /^Primeira linha\nSegunda linha\nAos 0:12 começa/);
      assert.deepEqual(await page.$$eval('.notes-player .notes-time', (b) => b.map((x) => [x.textContent, x.getAttribute('aria-label')])),
        [['0:12', 'Ouvir a partir de 0:12']]);
      // Inline markup alone does not stop the line breaks; a break inside a tag is no line.
      await page.click('.notes-player .notes-summary');
      assert.equal(await page.$eval('.notes-about .notes-text', (n) => n.innerText), 'Um programa de história.\nÀs segundas, aqui.');
      assert.equal(await page.getAttribute('.notes-about a', 'href'), 'https://example.org/');
      await waitTime(page, 0.5);
      await page.click('.notes-player .notes-time');
      await page.waitForFunction(() => document.getElementById('audio').currentTime >= 12);
      assert.ok((await audioTime(page)) < 14);

      // Episode b opened from its row is loaded but paused: its timestamp starts it there.
      await page.evaluate(async (feed) => {
        const result = await api('feed?url=' + encodeURIComponent(feed));
        await showEpisode(result.podcast, result.episodes[1], []);
      }, feedURL);
      await page.waitForFunction(() => current.episode.title === 'Episódio 2' && document.getElementById('audio').paused);
      await page.waitForSelector('.notes-player .notes-time');
      assert.deepEqual(await page.$$eval('.notes-player .notes-time', (b) => b.map((x) => x.textContent)), ['0:00:20']);
      await page.click('.notes-player .notes-time');
      await page.waitForFunction(() => {
        const a = document.getElementById('audio');
        return !a.paused && a.currentTime >= 20 && current.episode.title === 'Episódio 2';
      });
    } finally {
      await close();
    }
  });
});

const vtt = (count, step) => 'WEBVTT\n\n' + Array.from({ length: count }, (_, i) =>
  `${i + 1}\n00:${String(i * step).padStart(2, '0')}.000 --> 00:${String((i + 1) * step).padStart(2, '0')}.000\n<v Ana>Linha ${i}`).join('\n\n');
const transcriptAt = (name) => `https://cdn.fake.test/${name}.vtt`;
const vttRoute = (name, body) => ({ host: 'cdn.fake.test', path: `/${name}.vtt`, contentType: 'text/vtt', body });

describe('the podcast page', () => {
  test('its description stays open through redraws; subscribing keeps the transcripts of the ten newest episodes', async () => {
    const episodes = Array.from({ length: 12 }, (_, i) => ({ name: `e${i}`, seconds: 1, transcripts: [{ url: transcriptAt(`e${i}`), type: 'text/vtt' }] }));
    const long = Array.from({ length: 30 }, (_, i) => `<p>Parágrafo ${i} sobre o programa.</p>`).join('');
    const { page, app, close } = await listeningApp({ episodes, podcast: { description: long } });
    try {
      await page.evaluate((feed) => openFeed({ feed, title: 'Programa de Teste' }), feedURL);
      await page.waitForSelector('.notes-podcast .notes-more:not([hidden])');
      assert.equal(await page.getAttribute('.notes-podcast .notes-more', 'aria-expanded'), 'false');
      await page.click('.notes-podcast .notes-more');
      await page.evaluate(() => loadState(true));
      assert.equal(await page.textContent('.notes-podcast .notes-more'), 'Mostrar menos');
      assert.equal(await page.getAttribute('.notes-podcast .notes-more', 'aria-expanded'), 'true');
      assert.equal(await page.evaluate(() => LocalExtras.get('transcripts-v1', null)), null);

      await page.locator('#content button', { hasText: '+ Subscrever' }).click();
      const stored = await until(async () => (await localExtras(app))['transcripts-v1']);
      // Oldest first, so that the newest are the last to give way.
      assert.deepEqual(stored, episodes.slice(2).map((e) => ({ episode: `https://audio.fake.test/${e.name}.wav`, url: transcriptAt(e.name), type: 'text/vtt' })));
    } finally {
      await close();
    }
  });
});

describe('transcripts', () => {
  test('the line being heard is marked and scrolled to inside its list alone; a click or Enter seeks', async () => {
    const { page, close } = await listeningApp({
      episodes: [{ name: 'a', seconds: 40, description: 'Notas curtas.', transcripts: [{ url: transcriptAt('a'), type: 'text/vtt' }] }],
      extra: [vttRoute('a', vtt(20, 2))],
    });
    try {
      await play(page, 0, { full: true });
      await page.waitForSelector('.transcript-line');
      assert.equal(await page.locator('.transcript-line').count(), 20);
      assert.equal(await page.textContent('.transcript-item:nth-child(4) .transcript-text'), 'Ana: Linha 3');
      // The reader has the focus on the favourite button and the dialog scrolled as they like.
      await page.focus('#full-fav');
      const dialogTop = await page.evaluate(() => $('modal').scrollTop);
      await waitTime(page, 12.2);
      const marked = await page.evaluate(() => {
        const now = [...document.querySelectorAll('.transcript-item.now')];
        return {
          count: now.length,
          start: Number(now[0].firstChild.dataset.start),
          current: now[0].firstChild.getAttribute('aria-current'),
          time: document.getElementById('audio').currentTime,
        };
      });
      assert.equal(marked.count, 1);
      assert.equal(marked.current, 'true');
      assert.ok(marked.start <= marked.time && marked.time < marked.start + 2.5, JSON.stringify(marked));
      await page.waitForFunction(() => document.querySelector('.transcript-box').scrollTop > 0);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'full-fav');
      assert.equal(await page.evaluate(() => $('modal').scrollTop), dialogTop);

      await page.click('.transcript-item:nth-child(16) .transcript-line');
      await page.waitForFunction(() => document.getElementById('audio').currentTime >= 30);
      assert.ok((await audioTime(page)) < 32);
      await page.focus('.transcript-item:nth-child(3) .transcript-line');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.getElementById('audio').currentTime < 6);
      assert.ok((await audioTime(page)) >= 4);
    } finally {
      await close();
    }
  });

  test('an address seen once is found again without the feed; a failing transcript says why', async () => {
    const { page, app, world, close } = await listeningApp({
      episodes: [{ name: 'a', seconds: 20, transcripts: [{ url: transcriptAt('a'), type: 'text/vtt' }] }],
      extra: [vttRoute('a', vtt(5, 3))],
    });
    try {
      await play(page, 0, { start: false, full: true });
      await page.waitForSelector('.transcript-line');
      const stored = await until(async () => (await localExtras(app))['transcripts-v1']);
      assert.deepEqual(stored, [{ episode: 'https://audio.fake.test/a.wav', url: transcriptAt('a'), type: 'text/vtt' }]);
      // Nothing of it reaches the library records.
      assert.doesNotMatch(JSON.stringify((await call(app, 'GET', '/api/state')).json.state.entries), /cdn\.fake\.test/);

      world.podcasts.setRoutes([{ host: 'feeds.fake.test', path: '/show.xml', status: 404, body: 'gone' }]);
      await page.reload();
      await page.waitForFunction(() => current && current.episode.title === 'Episódio 1');
      await page.click('#expand');
      await page.waitForSelector('.transcript-line');
      assert.equal(await page.locator('.transcript-line').count(), 5);

      world.podcasts.setRoutes([{ host: 'cdn.fake.test', path: '/a.vtt', contentType: 'text/vtt', size: 2 * 1048576 + 1 }]);
      await page.reload();
      await page.waitForFunction(() => current && current.episode.title === 'Episódio 1');
      await page.click('#expand');
      await page.waitForSelector('.transcript-box [role="alert"]');
      assert.equal(await page.textContent('.transcript-box [role="alert"]'), 'transcrição demasiado grande (mais de 2 MiB)');
      world.podcasts.setRoutes([vttRoute('a', vtt(5, 3))]);
      await page.locator('.transcript-box button', { hasText: 'Tentar novamente' }).click();
      await page.waitForSelector('.transcript-line');
    } finally {
      await close();
    }
  });
});
