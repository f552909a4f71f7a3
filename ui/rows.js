// Episode rows beyond their drawing: where the focus lands when a view is
// drawn again, each row's own buttons (play, download, mark as heard), the
// podcast page's batch actions and the keys of its two tabs.
'use strict';

// Every view is drawn whole, so a redraw throws the focused control away. The
// keeper notes which control it was, by a key that survives the redraw: the
// row's (or card's) data-key with the control's data-act, a data-focus or
// data-tab name, or else its place in the view. The counterpart gets the focus
// back; a row that has gone hands it to its nearest neighbour, then to the
// list's heading, then to the page's.
const FocusKeeper = (() => {
  // The community and devices screens place their own focus.
  const VIEWS = new Set(['home', 'explore', 'subs', 'library', 'favorites', 'feed', 'results', 'settings']);
  const LISTS = '.rows, .cards';
  const NEIGHBOURS = 200;
  let from = null; // the last content control focused, kept while a dialog has the focus
  let pending = null; // { want, placed }: a control that could not take the focus back yet

  const content = () => document.getElementById('content');
  const inContent = (node) => !!node && node !== content() && content().contains(node);
  const feedOf = () => (view === 'feed' && feed && feed.podcast ? feed.podcast.feed : '');

  document.addEventListener('focusin', (event) => {
    const node = event.target;
    if (inContent(node)) from = node;
    else if (!(node instanceof Element && node.closest('dialog'))) from = null;
  });

  // Child indexes from the content down to the node.
  function pathOf(node, top) {
    const path = [];
    for (let n = node; n && n !== top; n = n.parentElement) {
      if (!n.parentElement) return null;
      path.unshift(Array.prototype.indexOf.call(n.parentElement.children, n));
    }
    return path;
  }

  function follow(path, top) {
    if (!path) return null;
    let n = top;
    for (const i of path) {
      n = n && n.children[i];
      if (!n) return null;
    }
    return n;
  }

  function nameOf(node) {
    const d = node.dataset || {};
    if (d.act) return ['act', d.act];
    if (d.focus) return ['focus', d.focus];
    if (d.tab) return ['tab', d.tab];
    return null;
  }

  // The text of the heading a list sits under, looking back and then up.
  function headingOf(list) {
    for (let n = list; n && n !== content(); n = n.parentElement) {
      for (let s = n.previousElementSibling; s; s = s.previousElementSibling) {
        const h = s.matches('h1, h2') ? s : s.querySelector('h2, h1');
        if (h) return h.textContent;
      }
    }
    return '';
  }

  function keysBeside(item, step) {
    const keys = [];
    for (let s = step > 0 ? item.nextElementSibling : item.previousElementSibling; s && keys.length < NEIGHBOURS;
      s = step > 0 ? s.nextElementSibling : s.previousElementSibling) {
      if (s.dataset.key) keys.push(s.dataset.key);
    }
    return keys;
  }

  function describe(node) {
    const d = { view, feed: feedOf(), name: nameOf(node) };
    const item = node.closest('[data-key]');
    if (item && item.parentElement) {
      const list = item.parentElement;
      d.key = item.dataset.key;
      d.inner = pathOf(node, item);
      d.after = keysBeside(item, 1);
      d.before = keysBeside(item, -1);
      d.heading = headingOf(list);
      d.list = list.isConnected ? Array.prototype.indexOf.call(content().querySelectorAll(LISTS), list) : -1;
    } else if (node.isConnected) d.path = pathOf(node, content());
    return d;
  }

  // What the redraw lost, or null when the focus is elsewhere and stays there.
  function take() {
    if (!VIEWS.has(view)) return (pending = null);
    const active = document.activeElement;
    if (pending && active === pending.placed) return pending.want;
    pending = null;
    if (inContent(active)) return describe(active);
    if (active && active !== document.body) return null;
    // Lost already when an earlier redraw removed the control under a dialog;
    // still there when the user put the focus down, and then it stays down.
    const lost = from && !from.isConnected ? describe(from) : null;
    from = null;
    return lost;
  }

  const usable = (node) => !!node && !node.disabled && !node.closest('[hidden]') && node.isConnected;

  function place(node) {
    if (!node.matches('a[href], button, input, select, textarea, [tabindex]')) node.tabIndex = -1;
    node.focus({ preventScroll: true });
    return document.activeElement === node;
  }

  function inItem(item, d) {
    item.dispatchEvent(new Event('row-needed', { bubbles: true }));
    const found = d.name ? item.querySelector(`[data-${d.name[0]}="${CSS.escape(d.name[1])}"]`) : follow(d.inner, item);
    return usable(found) ? found : item.querySelector('[data-act="open"]') || item.querySelector('button');
  }

  function findItem(d, top) {
    const lists = [...top.querySelectorAll(LISTS)];
    const byKey = new Map();
    for (const item of top.querySelectorAll('[data-key]')) {
      const at = lists.indexOf(item.parentElement);
      const had = byKey.get(item.dataset.key);
      // The same episode can be in two lists of one view: prefer the list it was in.
      if (!had || (at === d.list && lists.indexOf(had.parentElement) !== d.list)) byKey.set(item.dataset.key, item);
    }
    const same = byKey.get(d.key);
    if (same) return { item: same, same: true };
    for (const k of [...d.after, ...d.before]) {
      if (byKey.has(k)) return { item: byKey.get(k), same: false };
    }
    return null;
  }

  function heading(text, top) {
    const all = [...top.querySelectorAll('h1, h2')];
    return (text && all.find((h) => h.textContent === text)) || top.querySelector('h1') || null;
  }

  function restore(d) {
    if (!d) return;
    const top = content();
    if (inContent(document.activeElement)) return; // the view placed it itself
    let target = null;
    if (d.land || d.view !== view || d.feed !== feedOf()) {
      // Another view (or another podcast): its heading, once it has one.
      target = heading('', top);
      if (!target) pending = { want: { view, feed: feedOf(), land: true }, placed: top };
    } else if (d.key !== undefined) {
      const found = findItem(d, top);
      if (!found) target = heading(d.heading, top);
      else if (found.same) target = inItem(found.item, d);
      else target = found.item.querySelector('[data-act="open"]') || found.item.querySelector('button');
    } else {
      const wanted = d.name ? top.querySelector(`[data-${d.name[0]}="${CSS.escape(d.name[1])}"]`) : follow(d.path, top);
      if (usable(wanted)) target = wanted;
      else {
        target = heading('', top);
        // A control disabled for a moment (a reload) takes the focus back on the next draw.
        if (wanted) pending = { want: d, placed: target || top };
      }
    }
    if (!target || !place(target)) place(top);
  }

  // A dialog that closes hands the focus back to the control that opened it;
  // when a redraw replaced that control meanwhile, the focus would fall to the page.
  document.addEventListener('close', (event) => {
    if (!(event.target instanceof HTMLDialogElement) || !VIEWS.has(view)) return;
    const active = document.activeElement;
    const lost = !active || active === document.body || event.target.contains(active);
    if (lost && from && !from.isConnected) restore(describe(from));
  }, true);

  return { take, restore };
})();

