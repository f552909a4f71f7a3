// Show notes and transcripts: the episode's description and page, the podcast's
// description, and the transcript that follows the audio. Descriptions are
// HTML from strangers: they pass through DOMPurify down to text formatting and
// links, and nothing in them may run or load.
'use strict';

const ShowNotes = (() => {
  const TAGS = ['p', 'br', 'b', 'strong', 'i', 'em', 'u', 'ul', 'ol', 'li', 'blockquote', 'a'];
  const SCHEMES = new Set(['http:', 'https:', 'mailto:']);
  // Transcript addresses kept in the local extras: few, small, newest last.
  const EXTRA = 'transcripts-v1';
  const KEEP = 200;
  const KEEP_BYTES = 65536;
  const NEWEST = 10;
  // How long a hand in the transcript keeps it from following the audio.
  const HANDS_OFF_MS = 6000;

  const feeds = new Map();    // feed address -> what its last reply said beyond the records
  const asking = new Map();   // feed address -> the reply being fetched
  const loaded = new Map();   // transcript address -> { cues } or { error }
  const opened = new Set();   // the blocks shown whole, so that a redraw keeps them so
  let shown = null;           // the transcript on screen: { url, box, list, cues, lines, at, touched }

  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

  // ---- feed replies -------------------------------------------------------------

  // Keeps what a feed reply carries beyond the library records: the podcast's
  // description and each episode's description, page and transcript.
  function seen(result) {
    if (!isObject(result) || !isObject(result.podcast) || !result.podcast.feed) return;
    const episodes = new Map();
    if (!Array.isArray(result.episodes)) return;
    for (const e of result.episodes) {
      if (isObject(e) && typeof e.url === 'string') episodes.set(e.url, { description: e.description || '', link: e.link || '' });
    }
    const transcripts = isObject(result.transcripts) ? result.transcripts : {};
    feeds.delete(result.podcast.feed);
    feeds.set(result.podcast.feed, { description: typeof result.description === 'string' ? result.description : '', episodes, transcripts });
    while (feeds.size > 30) feeds.delete(feeds.keys().next().value);
    // Episodes in the library keep their transcript address for later, offline.
    const inLibrary = new Set(Object.values(state.entries || {}).map((e) => e && e.episode && e.episode.url));
    const mine = {};
    for (const [url, t] of Object.entries(transcripts)) if (inLibrary.has(url)) mine[url] = t;
    remember(mine);
    keepNewest(result);
  }

  // So do the newest episodes of a subscribed podcast, the ones a refresh downloads.
  const kept = new WeakSet();
  function keepNewest(result) {
    if (kept.has(result) || !isSub(result.podcast) || !isObject(result.transcripts) || !Array.isArray(result.episodes)) return;
    kept.add(result);
    const newest = result.episodes.filter((e) => isObject(e) && result.transcripts[e.url])
      .sort((a, b) => (Number(b.date) || 0) - (Number(a.date) || 0)).slice(0, NEWEST);
    remember(Object.fromEntries(newest.reverse().map((e) => [e.url, result.transcripts[e.url]])));
  }

  function feedInfo(feed) {
    if (feeds.has(feed)) return Promise.resolve(feeds.get(feed));
    if (!asking.has(feed)) {
      asking.set(feed, api('feed?url=' + encodeURIComponent(feed))
        .then((result) => { seen(result); return feeds.get(feed) || null; })
        .catch(() => null)
        .finally(() => asking.delete(feed)));
    }
    return asking.get(feed);
  }

  function transcriptOf(t) {
    if (!isObject(t) || !safeURL(t.url) || t.url.length > 2048) return null;
    return { url: t.url, type: typeof t.type === 'string' ? t.type.slice(0, 100) : '' };
  }

  // A list, oldest first: the store keeps a list's order, not an object's.
  function remembered() {
    const all = LocalExtras.get(EXTRA, []);
    return Array.isArray(all) ? all.filter((r) => isObject(r) && typeof r.episode === 'string' && transcriptOf(r)) : [];
  }

  function remember(found) {
    const fresh = Object.entries(found).map(([episode, t]) => ({ episode, ...transcriptOf(t) }))
      .filter((r) => r.url && r.episode.length <= 2048);
    if (!fresh.length) return;
    const named = new Set(fresh.map((r) => r.episode));
    const all = [...remembered().filter((r) => !named.has(r.episode)), ...fresh].slice(-KEEP);
    while (all.length > 1 && JSON.stringify(all).length > KEEP_BYTES) all.shift();
    LocalExtras.put(EXTRA, all);
  }

  function rememberedFor(episode) {
    return transcriptOf(remembered().find((r) => r.episode === episode.url));
  }

  // ---- sanitising ------------------------------------------------------------

  // A description as safe nodes: only the tags above, links only to the web or
  // mail, opened outside the window. A text that breaks its lines with line
  // breaks alone (no paragraphs, lists or <br>) keeps them.
  function clean(text) {
    const fragment = document.createDocumentFragment();
    let html = String(text || '');
    if (!html.trim()) return fragment;
    if (!/<(?:p|br|div|ul|ol|li|blockquote|h[1-6]|table|pre)\b/i.test(html)) {
      html = html.replace(/(<[^>]*>)|\r\n?|\n/g, (m, tag) => tag || '<br>');
    }
    if (typeof DOMPurify === 'undefined' || !DOMPurify.isSupported) {
      // Without the sanitizer the markup is never trusted: it shows as text.
      fragment.append(html.replace(/<br>/g, '\n'));
      return fragment;
    }
    const safe = DOMPurify.sanitize(html, {
      ALLOWED_TAGS: TAGS,
      ALLOWED_ATTR: ['href'],
      ALLOWED_URI_REGEXP: /^(?:https?|mailto):/i,
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false,
      RETURN_DOM_FRAGMENT: true,
    });
    for (const a of safe.querySelectorAll('a')) {
      let ok = false;
      try {
        ok = SCHEMES.has(new URL(a.getAttribute('href') || '').protocol);
      } catch {}
      if (!ok) {
        a.replaceWith(...a.childNodes);
        continue;
      }
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
    }
    fragment.append(safe);
    return fragment;
  }

  // 1:23:45 and 12:34, not parts of longer numbers.
  const STAMP = /(?<![\d:.,])(?:(\d{1,2}):([0-5]\d):([0-5]\d)|(\d{1,3}):([0-5]\d))(?![\d:]|[.,]\d)/g;

  // Turns the timestamps in the text (outside links) into buttons that listen from there.
  function stamps(root, podcast, episode) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const texts = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (!n.parentElement || !n.parentElement.closest('a')) texts.push(n);
    const label = tr('Ouvir a partir de ');
    for (const node of texts) {
      const value = node.nodeValue;
      STAMP.lastIndex = 0;
      if (!STAMP.test(value)) continue;
      STAMP.lastIndex = 0;
      const parts = [];
      let last = 0;
      for (const m of value.matchAll(STAMP)) {
        const seconds = m[1] !== undefined ? Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]) : Number(m[4]) * 60 + Number(m[5]);
        parts.push(value.slice(last, m.index));
        const b = button(m[0], 'notes-time', () => handle(() => listenFrom(podcast, episode, seconds))(),
          { 'aria-label': label + m[0], 'data-seconds': seconds });
        parts.push(b);
        last = m.index + m[0].length;
      }
      parts.push(value.slice(last));
      node.replaceWith(...parts.filter((p) => p !== ''));
    }
  }

  // ---- listening from a point ----------------------------------------------------

  function jumpTo(seconds) {
    const audio = media();
    const length = audioLength();
    if (length && pendingSeek === null) audio.currentTime = Math.max(0, Math.min(seconds, length));
    else {
      pendingSeek = seconds;
      restorePosition = seconds;
    }
    updatePlayer();
  }

  // The episode on at seconds: a seek when it is the loaded one, else it starts there.
  async function listenFrom(podcast, episode, seconds) {
    const audio = media();
    if (current && current.episode.url === episode.url && audio.getAttribute('src') && !current.completed) {
      jumpTo(seconds);
      if (audio.paused) await audio.play().catch(playFailed);
      return;
    }
    const rows = queue.some((r) => r.episode.url === episode.url) ? queue : [{ podcast, episode }];
    await playEpisode(podcast, episode, rows, true, fullOpen());
    if (current && current.episode.url === episode.url) jumpTo(seconds);
  }

  // ---- blocks --------------------------------------------------------------------

  // A calm block of notes: held to a few lines, with a button to see it whole.
  // name: what the block stays known by across redraws.
  function notesBlock(text, podcast, episode, name) {
    const wrap = el('div', opened.has(name) ? 'notes-block open clipped' : 'notes-block');
    const body = el('div', 'notes-text');
    body.dir = 'auto';
    body.append(clean(text));
    if (episode) stamps(body, podcast, episode);
    const label = (open) => {
      more.textContent = tr(open ? 'Mostrar menos' : 'Mostrar mais');
      more.setAttribute('aria-expanded', String(open));
    };
    const more = button('', 'link small notes-more', () => {
      const open = wrap.classList.toggle('open');
      if (open) opened.add(name);
      else opened.delete(name);
      label(open);
    }, { hidden: !opened.has(name) });
    label(opened.has(name));
    wrap.append(body, more);
    // Only a text taller than the block needs the button; that is known once it
    // is laid out, which for a closed disclosure is only when it opens.
    const sizes = new ResizeObserver(() => {
      if (!body.isConnected) return sizes.disconnect();
      if (!body.clientHeight || wrap.classList.contains('open') || body.scrollHeight <= body.clientHeight + 2) return;
      wrap.classList.add('clipped');
      more.hidden = false;
      sizes.disconnect();
    });
    sizes.observe(body);
    return wrap;
  }

  function heading(text) {
    return el('h3', 'notes-heading', text);
  }

  // The podcast page: the podcast's description under its head.
  function podcastBlock(result) {
    // A subscription taken on this page counts as soon as the page is drawn again.
    if (isObject(result)) keepNewest(result);
    const text = result && typeof result.description === 'string' ? result.description : '';
    if (!text.trim()) return document.createComment('');
    const box = el('section', 'notes notes-podcast');
    box.setAttribute('aria-label', tr('Sobre o podcast'));
    box.append(notesBlock(text, null, null, 'podcast ' + result.podcast.feed));
    return box;
  }

  // The full player: one container under the controls, filled as its parts arrive.
  function player(body) {
    const box = el('section', 'notes notes-player');
    body.append(box);
    if (!current) return box;
    const podcast = current.podcast;
    const episode = current.episode;
    const draw = (info) => {
      if (!box.isConnected || !current || current.episode.url !== episode.url) return;
      const mine = info && info.episodes.get(episode.url);
      const description = episode.description || (mine && mine.description) || '';
      const link = safeURL(episode.link || (mine && mine.link) || '');
      const about = (info && info.description) || '';
      box.replaceChildren();
      const notes = el('div', 'notes-part');
      notes.append(heading(tr('Notas do episódio')));
      if (description.trim()) notes.append(notesBlock(description, podcast, episode, 'episode ' + episode.url));
      else notes.append(el('p', 'notes-empty', tr('Sem notas para este episódio.')));
      if (link) notes.append(outLink(tr('Página do episódio') + ' ↗', link, 'link notes-link'));
      box.append(notes);
      if (about.trim()) {
        const more = el('details', 'notes-about');
        const summary = el('summary', 'notes-summary', tr('Sobre o podcast'));
        more.append(summary, notesBlock(about, null, null, 'podcast ' + podcast.feed));
        box.append(more);
      }
      const address = transcriptAddress(info, episode);
      if (address) {
        remember({ [episode.url]: address });
        box.append(transcriptPart(address.url));
      }
    };
    const known = feeds.get(podcast.feed);
    draw(known || null);
    if (!known) feedInfo(podcast.feed).then((info) => { if (info && box.isConnected) draw(info); });
    return box;
  }

  function transcriptAddress(info, episode) {
    const fromFeed = info && transcriptOf(info.transcripts[episode.url]);
    return fromFeed || rememberedFor(episode);
  }

  // ---- transcripts -------------------------------------------------------------

  function transcriptPart(url) {
    const part = el('div', 'notes-part transcript');
    part.append(heading(tr('Transcrição')));
    const box = el('div', 'transcript-box');
    box.dir = 'auto';
    part.append(box);
    const fill = () => {
      const got = loaded.get(url);
      box.replaceChildren();
      if (!got) {
        box.append(el('p', 'notes-empty', tr('A carregar a transcrição…')));
        return;
      }
      if (got.error) {
        const p = el('p', 'notes-empty', got.error);
        p.setAttribute('role', 'alert');
        box.append(p, button(tr('Tentar novamente'), 'outline small', () => {
          loaded.delete(url);
          fill();
          load(url).then(fill);
        }));
        return;
      }
      if (!got.cues.length) {
        box.append(el('p', 'notes-empty', tr('A transcrição está vazia.')));
        return;
      }
      box.append(lines(url, box, got.cues));
    };
    fill();
    if (!loaded.has(url)) load(url).then(() => { if (box.isConnected) fill(); });
    return part;
  }

  async function load(url) {
    try {
      const cues = await api('transcript?url=' + encodeURIComponent(url));
      loaded.set(url, { cues: Array.isArray(cues) ? cues.filter((c) => isObject(c) && typeof c.text === 'string') : [] });
    } catch (err) {
      loaded.set(url, { error: (err && err.message) || tr('Não foi possível carregar a transcrição.') });
    }
    while (loaded.size > 8) loaded.delete(loaded.keys().next().value);
    return loaded.get(url);
  }

  // Written as one piece of markup, every text escaped, with one listener for
  // all the lines: a long episode has thousands.
  function lines(url, box, cues) {
    const timed = cues.some((c) => Number.isFinite(c.start));
    const list = el('ol', timed ? 'transcript-lines timed' : 'transcript-lines');
    const parts = [];
    const starts = [];
    for (const c of cues) {
      if (timed && Number.isFinite(c.start)) {
        parts.push(`<li class="transcript-item"><button type="button" class="transcript-line" data-start="${c.start}">`
          + `<span class="transcript-time">${formatTime(c.start)}</span><span class="transcript-text">${esc(c.text)}</span></button></li>`);
        starts.push(c.start);
      } else {
        parts.push(`<li class="transcript-item"><span class="transcript-text">${esc(c.text)}</span></li>`);
      }
    }
    list.innerHTML = parts.join('');
    const items = [...list.getElementsByClassName('transcript-line')].map((b) => b.parentElement);
    list.addEventListener('click', (event) => {
      const line = event.target.closest('.transcript-line');
      if (!line || !list.contains(line)) return;
      shown.touched = 0;
      jumpTo(Number(line.dataset.start));
      const audio = media();
      if (audio.paused && audio.getAttribute('src')) audio.play().catch(playFailed);
    });
    shown = { url, box, list, items, starts, at: -1, touched: 0, episode: current && current.episode.url };
    // A reader's hand in the list keeps it still for a while.
    const hands = () => { if (shown && shown.box === box) shown.touched = Date.now(); };
    for (const type of ['wheel', 'touchstart', 'pointerdown', 'keydown']) box.addEventListener(type, hands, { passive: true });
    requestAnimationFrame(follow);
    return list;
  }

  // The line being heard, marked; the list scrolls itself, never the page.
  function follow() {
    if (!shown || !shown.box.isConnected || !shown.starts.length || !current || current.episode.url !== shown.episode) return;
    const t = media().currentTime || 0;
    let lo = 0;
    let hi = shown.starts.length - 1;
    let at = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (shown.starts[mid] <= t) {
        at = mid;
        lo = mid + 1;
      } else hi = mid - 1;
    }
    if (at === shown.at) return;
    const before = shown.items[shown.at];
    if (before) {
      before.classList.remove('now');
      before.firstChild.removeAttribute('aria-current');
    }
    shown.at = at;
    const item = shown.items[at];
    if (!item) return;
    item.classList.add('now');
    item.firstChild.setAttribute('aria-current', 'true');
    if (Date.now() - shown.touched < HANDS_OFF_MS) return;
    const box = shown.box;
    const top = item.offsetTop - box.clientHeight / 3;
    const calm = matchMedia('(prefers-reduced-motion: reduce)').matches;
    box.scrollTo({ top: Math.max(0, top), behavior: calm ? 'auto' : 'smooth' });
  }

  function install() {
    for (const type of ['timeupdate', 'seeked']) PlayerPlus.on(type, follow);
  }

  return { seen, podcastBlock, player, install, clean, listenFrom };
})();

document.addEventListener('DOMContentLoaded', () => ShowNotes.install());