const RowActions = (() => {
  let batch = false; // a podcast-wide action is on its way

  const running = (job) => !!job && (job.status === 'queued' || job.status === 'downloading');
  const keyOf = (episode, key) => key || ViewCache.key(episode.url);

  // The markup of a row's own buttons; every label comes escaped from rowWords.
  function buttons(entry, key, words) {
    const job = key ? jobs[key] : null;
    const quick = (act, label, attrs = '') =>
      `<button type="button" class="icon-button row-button row-quick" data-act="${act}" title="${label}" aria-label="${label}"${attrs}></button>`;
    const playing = !!key && key === currentKey && !media().paused;
    let out = quick('play', playing ? words.Pausa : words.Reproduzir, playing ? ' data-on=""' : '');
    const label = downloadLabel(entry, key);
    const state = running(job) ? 'job' : label === 'Remover download' ? 'done' : 'idle';
    out += quick('download', words[label === '↓ Descarregar' ? 'Descarregar' : label], ` data-state="${state}"`);
    if (!(entry && entry.completed)) out += quick('heard', words['Marcar como ouvido']);
    return out;
  }

  // How many buttons a row will get; their room is kept until they come.
  const count = (entry) => (entry && entry.completed ? 2 : 3);

  // A row's buttons, made when it first comes near the screen (or when the
  // focus wants one of them): ten thousand rows need not carry thirty thousand.
  function fill(item, drawn, words) {
    const box = item.lastElementChild;
    if (!box || !box.hasAttribute('data-quick')) return;
    const key = drawn.key || ViewCache.key(drawn.episode.url);
    box.insertAdjacentHTML('afterbegin', buttons(drawn.entry, key, words));
    box.removeAttribute('data-quick');
    // How far a running download has come (the page's policy allows no style in markup).
    const job = jobs[key];
    const ring = box.querySelector('.row-button[data-state="job"]');
    if (ring) ring.style.setProperty('--done', (job.total > 0 ? Math.min(100, Math.floor((job.received / job.total) * 100)) : 0) + '%');
  }

  function play(podcast, episode, key, rows) {
    const k = keyOf(episode, key);
    if (k && k === currentKey && current && !media().paused) return pausePlayback();
    return playEpisode(podcast, episode, rows, true, false);
  }

  // The report the end of an episode sends, for one that never reached it.
  async function finish(podcast, episode, key) {
    let k = keyOf(episode, key);
    const had = k ? state.entries[k] : null;
    // A removed entry takes no position until it is brought back.
    if (!had || had.dismissed) k = (await api('entry', { podcast, episode, op: 'prepare' })).key;
    const entry = state.entries[k] || had;
    const length = (k === currentKey && audioLength()) || Number(entry && entry.duration) || Number(episode.duration) || 0;
    await api('progress', { key: k, position: 0, duration: length, done: true, active: false });
  }

  async function markHeard(podcast, episode, key) {
    await finish(podcast, episode, key);
    await loadState(true);
    toast(tr('Episódio marcado como ouvido.'));
    listeningSync();
  }

  function unfinished(episodes) {
    return episodes.filter((episode) => {
      const k = ViewCache.key(episode.url);
      return !(k && state.entries[k] && state.entries[k].completed);
    });
  }

  // One podcast-wide action at a time: nothing to do is said, the question (if
  // any) is asked, then each episode in turn and one redraw at the end.
  // Resolves to how many episodes it went through.
  async function inTurn(chosen, nothingLeft, ask, work) {
    if (batch) return 0;
    if (!chosen.length) {
      toast(tr(nothingLeft));
      return 0;
    }
    if (ask && !(await ask())) return 0;
    batch = true;
    try {
      for (const episode of chosen) await work(episode);
    } finally {
      batch = false;
      await loadState(true);
    }
    return chosen.length;
  }

  async function markAllHeard(podcast, episodes) {
    const ask = () => confirmAction(tr('Marcar todos os episódios deste podcast como ouvidos?'), tr('Marcar todos como ouvidos'),
      tr('Marcar como ouvido'));
    const n = await inTurn(unfinished(episodes), 'Todos os episódios já estão marcados como ouvidos.', ask,
      (episode) => finish(podcast, episode, ''));
    if (!n) return;
    listeningSync();
    toast(n === 1 ? tr('Episódio marcado como ouvido.') : n + tr(' episódios marcados como ouvidos.'));
  }

  // Unheard and not on this computer; removed episodes stay removed, and those
  // already waiting for a slot are not asked for twice.
  function toDownload(episodes) {
    return episodes.filter((episode) => {
      const k = ViewCache.key(episode.url);
      const entry = k ? state.entries[k] : null;
      if (entry && (entry.completed || entry.downloaded || entry.dismissed)) return false;
      return !running(k && jobs[k]);
    });
  }

  // The program queues every job and runs two at a time; the requests go one
  // after another so that each entry is written before the next is asked for.
  async function downloadAll(podcast, episodes) {
    const n = await inTurn(toDownload(episodes), 'Todos os episódios por ouvir já estão descarregados.', null,
      (episode) => api('entry', { podcast, episode, op: 'download' }));
    if (n) toast(n === 1 ? tr('Download colocado em fila.') : n + tr(' downloads colocados em fila.'));
  }

  function labelled(iconName, text, action, focusName) {
    const b = button('', 'outline small with-icon', handle(action), { 'data-focus': focusName });
    b.append(icon(iconName), el('span', '', text));
    return b;
  }

  // The podcast page's batch buttons, acting on every episode of the feed.
  function podcastTools(podcast, episodes) {
    const box = el('div', 'feed-tools');
    box.append(
      labelled('download', tr('Descarregar todos'), () => downloadAll(podcast, episodes), 'download-all'),
      labelled('heard', tr('Marcar todos como ouvidos'), () => markAllHeard(podcast, episodes), 'heard-all'),
    );
    return box;
  }

  // Arrow keys move along the tabs (mirrored when written right to left),
  // Home and End go to the ends; the tab reached is chosen at once.
  function tabKeys(list) {
    list.addEventListener('keydown', (event) => {
      if (event.altKey || event.ctrlKey || event.metaKey) return;
      const tabs = [...list.querySelectorAll('[role="tab"]')];
      const at = tabs.indexOf(document.activeElement);
      if (at < 0) return;
      const back = getComputedStyle(list).direction === 'rtl' ? 1 : -1;
      const to = { ArrowLeft: at + back, ArrowRight: at - back, Home: 0, End: tabs.length - 1 }[event.key];
      if (to === undefined) return;
      event.preventDefault();
      const tab = tabs[(to + tabs.length) % tabs.length];
      tab.focus();
      if (tab.getAttribute('aria-selected') !== 'true') tab.click();
    });
  }

  // Row play buttons follow the player: the playing episode's offers a pause.
  function followAudio() {
    const sync = () => {
      const url = current && current.episode ? current.episode.url : '';
      const playing = !!url && !media().paused;
      for (const b of document.querySelectorAll('#content .row-button[data-act="play"]')) {
        const on = playing && b.closest('.row').dataset.key === url;
        if (b.hasAttribute('data-on') === on) continue;
        b.toggleAttribute('data-on', on);
        const label = tr(on ? 'Pausa' : 'Reproduzir');
        b.title = label;
        b.setAttribute('aria-label', label);
      }
    };
    for (const type of ['play', 'pause', 'emptied']) PlayerPlus.on(type, sync);
  }

  followAudio();
  return { count, fill, play, markHeard, markAllHeard, downloadAll, podcastTools, tabKeys, toDownload, unfinished };
})();
