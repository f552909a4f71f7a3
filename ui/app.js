// The page: a copy of the library state, one view drawn at a time into the
// content region, and every change sent through the JSON routes.
'use strict';

// ---- shared state ------------------------------------------------------------

let state = {
  subscriptions: {}, entries: {}, orders: {}, seen: {},
  settings: { theme: 'system', order: 'oldest', downloadOrder: 'oldest', country: 'PT', interests: [], speed: 1 },
};
let jobs = {};
let view = 'home';
let previousView = 'home';
let feed = null;
let query = '';
let results = [];
let recommendations = {};
let recommendErrors = {};
let categoryFilter = '';
let queue = [];
let currentKey = '';
let current = null;
let pendingSeek = null;
let restorePosition = 0;
let heard = false;
let searchEpoch = 0;
let feedEpoch = 0;
let playNonce = 0;
let renderEpoch = 0;
let refreshing = false;
let lastSaved = 0;
let positionPending = false;
let pairing = { status: 'checking' };
// Which settings panel is open; leaving the settings view forgets it.
let settingsPanelOpen = '';

const NAV = [
  ['home', 'Início', 'home'],
  ['explore', 'Explorar', 'compass'],
  ['subs', 'Subscrições', 'stack'],
  ['library', 'Biblioteca', 'download'],
  ['favorites', 'Favoritos', 'heart'],
  ['community', 'Comunidade', 'chat'],
];
const TITLES = {
  home: 'Início', explore: 'Explorar', subs: 'Subscrições', library: 'Biblioteca', favorites: 'Favoritos',
  community: 'Comunidade', settings: 'Definições', sync: 'Dispositivos', feed: 'Podcast', results: 'Resultados',
};
const SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.5, 3];

// ---- helpers -----------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = Array.isArray(cls) ? cls.filter(Boolean).join(' ') : cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// A text field held to limit characters; the maxlength attribute would count UTF-16 units.
function charLimit(field, limit) {
  field.addEventListener('input', () => {
    const chars = Array.from(field.value);
    if (chars.length > limit) field.value = chars.slice(0, limit).join('');
  });
  return field;
}

// Titles and descriptions come from feeds in any script: each finds its own direction.
function autoDir(node) {
  node.dir = 'auto';
  return node;
}

function button(text, cls, action, attrs) {
  const b = el('button', cls, text);
  b.type = 'button';
  if (action) b.addEventListener('click', action);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === false || v === null || v === undefined) continue;
    b.setAttribute(k, v === true ? '' : String(v));
  }
  return b;
}

// Line icons on a 24-unit square, stroked with the current colour.
const ICONS = {
  home: ['M3 11.5 12 4l9 7.5', 'M5.5 10v9.5h4.5v-5.5h4v5.5h4.5V10'],
  compass: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18', 'm15.5 8.5-2 5-5 2 2-5z'],
  stack: ['M4 6h16', 'M4 11h16', 'M4 16h10', 'M17 14.5v5l4-2.5z'],
  download: ['M12 4v11', 'm7.5 10.5 4.5 4.5 4.5-4.5', 'M5 19.5h14'],
  heart: ['M12 20s-7.5-4.6-7.5-10A4.2 4.2 0 0 1 12 7.6 4.2 4.2 0 0 1 19.5 10c0 5.4-7.5 10-7.5 10z'],
  chat: ['M4.5 5.5h15v10h-8l-4.5 3.5v-3.5h-2.5z', 'M8.5 10.5h.01', 'M12 10.5h.01', 'M15.5 10.5h.01'],
  gear: ['M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6',
    'M19.4 13.5a7.6 7.6 0 0 0 0-3l2-1.6-2-3.4-2.4 1a7.5 7.5 0 0 0-2.6-1.5L14 2.5h-4l-.4 2.5A7.5 7.5 0 0 0 7 6.5l-2.4-1-2 3.4 2 1.6a7.6 7.6 0 0 0 0 3l-2 1.6 2 3.4 2.4-1a7.5 7.5 0 0 0 2.6 1.5l.4 2.5h4l.4-2.5a7.5 7.5 0 0 0 2.6-1.5l2.4 1 2-3.4z'],
  menu: ['M4 7h16', 'M4 12h16', 'M4 17h16'],
  search: ['M10.5 4a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13', 'm15.5 15.5 5 5'],
  phone: ['M8 3h8a1.5 1.5 0 0 1 1.5 1.5v15A1.5 1.5 0 0 1 16 21H8a1.5 1.5 0 0 1-1.5-1.5v-15A1.5 1.5 0 0 1 8 3z', 'M11 18h2'],
  trash: ['M4.5 7h15', 'M9.5 7V4.5h5V7', 'M6.5 7l1 13h9l1-13', 'M10.5 11v5.5', 'M13.5 11v5.5'],
  empty: ['M4 8.5 12 4l8 4.5v7L12 20l-8-4.5z', 'M4 8.5 12 13l8-4.5', 'M12 13v7'],
  alert: ['M12 3.5 21.5 20h-19z', 'M12 10v4.5', 'M12 17.5h.01'],
};

function icon(name) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', '20');
  svg.setAttribute('height', '20');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.8');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'icon');
  for (const d of ICONS[name] || ICONS.empty) {
    const path = document.createElementNS(ns, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

function iconButton(name, label, action, cls) {
  const b = button('', ['icon-button', cls], action, { title: label, 'aria-label': label });
  b.append(icon(name));
  return b;
}

// An image that failed to load shows the logo instead, once.
function logoInstead(event) {
  const image = event.target;
  if (!(image instanceof HTMLImageElement) || image.dataset.fallback) return;
  image.dataset.fallback = '1';
  image.src = '/logo.png';
}

function img(src, cls, alt) {
  const image = el('img', cls);
  image.loading = 'lazy';
  image.decoding = 'async';
  image.alt = alt || '';
  image.addEventListener('error', logoInstead);
  image.src = src || '/logo.png';
  return image;
}

function esc(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function safeURL(address) {
  try {
    const u = new URL(String(address ?? ''));
    return u.protocol === 'https:' ? u.href : '';
  } catch {
    return '';
  }
}

// Pictures come through the program, which fetches them with the same guards as
// feeds; the page itself loads images only from its own server.
function art(podcast) {
  const address = safeURL(podcast && (podcast.artwork || podcast.image));
  return address ? '/api/artwork?url=' + encodeURIComponent(address) : '/logo.png';
}

async function hash(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(String(text)));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

function formatTime(seconds) {
  let s = Number(seconds);
  if (!Number.isFinite(s) || s < 0) s = 0;
  s = Math.floor(s);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

function dateText(ms) {
  const n = Number(ms);
  if (!n || !Number.isFinite(n)) return tr('Sem data');
  const d = new Date(n);
  if (Number.isNaN(d.getTime())) return tr('Sem data');
  let locale = I18n.locale();
  try {
    new Intl.DateTimeFormat(locale);
  } catch {
    locale = 'pt-PT';
  }
  const text = d.toLocaleDateString(locale, { day: 'numeric', month: 'short', year: 'numeric' });
  if (/\p{L}/u.test(text)) return text;
  // Some locales (pt-PT among them) answer with digits only; the month is wanted by name.
  const month = d.toLocaleDateString(locale, { month: 'short' });
  return `${d.getDate()} ${month} ${d.getFullYear()}`;
}

// Draws the view's heading into the content and gives back its row of buttons.
function pageHead(eyebrow, title, subtitle) {
  const head = el('header', 'page-head');
  const text = el('div', 'page-head-text');
  text.append(el('div', 'eyebrow', eyebrow || 'BRIVANE / PODCASTS'), el('h1', 'page-title', title));
  if (subtitle) text.append(el('p', 'page-sub', subtitle));
  const actions = el('div', 'page-actions');
  head.append(text, actions);
  $('content').append(head);
  return actions;
}

function section(title, subtitle, action, label) {
  const head = el('div', 'section-head');
  const text = el('div', 'section-text');
  text.append(el('h2', 'section-title', title));
  if (subtitle) text.append(el('p', 'section-sub', subtitle));
  head.append(text);
  if (action) head.append(button(label || tr('Ver mais ›'), 'link', action));
  return head;
}

function empty(title, description, action, label, symbol) {
  const box = el('div', 'empty');
  const mark = el('div', 'empty-mark');
  mark.append(icon(symbol || 'empty'));
  box.append(mark, el('h3', 'empty-title', title));
  if (description) box.append(el('p', 'empty-text', description));
  if (action) box.append(button(label || tr('Explorar'), 'primary', action));
  return box;
}

function loading(message) {
  const box = el('div', 'loading');
  box.append(el('span', 'spinner'), el('span', '', message || tr('A carregar…')));
  box.setAttribute('role', 'status');
  return box;
}

// Resolves to whether the user confirmed; the dialog leaves the page when closed.
function confirmAction(message, title, okLabel) {
  return new Promise((resolve) => {
    const dialog = el('dialog', 'modal confirm');
    const body = el('div', 'dialog-body');
    body.append(el('div', 'eyebrow', 'BRIVANE / PODCASTS'), el('h2', 'dialog-title', title || tr('Confirmar operação')), el('p', 'dialog-text', message));
    const row = el('div', 'dialog-actions');
    let answer = false;
    row.append(
      button(tr('Cancelar'), 'outline', () => dialog.close()),
      button(okLabel || tr('Confirmar'), 'primary', () => { answer = true; dialog.close(); }),
    );
    body.append(row);
    dialog.append(body);
    dialog.addEventListener('close', () => { dialog.remove(); resolve(answer); });
    document.body.append(dialog);
    dialog.showModal();
  });
}

function settingPanel(title, description) {
  const panel = el('section', 'panel');
  panel.append(el('h2', 'panel-title', title));
  if (description) panel.append(el('p', 'panel-text', description));
  return panel;
}

// A labelled choice list of [value, text] pairs. The change is given the chosen
// pair's own value, so booleans and numbers come back as they went in.
function choiceField(label, choices, value, change) {
  const field = el('label', 'field');
  const select = el('select');
  for (const [v, text] of choices) {
    const option = el('option', '', text);
    option.value = String(v);
    select.append(option);
  }
  select.value = String(value);
  if (change) {
    select.addEventListener('change', handle(() => {
      const chosen = choices.find(([v]) => String(v) === select.value);
      return change(chosen ? chosen[0] : select.value);
    }));
  }
  field.append(el('span', 'field-label', label), select);
  return field;
}

// A choice list bound to one setting; it saves as soon as it changes.
function selectSetting(label, name, choices) {
  const value = state.settings[name] ?? '';
  return choiceField(label, choices, value === '' && name === 'language' ? 'system' : value,
    (chosen) => saveSettings({ ...state.settings, [name]: chosen }));
}

function isSub(podcast) {
  return !!podcast && Object.prototype.hasOwnProperty.call(state.subscriptions || {}, podcast.feed);
}

function subscribed() {
  return Object.values(state.subscriptions || {});
}

function entryKey(episode) {
  if (!episode) return '';
  for (const [key, entry] of Object.entries(state.entries || {})) {
    if (entry && entry.episode && entry.episode.url === episode.url) return key;
  }
  return '';
}

function entryFor(episode) {
  const key = entryKey(episode);
  return key ? state.entries[key] : null;
}

// ---- API client and messages -------------------------------------------------

// settings: request settings for fetch, plus onReply, which is shown the reply's
// head before its body is read. A 304 (the caller asked whether its copy is still
// current) has no body and gives null.
// A feed may give 4000 characters of notes that a record cannot hold in its
// 10000 bytes (a script of three bytes a character): the notes are cut to fit,
// at a character's edge, rather than the episode refused.
function fitEpisode(body) {
  const e = body && body.episode;
  if (!e || typeof e.description !== 'string' || e.description.length <= 3333) return body;
  const bytes = new TextEncoder().encode(e.description);
  if (bytes.length <= 10000) return body;
  let end = 10000;
  while (end > 0 && (bytes[end] & 0xc0) === 0x80) end--;
  return { ...body, episode: { ...e, description: new TextDecoder().decode(bytes.subarray(0, end)) } };
}

async function api(name, body, settings) {
  const { onReply, ...init } = settings || {};
  if (name === 'entry') body = fitEpisode(body);
  if (body !== undefined) {
    init.method = 'POST';
    init.headers = { 'Content-Type': 'application/json', ...(init.headers || {}) };
    init.body = JSON.stringify(body);
  }
  const response = await fetch('/api/' + name, init);
  if (onReply) onReply(response);
  if (response.status === 304) return null;
  if (!response.ok) {
    let reply;
    try {
      reply = await response.json();
    } catch {
      throw new Error(tr('Erro de ligação'));
    }
    if (reply && typeof reply.error === 'string' && reply.error) throw new Error(reply.error);
    throw new Error('HTTP ' + response.status);
  }
  const reply = await response.json();
  if (name === 'entry') Friction.downloadAsked(body, reply);
  return reply;
}

function toast(text) {
  const box = $('toast');
  box.textContent = text;
  box.classList.add('show');
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => box.classList.remove('show'), 4400);
}

function handle(action) {
  return async (event) => {
    try {
      await action(event);
    } catch (err) {
      toast((err && err.message) || tr('Ocorreu um erro'));
    }
  };
}

// ---- theme, language, chrome -------------------------------------------------

const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

function applyTheme() {
  const chosen = state.settings && state.settings.theme;
  const theme = chosen === 'dark' || chosen === 'light' ? chosen : darkQuery.matches ? 'dark' : 'light';
  document.documentElement.dataset.theme = theme;
}
darkQuery.addEventListener('change', applyTheme);

function drawNav() {
  const list = $('nav');
  list.replaceChildren();
  for (const [name, label, glyph] of NAV) {
    const b = button('', 'side-item', null, { 'data-nav': name });
    const holder = el('span', 'side-icon');
    holder.append(icon(glyph));
    b.append(holder, el('span', 'side-text'));
    list.append(b);
  }
  labelNav();
}

function labelNav() {
  for (const [name, label] of NAV) {
    const b = $('nav').querySelector(`[data-nav="${name}"]`);
    if (!b) continue;
    const text = tr(label);
    b.querySelector('.side-text').textContent = text;
    b.title = text;
    b.setAttribute('aria-label', text);
  }
}

function markNav() {
  for (const b of document.querySelectorAll('[data-nav]')) b.classList.toggle('active', b.dataset.nav === view);
}

function fillSpeeds() {
  const select = $('speed');
  if (select.options.length) return;
  for (const s of SPEEDS) {
    const option = el('option', '', String(s).replace(/^0\./, '.') + '×');
    option.value = String(s);
    select.append(option);
  }
}

function currentSpeed() {
  if (typeof PlayerV1 !== 'undefined' && PlayerV1.speed) return PlayerV1.speed();
  return Number(state.settings.speed) || 1;
}

function applySpeed() {
  if (typeof PlayerV1 !== 'undefined' && PlayerV1.syncSpeed) return PlayerV1.syncSpeed();
  const rate = currentSpeed();
  media().playbackRate = rate;
  $('speed').value = String(rate);
}

// ---- loading the state -------------------------------------------------------

// Resolves to whether a new state arrived; when the server says the copy in hand
// is still current, only the asked-for redraw and the player bar are done.
async function loadState(redraw) {
  const fresh = await SyncLoop.fetchState();
  if (fresh) takeState(fresh, redraw);
  else {
    if (redraw) render();
    updatePlayer();
  }
  return !!fresh;
}

function takeState(fresh, redraw) {
  const reply = fresh.reply;
  state = reply.state || state;
  state.settings = state.settings || {};
  jobs = reply.jobs || {};
  Friction.jobsChanged(jobs);
  SyncLoop.hold(fresh.tag);
  applySpeed();
  if (reply.version) $('version').textContent = reply.version;
  applyTheme();
  const before = I18n.locale();
  I18n.set(state.settings.language || 'system');
  const changed = I18n.locale() !== before;
  // Applying scans the whole page; over a long list that scan was most of the 3 s refresh.
  if (changed) I18n.apply();
  labelNav();
  updatePairChrome();
  if (changed && typeof Community !== 'undefined' && Community.language) Community.language();
  if (currentKey && current) {
    const kept = state.entries && state.entries[currentKey];
    if (kept) current = kept;
  }
  if (redraw || changed) render();
  else ViewCache.refreshBadges();
  updatePlayer();
}

// ---- navigation and drawing --------------------------------------------------

function nav(next) {
  if (view === 'settings' && next !== 'settings') settingsPanelOpen = '';
  if (view === 'community' && next !== 'community' && typeof Community !== 'undefined' && Community.leave) Community.leave();
  if (next !== 'feed') { feedEpoch++; feed = null; }
  if (next !== 'results') searchEpoch++;
  view = next;
  heard = false;
  $('content').scrollTop = 0;
  closeSidebar();
  render();
  if (next === 'sync' || next === 'community') refreshPairing();
  if (next === 'community' && typeof Community !== 'undefined' && Community.enter) Community.enter();
  if ((next === 'home' || next === 'explore') && typeof loadRecommendations === 'function') loadRecommendations(false);
  if (next === 'subs' && subscribed().length && !refreshing && SyncLoop.sinceRefresh() > 15 * 60 * 1000) {
    refreshSubscriptions(true).catch(() => {});
  }
}

function render() {
  const focused = FocusKeeper.take();
  ViewCache.forgetBadges();
  if (typeof Community !== 'undefined' && Community.prepare) Community.prepare();
  renderEpoch++;
  const content = $('content');
  const offset = content.scrollTop;
  content.replaceChildren();
  $('crumb').textContent = tr(TITLES[view] || TITLES.home);
  markNav();
  const draw = {
    home: renderHome, explore: renderExplore, subs: renderSubs, library: renderLibrary, favorites: renderFavorites,
    community: renderCommunity, settings: renderSettings, sync: renderSync, feed: renderFeed, results: renderResults,
  }[view] || renderHome;
  draw();
  content.scrollTop = offset;
  FocusKeeper.restore(focused);
}

// The library, discovery and settings views are drawn in their own sections below.
function renderCommunity() {
  if (typeof Community !== 'undefined' && Community.render) return Community.render();
  pageHead('', tr('Comunidade'), '');
  $('content').append(empty(tr('Liga o teu dispositivo'), tr('Emparelha o Android por QR Code para entrar nas salas.'), () => nav('sync'), tr('Ligar telemóvel ›'), 'chat'));
}

// ---- library and discovery views ---------------------------------------------

// The label is what the directory is searched with; only the translation is shown.
const INTEREST_LABELS = ['História', 'Ciência', 'Tecnologia', 'Notícias e atualidade', 'Política', 'Economia e negócios',
  'Desporto', 'Humor', 'Cultura e artes', 'Entrevistas', 'Automóveis', 'Crime e mistério', 'Saúde e bem-estar',
  'Viagens', 'Geopolítica', 'Educação', 'Música', 'Energia e eletricidade'];
const PAGE_ROWS = 150;
// The full-width plus of the queue button is missing from many fonts; draw it.
ICONS.plus = ['M12 5v14', 'M5 12h14'];
ICONS.more = ['M6 12h.01', 'M12 12h.01', 'M18 12h.01'];
ICONS.play = ['M8.5 5.5v13l10-6.5z'];
ICONS.pause = ['M9 5.5v13', 'M15 5.5v13'];
ICONS.downloaded = ['m7 11 3.5 3.5L17 8', 'M5 19.5h14'];
ICONS.cancel = ['m8.5 8.5 7 7', 'm15.5 8.5-7 7'];
ICONS.heard = ['M12 3.5a8.5 8.5 0 1 0 0 17a8.5 8.5 0 1 0 0-17', 'm8.2 12.2 2.6 2.6 5-5.3'];
const OPML_LIMIT = 4194304;

function hasKey(map, key) {
  return !!map && Object.prototype.hasOwnProperty.call(map, key);
}

function orderName(order) {
  return order === 'newest' ? tr('Mais recentes primeiro') : tr('Mais antigos primeiro');
}

// What the views keep between draws, so that a long list draws again cheaply:
// entry keys by audio address, formatted days, checked artwork addresses, icon
// markup, the id collator, the progress badges on screen, and the suggestion
// searches in flight.
const ViewCache = (() => {
  let keysOf = null; // the entries the key index was built from
  let keys = new Map();
  const days = new Map();
  const pictures = new Map();
  const icons = new Map();
  let collator = null;
  let badges = new Map();
  const searches = { running: new Set(), epoch: 0 };

  // What make() gives for a key of a map, made the first time only.
  function once(map, k, make) {
    let value = map.get(k);
    if (value === undefined) {
      value = make();
      map.set(k, value);
    }
    return value;
  }

  // Rebuilt only when a state load replaced the entries.
  function key(url) {
    if (keysOf !== state.entries) {
      keys = new Map();
      for (const [k, entry] of Object.entries(state.entries || {})) {
        if (entry && entry.episode) keys.set(entry.episode.url, k);
      }
      keysOf = state.entries;
    }
    return keys.get(url) || '';
  }

  // Formatting a date is slow next to drawing a row, and long lists repeat days.
  function day(ms) {
    const d = new Date(Number(ms) || 0);
    const k = I18n.locale() + ' ' + (Number(ms) ? d.getFullYear() * 10000 + d.getMonth() * 100 + d.getDate() : 0);
    return once(days, k, () => dateText(ms));
  }

  // The artwork address to load for a podcast.
  function picture(podcast) {
    return once(pictures, (podcast && (podcast.artwork || podcast.image)) || '', () => art(podcast));
  }

  // A line icon as an image address, for style rules: a long list then carries
  // no drawing of its own in every row.
  function iconImage(name) {
    return once(icons, name, () => {
      const drawing = icon(name).outerHTML.replace('<svg', '<svg xmlns="http://www.w3.org/2000/svg"');
      return `url("data:image/svg+xml,${encodeURIComponent(drawing)}")`;
    });
  }

  function compare(a, b) {
    collator ??= new Intl.Collator();
    return collator.compare(a, b);
  }

  return {
    key, day, picture, iconImage, compare, searches,
    // Progress badges on screen, by entry key; render forgets them, state loads refresh them.
    forgetBadges() { badges = new Map(); },
    keepBadge(k, node) { badges.set(k, node); },
    badge: (k) => badges.get(k),
    refreshBadges() {
      for (const [k, node] of badges) setBadge(node, badgePercent(state.entries[k], k));
    },
  };
})();

function sortRows(rows, order) {
  const sign = order === 'newest' ? -1 : 1;
  return rows.slice().sort((a, b) => sign * ((Number(a.episode.date) || 0) - (Number(b.episode.date) || 0))
    || ViewCache.compare(String(a.episode.id ?? ''), String(b.episode.id ?? '')));
}

function downloadRows() {
  const rows = [];
  for (const [key, e] of Object.entries(state.entries || {})) {
    if (!e || !e.episode || e.completed || e.dismissed) continue;
    if (e.downloaded || (e.sharedDownload && !e.downloadDismissed)) rows.push({ podcast: e.podcast || {}, episode: e.episode, key });
  }
  return sortRows(rows, state.settings.downloadOrder);
}

function queueRows(rows) {
  return rows.map((r) => ({ podcast: r.podcast, episode: r.episode }));
}

function badgePercent(entry, key) {
  if (!entry) return 0;
  if (entry.completed) return 100;
  let position = Number(entry.position) || 0;
  let duration = Number(entry.duration) || 0;
  if (key && key === currentKey && pendingSeek === null) {
    const audio = media();
    if (Number.isFinite(audio.duration) && audio.duration > 0) {
      position = audio.currentTime;
      duration = audio.duration;
    }
  }
  if (!(position > 0 && duration > 0)) return 0;
  return Math.min(100, Math.max(1, Math.round((position / duration) * 100)));
}

// Untouched badges cost nothing: a long list is refreshed every 3 s.
function setBadge(node, percent) {
  if (node.percent === percent) return;
  node.percent = percent;
  node.hidden = !percent;
  node.textContent = percent ? percent + '%' : '';
}

PlayerPlus.on('timeupdate', () => {
  const node = ViewCache.badge(currentKey);
  if (node) setBadge(node, badgePercent(state.entries[currentKey] || current, currentKey));
});

function showEpisode(podcast, episode, rows) {
  if (typeof playEpisode !== 'function') return;
  return playEpisode(podcast, episode, rows, false, true);
}

// The texts of a row, translated once per list rather than once per row.
function rowWords() {
  const words = {};
  for (const text of ['Abrir leitor: ', '✓ Ouvido', 'Retomar ', 'Offline', 'Noutro dispositivo · online', 'Em fila',
    'A descarregar', 'Download: ', 'Adicionar à fila', 'Retirar episódio', 'Não sugerir novamente este episódio',
    'Reproduzir', 'Pausa', 'Descarregar', 'Cancelar download', 'Remover download', 'Marcar como ouvido', 'Favorito']) {
    words[text] = esc(tr(text));
  }
  return words;
}

// Lists drawn so far, so that every row's description has an id of its own.
let rowLists = 0;

// Episode rows: { podcast, episode, key? }; playRows is the queue a row plays
// within. The list is written as one piece of markup, every text escaped, and
// answers the clicks of all its rows in one place: a library has thousands.
function rowItems(rows, playRows, grouped, removable) {
  const list = el('ul', 'rows');
  for (const [act, name] of [['queue', 'plus'], ['remove', 'trash'], ['exclude', 'more'], ['play', 'play'], ['pause', 'pause'],
    ['download', 'download'], ['downloaded', 'downloaded'], ['cancel', 'cancel'], ['heard', 'heard']]) {
    list.style.setProperty('--icon-' + act, ViewCache.iconImage(name));
  }
  const fromHome = view === 'feed' && previousView === 'home';
  const excluded = state.excludedEpisodes || {};
  const mayRemove = removable || view === 'home' || view === 'library';
  const words = rowWords();
  const rowButton = (act, label) =>
    `<button type="button" class="icon-button row-button" data-act="${act}" title="${label}" aria-label="${label}"></button>`;
  const actions = {
    queue: rowButton('queue', words['Adicionar à fila']),
    remove: rowButton('remove', words['Retirar episódio']),
    exclude: rowButton('exclude', words['Não sugerir novamente este episódio']),
  };
  const drawn = [];
  const described = 'row-about-' + ++rowLists;
  const percents = [];
  const parts = [];
  let heading = null;
  let headingId = '';
  for (const row of rows || []) {
    const podcast = row.podcast || {};
    const episode = row.episode || {};
    const suggesting = fromHome && !isSub(podcast);
    if (suggesting && hasKey(excluded, episode.url)) continue;
    if (grouped) {
      const day = ViewCache.day(episode.date);
      if (day !== heading) {
        parts.push(`<li class="row-date" id="${described}-d${drawn.length}">${esc(day)}</li>`);
        heading = day;
        headingId = `${described}-d${drawn.length}`;
      }
    }
    const key = row.key || ViewCache.key(episode.url);
    const entry = key ? state.entries[key] : null;
    const job = key ? jobs[key] : null;
    const percent = badgePercent(entry, key);
    // The spaces only matter to whoever reads the text; the layout spaces the parts itself.
    const meta = [];
    const detail = (label, cls) => meta.push(cls ? `<span class="mark ${cls}">${label}</span>` : `<span>${label}</span>`);
    if (!grouped) detail(esc(ViewCache.day(episode.date)));
    const duration = (entry && entry.duration) || episode.duration;
    if (duration > 0) meta.push(`<span class="media-time">${formatTime(duration)}</span>`);
    if (entry && entry.completed) detail(words['✓ Ouvido'], 'done');
    else if (entry && entry.position > 0) detail(words['Retomar '] + `<span class="media-time">${formatTime(entry.position)}</span>`, 'resume');
    if (entry && entry.downloaded) detail(words.Offline, 'offline');
    else if (entry && entry.sharedDownload && !entry.downloadDismissed) detail(words['Noutro dispositivo · online'], 'shared');
    if (entry && entry.favorite) meta.push(`<span class="mark fav" role="img" aria-label="${words.Favorito}">♥</span>`);
    if (job && job.status === 'queued') detail(words['Em fila'], 'job');
    else if (job && job.status === 'downloading') detail(words['A descarregar'], 'job');
    const about = `${described}-${drawn.length}`;
    const failure = job && job.status === 'error' ? `<span class="row-error" id="${about}e">${words['Download: ']}${esc(job.error || '')}</span>` : '';
    const title = esc(episode.title || '');
    // What a reader hears after the name: the podcast, the date, the length and the marks, as shown.
    const told = [`${about}p`, grouped ? headingId : '', `${about}m`, failure ? `${about}e` : ''].filter(Boolean).join(' ');
    // The open button holds only the title it is named by; it spans the whole row
    // (style.css), so a press on the picture or the details opens the episode too.
    parts.push(`<li class="row" data-row="${drawn.length}" data-key="${esc(episode.url)}">`
      + `<span class="row-art"><span class="row-img"></span>`
      + `<span class="badge"${percent ? `>${percent}%` : ' hidden>'}</span></span>`
      + `<span class="row-text"><span class="row-podcast" id="${about}p" dir="auto">${esc(podcast.title || '')}</span>`
      + `<button type="button" class="row-open" data-act="open" aria-label="${words['Abrir leitor: ']}${title}" aria-describedby="${told}">`
      + `<span class="row-title" dir="auto">${title}</span></button>`
      + `<span class="row-meta" id="${about}m">${meta.join(' ')}</span>${failure}</span>`
      + `<div class="row-actions" data-quick="${RowActions.count(entry)}">${actions.queue}${entry && mayRemove ? actions.remove : ''}${suggesting ? actions.exclude : ''}</div></li>`);
    drawn.push({ podcast, episode, key, entry, picture: ViewCache.picture(podcast) });
    percents.push(percent);
  }
  list.innerHTML = parts.join('');
  const badges = list.getElementsByClassName('badge');
  drawn.forEach((r, i) => {
    badges[i].percent = percents[i];
    if (r.key) ViewCache.keepBadge(r.key, badges[i]);
  });
  // A row gets its picture and its own buttons when it first comes near the
  // screen: an image element costs more to make than all the rest of the row.
  list.addEventListener('contentvisibilityautostatechange', (event) => {
    const item = event.target;
    if (event.skipped || !item.classList.contains('row')) return;
    RowActions.fill(item, drawn[item.dataset.row], words);
    const spot = item.querySelector('span.row-img');
    if (spot) spot.replaceWith(img(drawn[item.dataset.row].picture, 'row-img', ''));
  }, true);
  list.addEventListener('row-needed', (event) => RowActions.fill(event.target, drawn[event.target.dataset.row], words));
  list.addEventListener('click', (event) => {
    const target = event.target.closest('[data-act]');
    const item = target && target.closest('.row');
    if (!item || !list.contains(item)) return;
    const { podcast, episode, key } = drawn[item.dataset.row];
    const act = target.dataset.act;
    if (act === 'open') handle(() => showEpisode(podcast, episode, queueRows(playRows || rows)))();
    else if (act === 'play') handle(() => RowActions.play(podcast, episode, key, queueRows(playRows || rows)))();
    else if (act === 'download') {
      const k = key || ViewCache.key(episode.url);
      handle(() => downloadEpisode(podcast, episode, k, k ? state.entries[k] : null))();
    } else if (act === 'heard') handle(() => RowActions.markHeard(podcast, episode, key))();
    else if (act === 'queue' && typeof PlayerV1 !== 'undefined' && PlayerV1.queueMenu) PlayerV1.queueMenu(podcast, episode);
    else if (act === 'remove') handle(() => dismissEpisode(key))();
    else if (act === 'exclude') handle(() => excludeSuggestion(podcast, episode))();
  });
  return list;
}

// A grid, or a one-row shelf, of podcast cards.
function cards(podcasts, shelf, excludable) {
  const grid = el('div', shelf ? 'cards shelf' : 'cards');
  for (const podcast of podcasts || []) {
    const card = el('article', 'card');
    card.dataset.key = podcast.feed || '';
    const open = button('', 'card-open', () => openFeed(podcast), { 'data-act': 'open' });
    open.append(img(art(podcast), 'card-art', ''), autoDir(el('div', 'card-title', podcast.title || podcast.feed)),
      autoDir(el('div', 'card-author', podcast.author || tr('Podcast'))));
    const sub = isSub(podcast);
    const actions = el('div', 'card-actions');
    actions.append(button(sub ? tr('✓ Subscrito') : tr('+ Subscrever'), sub ? 'soft small' : 'outline small',
      handle(() => toggleSub(podcast)), { 'data-act': 'sub' }));
    if (excludable) actions.append(button(tr('Não sugerir novamente'), 'link small', handle(() => excludeSuggestion(podcast)), { 'data-act': 'exclude' }));
    card.append(open, actions);
    grid.append(card);
  }
  return grid;
}

// ---- home --------------------------------------------------------------------

// Five podcasts taken in turns from the interests' lists, skipping what the user follows or refused.
function homePicks() {
  const lists = (state.settings.interests || []).map((label) => recommendations[label] || []);
  const refused = state.excludedPodcasts || {};
  const taken = new Set();
  const picks = [];
  for (let n = 0; n < 50 && picks.length < 5; n++) {
    for (const list of lists) {
      const p = list[n];
      if (!p || isSub(p) || hasKey(refused, p.feed) || taken.has(p.feed)) continue;
      taken.add(p.feed);
      picks.push(p);
      if (picks.length === 5) break;
    }
  }
  return picks;
}

function renderHome() {
  const content = $('content');
  const actions = pageHead('', tr('Início'), tr('O teu espaço para ouvir, descobrir e organizar podcasts.'));
  actions.append(button(tr('Sincronizar / Ligar dispositivos'), 'soft', () => nav('sync')),
    button(tr('Interesses'), 'outline', () => interestDialog(false)));

  const last = state.last && state.entries[state.last];
  const banner = last && last.episode && !last.completed && !last.dismissed && last.position > 0;
  if (banner) {
    const box = el('section', 'continue');
    const row = { podcast: last.podcast || {}, episode: last.episode };
    const text = el('div', 'continue-text');
    const line = el('p', 'continue-line');
    line.append(autoDir(el('span', '', row.podcast.title || '')), ' • ', el('span', 'media-time', formatTime(last.position)), tr(' ouvido'));
    text.append(el('div', 'eyebrow', tr('CONTINUAR A OUVIR')), autoDir(el('h2', 'continue-title', last.episode.title || '')), line);
    const buttons = el('div', 'continue-actions');
    const remove = iconButton('trash', tr('Retirar episódio'), handle(() => dismissEpisode(state.last)));
    remove.dataset.focus = 'continue-remove';
    buttons.append(button(tr('Abrir leitor'), 'primary', handle(() => showEpisode(row.podcast, row.episode, [row])), { 'data-focus': 'continue-open' }),
      remove);
    box.append(img(art(row.podcast), 'continue-art', ''), text, buttons);
    content.append(box);
  }

  const started = Object.entries(state.entries || {})
    .filter(([key, e]) => e && e.episode && e.position > 0 && !e.completed && !e.dismissed && !(banner && key === state.last))
    .sort((a, b) => (Number(b[1].updated) || 0) - (Number(a[1].updated) || 0))
    .slice(0, 6)
    .map(([key, e]) => ({ podcast: e.podcast || {}, episode: e.episode, key }));
  if (started.length) content.append(section(tr('Continuar a ouvir'), tr('Episódios iniciados')), rowItems(started, started, false, true));

  content.append(section(tr('Descobre algo novo'), tr('Podcasts selecionados dos teus temas, que ainda não subscreveste.'),
    () => nav('explore')));
  const picks = homePicks();
  const interests = state.settings.interests || [];
  if (picks.length) content.append(cards(picks, true, true));
  else if (interests.some((label) => hasKey(recommendErrors, label))) {
    content.append(empty(tr('Não foi possível consultar o catálogo'), tr('Verifica a ligação à Internet e tenta novamente.'), () => {
      recommendErrors = {};
      render();
      loadRecommendations(true);
    }, tr('Atualizar'), 'alert'));
  } else if (interests.length) content.append(loading(tr('A consultar os teus temas…')));
  else content.append(empty(tr('Escolhe os teus temas'), tr('Recebe sugestões ajustadas aos teus interesses.'), () => interestDialog(false), tr('Escolher'), 'compass'));

  const rows = downloadRows();
  content.append(section(tr('Por ouvir'), tr('Por ouvir • ') + orderName(state.settings.downloadOrder), () => nav('library'), tr('Ver biblioteca ›')));
  if (rows.length) content.append(rowItems(rows.slice(0, 8), rows, false, true));
  else content.append(empty(tr('Ainda sem downloads'), tr('Os episódios descarregados aparecem aqui e podem ser ouvidos sem Internet.'), () => nav('explore'), undefined, 'download'));
}

// ---- suggestions -------------------------------------------------------------

function shuffled(list) {
  const out = Array.isArray(list) ? list.slice() : [];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

function forgetRecommendations() {
  recommendations = {};
  recommendErrors = {};
  ViewCache.searches.epoch++;
  ViewCache.searches.running.clear();
}

function exploreCategories() {
  return [...new Set([...(state.settings.interests || []).slice(0, 8), ...INTEREST_LABELS])];
}

async function loadCategory(label, force) {
  const searches = ViewCache.searches;
  if (searches.running.has(label)) return;
  if (!force && (hasKey(recommendations, label) || hasKey(recommendErrors, label))) return;
  const epoch = searches.epoch;
  searches.running.add(label);
  try {
    const found = await api('search?q=' + encodeURIComponent(label));
    if (epoch !== searches.epoch) return;
    recommendations[label] = shuffled(found);
    delete recommendErrors[label];
  } catch (err) {
    if (epoch !== searches.epoch) return;
    recommendErrors[label] = (err && err.message) || tr('Ocorreu um erro');
    delete recommendations[label];
  } finally {
    if (epoch === searches.epoch) searches.running.delete(label);
  }
  if (view === 'home' || view === 'explore') render();
}

async function loadRecommendations(force) {
  let labels;
  if (view === 'home') labels = (state.settings.interests || []).slice(0, 5);
  else if (view === 'explore') labels = categoryFilter ? [categoryFilter] : exploreCategories();
  else return;
  let next = 0;
  const worker = async () => {
    while (next < labels.length) await loadCategory(labels[next++], force);
  };
  await Promise.all([worker(), worker(), worker()]);
}

// ---- explore, search results -------------------------------------------------

function chooseCategory(label) {
  categoryFilter = label;
  $('content').scrollTop = 0;
  render();
  loadRecommendations(false);
}

function renderExplore() {
  const content = $('content');
  pageHead('', tr('Explorar'), tr('Descobre podcasts por categoria ou pesquisa pelo nome, autor ou RSS.'));
  const tags = el('div', 'tags');
  for (const [label, text] of [['', tr('Todas')], ...INTEREST_LABELS.map((c) => [c, tr(c)])]) {
    const chosen = label === categoryFilter;
    tags.append(button(text, chosen ? 'tag on' : 'tag', () => chooseCategory(label), { 'aria-pressed': String(chosen) }));
  }
  content.append(tags);
  const filtered = !!categoryFilter;
  for (const label of filtered ? [categoryFilter] : exploreCategories()) {
    const block = el('section', 'category');
    block.dataset.category = label;
    block.append(section(tr(label), tr('Sugestões do catálogo'), filtered ? null : () => chooseCategory(label), tr('Mais ›')));
    const found = recommendations[label];
    if (found) {
      if (found.length) block.append(cards(found.slice(0, filtered ? 40 : 5), !filtered, false));
      else block.append(empty(tr('Sem resultados'), tr('Experimenta outra categoria.'), null, '', 'search'));
    } else if (hasKey(recommendErrors, label)) {
      block.append(empty(tr('Catálogo indisponível'), tr('Tenta novamente quando tiveres Internet.'), () => {
        delete recommendErrors[label];
        render();
        loadCategory(label, true);
      }, tr('Atualizar'), 'alert'));
    } else block.append(loading(tr('A carregar…')));
    content.append(block);
  }
}

function renderResults() {
  pageHead('', tr('Resultados'), query ? tr('Pesquisa: ') + query : tr('Pesquisa no catálogo de podcasts.'));
  if (results === null) $('content').append(loading(tr('A pesquisar podcasts…')));
  else if (!results.length) $('content').append(empty(tr('Nenhum podcast encontrado'), tr('Experimenta outro termo ou cola um endereço RSS HTTPS.'), null, '', 'search'));
  else $('content').append(cards(results, false, false));
}

// asText: search the directory even when the text looks like an address.
async function doSearch(text, asText) {
  const q = String(text || '').trim();
  if (!q) return nav('explore');
  if (q.startsWith('https://')) return openFeed({ feed: q, title: tr('Podcast RSS') });
  const address = !asText && Friction.bareAddress(q);
  if (address) return openFeed({ feed: address, title: tr('Podcast RSS') }, false, () => doSearch(q, true));
  query = q;
  results = null;
  nav('results');
  const epoch = searchEpoch;
  try {
    const found = await api('search?q=' + encodeURIComponent(q));
    if (epoch !== searchEpoch) return;
    results = Array.isArray(found) ? found : [];
  } catch (err) {
    if (epoch !== searchEpoch) return;
    results = [];
    toast((err && err.message) || tr('Ocorreu um erro'));
  }
  if (view === 'results') render();
}

// ---- podcast page ------------------------------------------------------------

// fallback: run instead of showing the error page when the feed cannot be read.
async function openFeed(podcast, force, fallback) {
  if (view !== 'feed') previousView = view;
  const keep = force && feed && feed.podcast && feed.podcast.feed === podcast.feed;
  const scroll = $('content').scrollTop;
  const known = keep ? new Set(feed.result.episodes.map((e) => e.url)) : null;
  const refocus = keep && document.activeElement && document.activeElement.dataset.refresh === 'feed';
  feed = { podcast, result: keep ? feed.result : null, error: '', limit: keep ? feed.limit : PAGE_ROWS, reloading: !!keep };
  if (keep) toast(tr('A atualizar o RSS…'));
  if (view === 'feed') {
    if (!keep) heard = false;
    render();
  } else nav('feed');
  const epoch = ++feedEpoch;
  const mine = feed;
  try {
    const result = await api('feed?url=' + encodeURIComponent(podcast.feed));
    if (epoch !== feedEpoch || view !== 'feed' || feed !== mine) return;
    result.podcast = result.podcast || { feed: podcast.feed, title: podcast.title };
    result.podcast.artwork = result.podcast.artwork || podcast.artwork || '';
    result.podcast.author = result.podcast.author || podcast.author || '';
    result.episodes = Array.isArray(result.episodes) ? result.episodes : [];
    feed.result = result;
    if (keep) {
      const fresh = result.episodes.filter((e) => !known.has(e.url)).length;
      toast(fresh === 0 ? tr('RSS atualizado: sem episódios novos.') : fresh === 1 ? tr('RSS atualizado: 1 episódio novo.')
        : tr('RSS atualizado: ') + fresh + tr(' episódios novos.'));
    }
    ShowNotes.seen(result);
    PlayerPlus.seen(result);
  } catch (err) {
    if (epoch !== feedEpoch || view !== 'feed' || feed !== mine) return;
    if (!feed.result && fallback) return fallback();
    if (!feed.result) feed.error = (err && err.message) || tr('Ocorreu um erro');
    else {
      feed.reloadError = (err && err.message) || tr('Ocorreu um erro');
      toast(feed.reloadError);
    }
  }
  feed.reloading = false;
  render();
  if (keep) $('content').scrollTop = scroll;
  if (refocus && document.activeElement === document.body) {
    const again = document.querySelector('[data-refresh="feed"]');
    if (again) again.focus();
  }
}

// Episodes whose audio is on plain http are left out of the feed; say how many.
function insecureNotice(count) {
  const note = el('p', 'notice', count === 1
    ? tr('1 episódio deste podcast usa um endereço não seguro (http) e não pode ser reproduzido.')
    : count + tr(' episódios deste podcast usam endereços não seguros (http) e não podem ser reproduzidos.'));
  note.setAttribute('role', 'note');
  note.prepend(icon('alert'));
  return note;
}

function feedOrder(podcast) {
  return (state.orders || {})[podcast.feed] || state.settings.order;
}

function renderFeed() {
  const content = $('content');
  content.append(button(tr('‹ Voltar'), 'link back', () => nav(previousView === 'feed' ? 'home' : previousView)));
  if (!feed || !feed.result) {
    if (feed && feed.error) {
      const box = empty(tr('Não foi possível abrir o podcast'), feed.error, handle(() => openFeed(feed.podcast)), tr('Tentar novamente'), 'alert');
      const offer = Friction.removeOffer(feed.podcast, feed.error);
      if (offer) box.append(offer);
      content.append(box);
    } else content.append(loading(tr('A consultar o RSS…')));
    return;
  }
  const podcast = feed.result.podcast;
  const head = el('header', 'feed-head');
  const text = el('div', 'feed-text');
  text.append(el('div', 'eyebrow', tr('PODCAST')), autoDir(el('h1', 'page-title', podcast.title || tr('Podcast RSS'))),
    autoDir(el('p', 'page-sub', podcast.author || tr('Podcast RSS'))));
  const actions = el('div', 'page-actions');
  const sub = isSub(podcast);
  actions.append(button(sub ? tr('✓ Subscrito') : tr('+ Subscrever'), sub ? 'soft' : 'primary', handle(() => toggleSub(podcast)), { 'data-focus': 'subscribe' }),
    Friction.busy(button(feed.reloading ? tr('A atualizar…') : tr('Atualizar RSS'), 'outline', handle(() => openFeed(feed.podcast, true)),
      { 'data-focus': 'reload', 'data-refresh': 'feed' }), feed.reloading),
    button(tr('Definições deste podcast'), 'outline', () => {
      if (typeof PlayerV1 !== 'undefined' && PlayerV1.podcastSettings) PlayerV1.podcastSettings(podcast);
    }, { 'data-focus': 'podcast-settings' }));
  text.append(actions);
  head.append(img(art(podcast), 'feed-art', ''), text);
  content.append(head, ShowNotes.podcastBlock(feed.result));
  if (feed.reloadError) {
    const note = el('p', 'notice', feed.reloadError);
    note.prepend(icon('alert'));
    const offer = Friction.removeOffer(podcast, feed.reloadError);
    if (offer) note.append(offer);
    content.append(note);
  }
  const insecure = Number(feed.result.insecureEpisodes) || 0;
  if (insecure > 0) content.append(insecureNotice(insecure));

  const episodes = feed.result.episodes;
  const order = feedOrder(podcast);
  const bar = section(tr('Episódios'), episodes.length + tr(' episódios • ') + orderName(order));
  const pick = el('select', 'order-select');
  pick.dataset.focus = 'order';
  pick.setAttribute('aria-label', tr('Ordenação predefinida'));
  for (const [value, label] of [['default', tr('Ordem geral')], ['oldest', tr('Mais antigos primeiro')], ['newest', tr('Mais recentes primeiro')]]) {
    const option = el('option', '', label);
    option.value = value;
    pick.append(option);
  }
  pick.value = (state.orders || {})[podcast.feed] || 'default';
  pick.addEventListener('change', handle(async () => {
    await api('order', { feed: podcast.feed, order: pick.value });
    await loadState(true);
    listeningSync();
  }));
  bar.append(pick);
  content.append(bar);

  const tabs = el('div', 'tabs');
  tabs.setAttribute('role', 'tablist');
  for (const [on, label, name] of [[false, tr('Por ouvir'), 'unheard'], [true, tr('Ouvidos'), 'heard']]) {
    const chosen = on === heard;
    const tab = button(label, chosen ? 'tab on' : 'tab', () => {
      heard = on;
      feed.limit = PAGE_ROWS;
      render();
    }, { role: 'tab', 'aria-selected': String(chosen), 'aria-controls': 'feed-episodes', id: 'feed-tab-' + name, 'data-tab': name,
      tabindex: chosen ? '0' : '-1' });
    tabs.append(tab);
  }
  RowActions.tabKeys(tabs);
  const tabBar = el('div', 'tab-bar');
  tabBar.append(tabs, RowActions.podcastTools(podcast, episodes));
  content.append(tabBar);
  const panel = el('div', 'tab-panel');
  panel.id = 'feed-episodes';
  panel.setAttribute('role', 'tabpanel');
  panel.setAttribute('aria-labelledby', heard ? 'feed-tab-heard' : 'feed-tab-unheard');
  content.append(panel);

  const rows = [];
  for (const episode of episodes) {
    const key = ViewCache.key(episode.url);
    const done = !!(key && state.entries[key].completed);
    if (done === heard) rows.push({ podcast, episode, key });
  }
  const sorted = sortRows(rows, order);
  if (!sorted.length) {
    panel.append(empty(heard ? tr('Sem episódios ouvidos') : tr('Sem episódios por ouvir'), tr('Os episódios surgem a partir do RSS.'), null, '', 'stack'));
    return;
  }
  panel.append(rowItems(sorted.slice(0, feed.limit), sorted, false, false));
  if (sorted.length > feed.limit) {
    panel.append(button(tr('Mostrar mais episódios'), 'outline more', () => {
      feed.limit += PAGE_ROWS;
      render();
    }, { 'data-focus': 'more' }));
  }
}

// ---- subscriptions, library, favourites ----------------------------------------

async function toggleSub(podcast) {
  const on = !isSub(podcast);
  await api('subscription', { podcast, on });
  await loadState(true);
  toast(on ? tr('Podcast subscrito.') : tr('Subscrição removida.'));
  listeningSync();
}

async function refreshSubscriptions(quiet) {
  if (refreshing) return;
  refreshing = true;
  Friction.markRefreshing();
  SyncLoop.noteRefresh();
  try {
    if (!quiet) toast(tr('A atualizar subscrições…'));
    const before = state;
    const reply = await api('refresh', {});
    await loadState(view === 'subs' || view === 'library' || view === 'home');
    if (!quiet) {
      let text = reply.updated + tr(' de ') + reply.total + tr(' podcasts atualizados');
      if (reply.downloads) text += tr(' · ') + reply.downloads + tr(' novos downloads');
      text += await Friction.refreshEnded(reply, before);
      toast(text);
    }
  } finally {
    refreshing = false;
    Friction.markRefreshing();
  }
}

function renderSubs() {
  const list = subscribed();
  const actions = pageHead('', tr('Subscrições'), list.length === 1 ? tr('1 podcast guardado.') : list.length + tr(' podcasts guardados.'));
  actions.append(Friction.refreshButton(),
    button(tr('Importar OPML'), 'outline', () => $('opml-file').click()),
    button(tr('Exportar OPML'), 'outline', () => { location.href = '/api/opml'; }));
  const report = Friction.reportBlock();
  if (report) $('content').append(report);
  if (list.length) {
    const collator = new Intl.Collator('pt-PT');
    $('content').append(cards(list.sort((a, b) => collator.compare(String(a.title || ''), String(b.title || ''))), false, false));
  } else {
    $('content').append(empty(tr('A tua coleção começa aqui'), tr('Subscreve podcasts enviados pelo catálogo ou adiciona um feed RSS.'), () => nav('explore'), undefined, 'stack'));
  }
}

async function importOPML() {
  const field = $('opml-file');
  const file = field.files && field.files[0];
  field.value = '';
  if (!file) return;
  if (file.size > OPML_LIMIT) throw new Error(tr('OPML demasiado grande.'));
  const xml = await file.text();
  await loadState(false);
  const counts = Friction.opmlCounts(xml, state.subscriptions);
  const reply = await api('opml', { xml });
  const text = Friction.importEnded(reply.added, counts);
  await loadState(false);
  nav('subs');
  toast(text);
  listeningSync();
}

$('opml-file').addEventListener('change', handle(importOPML));

function renderLibrary() {
  const actions = pageHead('', tr('Biblioteca'), tr('Fila partilhada de episódios por ouvir. Offline quando descarregados neste PC.'));
  const order = state.settings.downloadOrder;
  actions.append(button(tr('⇅ ') + orderName(order), 'outline', handle(() =>
    saveSettings({ ...state.settings, downloadOrder: order === 'newest' ? 'oldest' : 'newest' }))));
  const rows = downloadRows();
  if (rows.length) $('content').append(rowItems(rows, rows, true, true));
  else $('content').append(empty(tr('Sem episódios descarregados'), tr('Quando descarregares um episódio, vais encontrá-lo aqui.'), () => nav('explore'), undefined, 'download'));
}

function renderFavorites() {
  pageHead('', tr('Favoritos'), tr('Episódios que decidiste guardar, incluindo os já ouvidos.'));
  const rows = Object.entries(state.entries || {})
    .filter(([, e]) => e && e.episode && e.favorite)
    .map(([key, e]) => ({ podcast: e.podcast || {}, episode: e.episode, key }));
  const sorted = sortRows(rows, state.settings.order);
  if (sorted.length) $('content').append(rowItems(sorted, sorted, false, false));
  else $('content').append(empty(tr('Ainda sem favoritos'), tr('Carrega no coração de um episódio para o manter aqui.'), () => nav('explore'), undefined, 'heart'));
}

// ---- removal and exclusions ----------------------------------------------------

function unloadIfCurrent(key) {
  if (currentKey !== key) return;
  if (typeof unloadPlayer === 'function') return unloadPlayer();
  const audio = media();
  audio.pause();
  audio.removeAttribute('src');
  audio.load();
  current = null;
  currentKey = '';
  pendingSeek = null;
  restorePosition = 0;
  if ($('modal').open) $('modal').close();
  updatePlayer();
}

async function dismissEpisode(key) {
  const ok = await confirmAction(tr('Retirar este episódio dos dispositivos? Não será marcado como ouvido.'), tr('Retirar episódio'));
  if (!ok) return;
  const entry = state.entries[key];
  const url = entry && entry.episode && entry.episode.url;
  queue = queue.filter((r) => !(r && r.episode && r.episode.url === url));
  unloadIfCurrent(key);
  await api('dismiss-episode', { key });
  if (typeof PlayerV1 !== 'undefined' && PlayerV1.queuePersist) PlayerV1.queuePersist();
  await loadState(true);
  listeningSync();
}

function exclusionRow(podcast, episode, value) {
  const p = { title: podcast.title || '', feed: podcast.feed || '', artwork: podcast.artwork || '', author: podcast.author || '' };
  if (!episode) return { kind: 'excludePodcast', id: p.feed, value, podcast: p };
  const e = { ...episode, description: '', chapters: [], chaptersUrl: '' };
  return { kind: 'excludeEpisode', id: episode.url, value, podcast: p, episode: e };
}

async function excludeSuggestion(podcast, episode) {
  const ok = await confirmAction(episode ? tr('Não sugerir novamente este episódio?') : tr('Não sugerir novamente este podcast?'), tr('Não sugerir novamente'));
  if (!ok) return;
  await api('exclude', exclusionRow(podcast, episode, '1'));
  await loadState(true);
  listeningSync();
}

// A dialog of its own, so the full player in the shared modal is left alone.
function ownDialog(cls) {
  const dialog = el('dialog', ['modal', cls]);
  const body = el('div', 'dialog-body');
  dialog.append(body);
  dialog.addEventListener('close', () => dialog.remove());
  document.body.append(dialog);
  return { dialog, body };
}

function excludedDialog() {
  const { dialog, body } = ownDialog('excluded');
  body.append(el('div', 'eyebrow', 'BRIVANE / PODCASTS'), el('h2', 'dialog-title', tr('Sugestões excluídas')));
  const list = el('div', 'excluded-list');
  const restore = (row) => handle(async () => {
    await api('exclude', row);
    dialog.close();
    await loadState(true);
    listeningSync();
  });
  for (const p of Object.values(state.excludedPodcasts || {})) {
    list.append(button((p.title || p.feed) + ' · ' + tr('Voltar a sugerir'), 'outline excluded-item', restore(exclusionRow(p, null, '0'))));
  }
  for (const event of Object.values(state.excludedEpisodes || {})) {
    const title = (event.episode && event.episode.title) || event.id;
    list.append(button(title + ' · ' + tr('Voltar a sugerir'), 'outline excluded-item', restore({ ...event, value: '0' })));
  }
  const row = el('div', 'dialog-actions');
  row.append(button(tr('Fechar'), 'primary', () => dialog.close()));
  body.append(list, row);
  dialog.showModal();
}

// ---- interests ------------------------------------------------------------------

function interestDialog(first) {
  const modal = $('modal');
  const body = $('modal-content');
  if (modal.open) modal.close();
  body.replaceChildren();
  modal.dataset.kind = 'interests';
  const chosen = new Set(state.settings.interests || []);
  const box = el('div', 'dialog-body interests');
  box.append(el('div', 'eyebrow', first ? tr('BEM-VINDO') : tr('PERSONALIZAR')), el('h2', 'dialog-title', tr('O que gostas de ouvir?')),
    el('p', 'dialog-text', tr('Seleciona os temas que queres descobrir. Podes alterar a seleção em Definições.')));
  const tags = el('div', 'tags');
  for (const label of INTEREST_LABELS) {
    const toggle = button(tr(label), chosen.has(label) ? 'tag on' : 'tag', () => {
      if (chosen.has(label)) chosen.delete(label);
      else chosen.add(label);
      toggle.classList.toggle('on', chosen.has(label));
      toggle.setAttribute('aria-pressed', String(chosen.has(label)));
    }, { 'aria-pressed': String(chosen.has(label)) });
    toggle.dataset.category = label;
    tags.append(toggle);
  }
  box.append(tags);
  let language = null;
  let theme = null;
  if (first) {
    const choice = (label, choices, value) => box.appendChild(choiceField(label, choices, value)).querySelector('select');
    language = choice(tr('Idioma'), I18n.options(), state.settings.language || 'system');
    theme = choice(tr('Tema da interface'), [['system', tr('Seguir o computador')], ['light', tr('Claro')], ['dark', tr('Escuro')]],
      state.settings.theme || 'system');
  }
  const actions = el('div', 'dialog-actions');
  if (!first) actions.append(button(tr('Cancelar'), 'outline', () => modal.close()));
  actions.append(button(tr('Guardar e continuar'), 'primary', handle(async () => {
    const change = { ...state.settings, interests: INTEREST_LABELS.filter((c) => chosen.has(c)), onboarded: true };
    if (first) {
      change.language = language.value;
      change.theme = theme.value;
    }
    await saveSettings(change);
    modal.close();
    loadRecommendations(false);
  })));
  box.append(actions);
  body.append(box);
  // The first run is left only by saving.
  modal.oncancel = first ? (event) => event.preventDefault() : null;
  modal.addEventListener('close', () => {
    modal.oncancel = null;
    if (modal.dataset.kind === 'interests') delete modal.dataset.kind;
  }, { once: true });
  modal.showModal();
}

// ---- settings changes -------------------------------------------------------------

const SETTING_NAMES = ['language', 'theme', 'order', 'downloadOrder', 'country', 'interests', 'speed', 'autoDownload',
  'onboarded', 'localScope', 'resetOverrides'];

// Sends only what differs from the settings in hand, so a list that did not change sends nothing.
async function saveSettings(settings) {
  const change = {};
  for (const name of SETTING_NAMES) {
    if (!settings || !hasKey(settings, name) || settings[name] === undefined) continue;
    if (JSON.stringify(settings[name]) !== JSON.stringify(state.settings[name])) change[name] = settings[name];
  }
  if (!Object.keys(change).length) return false;
  await api('settings', change);
  const forget = hasKey(change, 'country') || hasKey(change, 'interests');
  if (forget) forgetRecommendations();
  await loadState(true);
  if (view === 'home' || view === 'explore') loadRecommendations(false);
  listeningSync();
  return true;
}

// ---- settings screen --------------------------------------------------------------

const CATALOG_COUNTRIES = [['PT', 'Portugal'], ['BR', 'Brasil'], ['US', 'Estados Unidos'], ['GB', 'Reino Unido'], ['ES', 'Espanha'],
  ['FR', 'França'], ['DE', 'Alemanha']];
const MAKER_SITE = 'https://brivane.app';
const PRIVACY_PAGE = MAKER_SITE + '/privacidade';

function outLink(text, href, cls) {
  const a = el('a', cls || 'outline link-button', text);
  a.href = href;
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  return a;
}

function panelButtons(...buttons) {
  const row = el('div', 'panel-actions');
  row.append(...buttons);
  return row;
}

function orderChoices() {
  return [['oldest', tr('Mais antigos primeiro')], ['newest', tr('Mais recentes primeiro')]];
}

function appearancePanel() {
  const panel = settingPanel(tr('Aspeto e descoberta'), tr('O tema segue o sistema por defeito.'));
  panel.append(
    selectSetting(tr('Idioma'), 'language', I18n.options()),
    selectSetting(tr('Tema'), 'theme', [['system', tr('Sistema')], ['dark', tr('Escuro')], ['light', tr('Claro')]]),
    selectSetting(tr('País do catálogo'), 'country', CATALOG_COUNTRIES.map(([code, name]) => [code, tr(name)])),
    panelButtons(button(tr('Alterar interesses'), 'soft', () => interestDialog(false)),
      button(tr('Gerir sugestões excluídas'), 'outline', () => excludedDialog())),
  );
  return panel;
}

function episodesPanel() {
  const panel = settingPanel(tr('Episódios e downloads'), tr('Os ficheiros são guardados localmente no computador.'));
  const auto = el('label', 'field check');
  const box = el('input');
  box.type = 'checkbox';
  box.checked = state.settings.autoDownload !== false;
  box.addEventListener('change', handle(() => saveSettings({ ...state.settings, autoDownload: box.checked })));
  auto.append(el('span', 'field-label', tr('Downloads automáticos de novos episódios e da fila partilhada')), box);
  panel.append(
    selectSetting(tr('Ordenação predefinida'), 'order', orderChoices()),
    selectSetting(tr('Ordem dos downloads'), 'downloadOrder', orderChoices()),
    auto,
    el('p', 'panel-note', onPlatform(tr('Os novos episódios são verificados ao atualizar subscrições ou ao abrir a app (depois de existir uma referência inicial). A política de rede Windows é a do sistema.'))),
  );
  return panel;
}

function syncPanel() {
  const panel = settingPanel(tr('Sincronização e dispositivos'),
    tr('As alterações comuns são partilhadas por defeito. Seleciona só neste dispositivo para manter como exceção apenas os campos que alterares.'));
  const overrides = Array.isArray(state.settings.localOverrides) ? state.settings.localOverrides.length : 0;
  panel.append(
    selectSetting(tr('Aplicar alterações'), 'localScope', [[false, tr('Todos os dispositivos')], [true, tr('Só neste dispositivo')]]),
    el('p', 'panel-note overrides', overrides + tr(' exceções locais.')),
    panelButtons(
      button(tr('Repor definições da conta'), 'soft', handle(() => saveSettings({ ...state.settings, resetOverrides: true }))),
      button(tr('Ligar Android'), 'outline', () => nav('sync')),
      button(tr('Importar OPML'), 'outline', () => $('opml-file').click()),
      button(tr('Exportar OPML'), 'outline', () => { location.href = '/api/opml'; }),
    ),
  );
  return panel;
}

async function quitApp() {
  if (typeof saveProgress === 'function') await Promise.resolve(saveProgress(true, false)).catch(() => {});
  await api('exit', {});
  const note = el('main', 'closed');
  note.append(el('p', '', tr('Dizudor Izedirav encerrado. Podes fechar esta janela.')));
  document.body.replaceChildren(note);
}

function aboutPanel() {
  const panel = settingPanel(tr('Sobre'), onPlatform(tr('Dizudor Izedirav para Windows • versão ')) + $('version').textContent);
  panel.append(
    panelButtons(outLink(MAKER_SITE.replace('https://', ''), MAKER_SITE)),
    el('p', 'panel-note', tr('Emparelhamento, reprodução e definições comuns sincronizados automaticamente. Os canais comunitários estão disponíveis. As conversas privadas usam chaves próprias por dispositivo. A redução de silêncios pode ser configurada nas ferramentas de audição.')),
    panelButtons(button(tr('Sair da aplicação'), 'outline danger', handle(quitApp))),
  );
  return panel;
}

function privacyPanel() {
  const panel = settingPanel('Privacidade e conta', tr('Consulta os dados tratados e a forma de pedir a eliminação da conta.'));
  panel.append(panelButtons(outLink(tr('Política de privacidade'), PRIVACY_PAGE), outLink(tr('Eliminar conta e dados'), PRIVACY_PAGE + '#eliminar-conta')));
  return panel;
}

function toolsPanel() {
  const made = PlayerV1.settingsPanel();
  if (made instanceof Node) return made;
  return settingPanel(tr('Ferramentas de audição'), '');
}

function localExtra(key, fallback) {
  return typeof LocalExtras !== 'undefined' && LocalExtras.get ? LocalExtras.get(key, fallback) : fallback;
}

async function putLocalExtra(key, value) {
  if (typeof LocalExtras !== 'undefined' && LocalExtras.put) await LocalExtras.put(key, value);
}

function communityLanguagesChanged() {
  if (typeof Community !== 'undefined' && Community.language) Community.language();
  render();
}

function languagesPanel() {
  const panel = settingPanel(tr('Línguas da comunidade'), tr('Escolhe uma língua adicional sem alterar a interface.'));
  const primary = String(localExtra('community-language-primary', '') || '');
  const secondary = String(localExtra('community-language-secondary', '') || '');
  const main = primary || I18n.locale();
  const options = I18n.options();
  panel.append(
    choiceField(tr('Língua principal da comunidade'), options, primary || 'system', async (value) => {
      const chosen = value === 'system' ? '' : value;
      await putLocalExtra('community-language-primary', chosen);
      if (secondary && secondary === (chosen || I18n.locale())) await putLocalExtra('community-language-secondary', '');
      await putLocalExtra('community-language-active', false);
      communityLanguagesChanged();
    }),
    choiceField(tr('Língua adicional'), [['', tr('Nenhuma')], ...options.filter(([t]) => t !== 'system' && t !== main)], secondary, async (value) => {
      await putLocalExtra('community-language-secondary', value);
      await putLocalExtra('community-language-active', false);
      communityLanguagesChanged();
    }),
  );
  return panel;
}

function settingsPanels() {
  const panels = [
    ['appearance', tr('Aspeto e descoberta'), appearancePanel],
    ['episodes', tr('Episódios e downloads'), episodesPanel],
    ['sync', tr('Sincronização e dispositivos'), syncPanel],
    ['about', tr('Sobre'), aboutPanel],
    ['privacy', 'Privacidade e conta', privacyPanel],
  ];
  if (typeof PlayerV1 !== 'undefined' && typeof PlayerV1.settingsPanel === 'function') {
    panels.push(['tools', tr('Ferramentas de audição'), toolsPanel]);
  }
  if (typeof ChatNotices !== 'undefined') panels.push(['notices', tr('Notificações da comunidade'), () => ChatNotices.settingsPanel()]);
  panels.push(['languages', tr('Línguas da comunidade'), languagesPanel]);
  return panels;
}

function renderSettings() {
  const content = $('content');
  pageHead('', tr('Definições'), tr('As opções comuns seguem a conta. Podes manter exceções neste computador.'));
  const panels = settingsPanels();
  const open = panels.find(([id]) => id === settingsPanelOpen);
  if (!open) {
    const menu = el('div', 'settings-menu');
    for (const [id, title] of panels) {
      menu.append(button(title, 'settings-entry', () => {
        settingsPanelOpen = id;
        content.scrollTop = 0;
        render();
      }, { 'data-panel': id }));
    }
    content.append(menu);
    return;
  }
  content.append(button(tr('‹ Todas as definições'), 'link back', () => {
    settingsPanelOpen = '';
    render();
  }));
  const panel = open[2]();
  panel.dataset.panel = open[0];
  content.append(panel);
}

// ---- end of the library, discovery and settings views ------------------------------
// ---- pairing status and the devices screen -------------------------------------

// The pairing service's own codes, in the words the user reads.
const PAIR_ERRORS = {
  snapshot_conflict: 'A cópia mudou entretanto. Tenta novamente.',
  session_expired: 'A ligação foi revogada. Volta a emparelhar.',
  community_banned: 'A conta está impedida de usar a comunidade.',
};

function pairErrorText(err) {
  const message = String((err && err.message) || '');
  if (!message) return 'Erro de ligação.';
  return Object.prototype.hasOwnProperty.call(PAIR_ERRORS, message) ? PAIR_ERRORS[message] : message;
}

// The pairing as the server last described it, the one pairing request
// (start or end) allowed at a time, the one status request, and the last
// pairing error. Texts are kept in Portuguese and translated when drawn.
const Devices = (() => {
  let busy = false;
  let asking = false;
  let error = '';
  let actions = 0; // moves when a start or end begins: a status reply sent earlier is stale
  let changes = 0; // moves whenever the pairing itself changes
  let pendingSince = 0;

  const userName = () => String(pairing.username || '');

  // "@" and the user name read left to right inside any sentence, in Arabic and
  // Urdu too: in elements through <bdi>, in plain text between isolate marks.
  function named(text) {
    const lead = text.endsWith('@') ? text.slice(0, -1) : text;
    return [lead, '@' + userName()];
  }
  function namedText(text) {
    const [lead, tail] = named(text);
    return document.documentElement.dir === 'rtl' ? lead + '\u2068' + tail + '\u2069' : lead + tail;
  }
  function namedNodes(text) {
    const [lead, tail] = named(text);
    return [lead, el('bdi', '', tail)];
  }
  const revoked = () => pairing.status === 'paired' && String(pairing.error || '').startsWith('A autorização');
  const sameLink = (a, b) => a.status === b.status && a.identity === b.identity && a.device_id === b.device_id;

  function take(next) {
    const before = pairing;
    pairing = next && typeof next === 'object' && typeof next.status === 'string' ? next : { status: 'unpaired' };
    if (!sameLink(before, pairing)) changes++;
    if (pairing.status === 'pending') pendingSince = Date.now();
  }

  function tellCommunity() {
    if (typeof Community !== 'undefined' && Community.pairingChanged) Community.pairingChanged();
  }

  function redraw() {
    chrome();
    if (view === 'sync') render();
  }

  async function refresh() {
    if (asking) return;
    asking = true;
    const before = pairing.status;
    const began = actions;
    try {
      const next = await api('pair-status');
      if (!busy && began === actions) {
        take(next);
        error = '';
        if (before === 'pending' && pairing.status === 'paired') toast(namedText(tr('Computador associado a @')));
      }
    } catch (err) {
      if (!busy && began === actions) error = pairErrorText(err);
    } finally {
      asking = false;
    }
    redraw();
    tellCommunity();
    if (pairing.status === 'paired' && !SyncLoop.lastExchange()) listeningSync();
  }

  // Resolves to 'trusted', 'temporary', or '' when the user cancels.
  function trustDialog() {
    return new Promise((resolve) => {
      const dialog = el('dialog', 'modal confirm trust');
      const body = el('div', 'dialog-body');
      let answer = '';
      const choose = (value) => () => { answer = value; dialog.close(); };
      const row = el('div', 'dialog-actions');
      row.append(
        button(tr('Cancelar'), 'outline', () => dialog.close()),
        button(tr('Apenas nesta sessão'), 'soft', choose('temporary'), { 'data-choice': 'temporary' }),
        button(tr('Confiar neste dispositivo'), 'primary', choose('trusted'), { 'data-choice': 'trusted' }),
      );
      body.append(el('div', 'eyebrow', 'BRIVANE / PODCASTS'), el('h2', 'dialog-title', tr('Confiar neste dispositivo?')),
        el('p', 'dialog-text', tr('Num dispositivo de confiança não precisas de voltar a ler o QR Code. Numa sessão temporária, a autorização não é guardada. A biblioteca e os ficheiros locais não são apagados.')),
        row);
      dialog.append(body);
      dialog.addEventListener('close', () => { dialog.remove(); resolve(answer); });
      document.body.append(dialog);
      dialog.showModal();
    });
  }

  // kind: 'start' (asks how far to trust this computer first) or 'disconnect'.
  async function act(kind) {
    if (busy) return;
    let temporary = false;
    if (kind === 'start') {
      const choice = await trustDialog();
      if (!choice || busy) return;
      temporary = choice === 'temporary';
    }
    busy = true;
    actions++;
    redraw();
    try {
      if (kind === 'start') {
        take(await api('pair-start', { temporary }));
      } else {
        await api('pair-disconnect', {});
        take({ status: 'unpaired' });
        SyncLoop.forget();
      }
      error = '';
    } catch (err) {
      error = pairErrorText(err);
    } finally {
      busy = false;
    }
    redraw();
    tellCommunity();
    if (pairing.status === 'paired') listeningSync();
  }

  // The devices card of the side bar and the devices button of the top bar.
  function chrome() {
    const status = pairing.status;
    const top = $('top-pair');
    let label, tip, headline, line, action;
    if (status === 'paired') {
      const off = revoked();
      label = off ? tr('Ligação inativa') : tr('✓ Emparelhado');
      tip = namedText(tr('Gerir dispositivos · @'));
      headline = namedNodes(tr('Ligado a @'));
      line = off ? tr('Autorização revogada ou expirada.')
        : SyncLoop.error() ? tr('Sincronização em espera.') : tr('Reprodução sincronizada automaticamente.');
      action = tr('Gerir dispositivos ›');
      top.classList.toggle('on', !off);
    } else if (status === 'pending') {
      label = tr('A confirmar…');
      tip = tr('Gerir emparelhamento');
      headline = tr('A aguardar confirmação');
      line = tr('Confirma o pedido no telemóvel.');
      action = tr('Ver emparelhamento ›');
      top.classList.remove('on');
    } else {
      label = status === 'checking' ? tr('Dispositivos') : tr('Ligar dispositivo');
      tip = tr('Gerir emparelhamento');
      headline = tr('Leva a tua biblioteca contigo.');
      line = tr('Emparelha o Android por QR Code.');
      action = tr('Ligar telemóvel ›');
      top.classList.remove('on');
    }
    top.replaceChildren(icon('phone'), el('span', 'top-pair-text', label));
    top.title = tip;
    top.setAttribute('aria-label', label);
    $('pair-headline').replaceChildren(...[headline].flat());
    $('pair-line').textContent = line;
    const card = $('pair-card-button');
    card.replaceChildren(icon('phone'), el('span', 'devices-action', action));
    card.title = action;
  }

  const grouped = (text, size) => (String(text).match(new RegExp(`.{1,${size}}`, 'g')) || []).join(' ');

  function secondsLeft() {
    const total = Number(pairing.seconds) || 0;
    return Math.max(0, total - Math.floor((Date.now() - pendingSince) / 1000));
  }

  function expiryText() {
    return tr('Expira em ') + formatTime(secondsLeft()) + tr('. Confirma no telemóvel.');
  }

  // The countdown moves every second between the status answers.
  setInterval(() => {
    const node = document.getElementById('pair-expiry');
    if (node && pairing.status === 'pending') node.textContent = expiryText();
  }, 1000);

  function note(text, cls) {
    return el('p', ['pair-note', cls], text);
  }

  function syncLine() {
    const failed = SyncLoop.error();
    const at = SyncLoop.lastExchange();
    let text;
    if (failed) text = tr(failed);
    else if (at) text = tr('Última sincronização: ') + new Date(at).toLocaleTimeString(I18n.locale());
    else text = tr('A aguardar primeira sincronização.');
    return el('p', ['pair-sync', failed && 'failed'], text);
  }

  function pairedPart(card) {
    const recover = pairing.temporary ? null : button(tr('Recuperar telemóvel'), 'soft', () => {
      if (typeof recoveryDialog === 'function') recoveryDialog();
    }, { 'data-pair': 'recover' });
    if (pairing.temporary) {
      const badges = el('div', 'pair-actions');
      badges.append(el('span', 'pair-badge', tr('Sessão temporária')));
      card.append(badges);
    }
    const id = el('p', 'pair-id', tr('Identificador deste computador: '));
    id.append(el('code', '', String(pairing.device_id || '').slice(-8)));
    card.append(id,
      note(tr('Subscrições, favoritos, ordenação, reprodução e definições comuns são sincronizados automaticamente com os dispositivos atualizados. ')));
    const warning = SyncLoop.preferencesWarning();
    if (warning) card.append(el('p', 'pair-warning', tr(warning)));
    card.append(syncLine(),
      note(tr('A biblioteca e o progresso são atualizados automaticamente. Os ficheiros de áudio e mensagens privadas permanecem locais.')));
    const end = button(tr('Desligar computador'), 'outline danger', handle(async () => {
      if (!(await confirmAction(tr('Revogar este computador? A biblioteca local é mantida.'), tr('Desligar computador')))) return;
      await act('disconnect');
    }), { disabled: busy, 'data-pair': 'disconnect' });
    card.append(recover ? panelButtons(recover, end) : panelButtons(end));
  }

  function pendingPart(card) {
    const body = el('div', 'pair-body');
    const qr = el('div', 'pair-qr');
    const address = String(pairing.qr || '');
    if (address.startsWith('data:image/png;base64,')) {
      const picture = el('img');
      picture.alt = tr('QR Code de emparelhamento');
      picture.width = 280;
      picture.height = 280;
      picture.src = address;
      qr.append(picture);
    }
    const details = el('div', 'pair-details');
    const fingerprint = el('p', 'pair-fingerprint', tr('Confirma a impressão digital: '));
    fingerprint.append(el('strong', '', String(pairing.fingerprint || '')));
    const expiry = el('p', 'pair-expiry', expiryText());
    expiry.id = 'pair-expiry';
    details.append(
      el('p', 'pair-step', tr('No Android, usa o botão Sincronizar / Ligar dispositivos e lê o QR Code.')),
      el('div', 'pair-code', grouped(pairing.code || '', 5)),
      note(tr('Código alternativo: insere-o manualmente na app Android.')),
      fingerprint,
      expiry,
      panelButtons(button(tr('Cancelar'), 'outline', handle(() => act('disconnect')), { disabled: busy, 'data-pair': 'cancel' })),
    );
    body.append(qr, details);
    card.append(body);
  }

  function unpairedPart(card) {
    card.append(
      el('p', 'pair-step', tr('Usa a conta da comunidade que já existe no Android. Não é preciso email, palavra-passe ou criar outra conta.')),
      panelButtons(button(busy ? tr('A comunicar…') : tr('Gerar QR Code'), 'primary', handle(() => act('start')),
        { disabled: busy, 'data-pair': 'start' })),
      note(tr('Precisas de Dizudor Izedirav Android 0.25 ou superior. O código expira em cinco minutos.')),
    );
  }

  function draw() {
    const content = $('content');
    const status = pairing.status;
    pageHead('', tr('Dispositivos'), status === 'checking' ? tr('A verificar a associação existente.') : tr('Liga o Android e o computador por QR Code.'));
    if (status === 'checking') {
      content.append(error
        ? empty(tr('Não foi possível verificar'), tr(error), () => refreshPairing(), tr('Tentar novamente'), 'alert')
        : loading(tr('A verificar…')));
      return;
    }
    const card = el('section', ['pair-card', status]);
    card.dataset.status = status;
    const eyebrow = status === 'paired' ? 'EMPARELHADO' : status === 'pending' ? 'A AGUARDAR CONFIRMAÇÃO' : 'NÃO EMPARELHADO';
    card.append(el('div', 'eyebrow', tr(eyebrow)),
      el('h2', 'pair-title', status === 'paired' ? '' : tr('Liga o teu telemóvel')));
    if (status === 'paired') card.lastChild.append(el('bdi', '', '@' + userName()));
    const warning = error || String(pairing.error || '');
    if (warning) {
      const line = el('p', 'pair-warning', tr(warning));
      line.setAttribute('role', 'alert');
      card.append(line);
    }
    if (status === 'paired') pairedPart(card);
    else if (status === 'pending') pendingPart(card);
    else unpairedPart(card);
    content.append(card);
    if (status === 'paired' && !pairing.temporary) content.append(LibraryCopy.section());
  }

  return {
    refresh, act, chrome, draw, take,
    busy: () => busy,
    changes: () => changes,
  };
})();

function refreshPairing() {
  return Devices.refresh();
}

function pairAction(kind) {
  return Devices.act(kind);
}

function updatePairChrome() {
  Devices.chrome();
}

function renderSync() {
  Devices.draw();
}

// ---- the account's library copy and phone recovery ---------------------------------

// The account's copy of the whole library as last inspected, and the one
// transfer allowed at a time. A transfer names the revision the user saw, so a
// copy that changed elsewhere in between is refused instead of overwritten.
const LibraryCopy = (() => {
  let seen = null; // { revision, updated_at } of the last inspect
  let failed = ''; // why the last inspect did not answer; retried only by the user
  let warning = ''; // why the last transfer did not happen
  let busy = false;
  let link = -1; // the pairing that seen describes
  let at = 0;

  const PUBLISH = 'Publicar a biblioteca deste computador na conta? A cópia da conta passa a ter as subscrições, os favoritos, as ordenações e o progresso deste computador. Nada muda neste computador.';
  const REPLACE = 'Substituir a biblioteca deste computador pela cópia da conta? As subscrições, os favoritos, as ordenações e o progresso passam a ser os da cópia. Os ficheiros de áudio, os extras locais e as definições mantêm-se.';

  function redraw() {
    if (view === 'sync' && !Devices.busy()) render();
  }

  async function inspect() {
    if (busy) return;
    busy = true;
    const asked = Devices.changes();
    link = asked;
    at = Date.now();
    redraw();
    try {
      const reply = await api('sync', { direction: 'inspect', revision: 0 });
      if (asked === Devices.changes()) {
        seen = { revision: Number(reply.revision) || 0, updated_at: String(reply.updated_at || '') };
        failed = '';
      }
    } catch (err) {
      if (asked === Devices.changes()) {
        seen = null;
        failed = pairErrorText(err);
      }
    } finally {
      busy = false;
    }
    redraw();
  }

  async function transfer(direction) {
    if (busy || !seen) return;
    const revision = seen.revision;
    const sending = direction === 'send';
    const title = sending ? tr('Publicar esta biblioteca') : tr('Substituir pela cópia da conta');
    if (!(await confirmAction(tr(sending ? PUBLISH : REPLACE), title, title)) || busy) return;
    busy = true;
    warning = '';
    redraw();
    let done = false;
    try {
      await api('sync', { direction, revision });
      done = true;
      toast(tr(sending ? 'Biblioteca publicada na conta.' : 'Biblioteca substituída pela cópia da conta.'));
    } catch (err) {
      warning = pairErrorText(err);
    } finally {
      busy = false;
    }
    // Either way the copy is looked at again, so a retry names the revision now current.
    await inspect();
    if (done && !sending) {
      await loadState(true);
      listeningSync();
    }
  }

  function when(text) {
    const d = new Date(text);
    return text && !Number.isNaN(d.getTime()) ? d.toLocaleString(I18n.locale()) : String(text || '');
  }

  // The part of the devices screen of a lasting pairing.
  function section() {
    if (!busy && (link !== Devices.changes() || (!failed && Date.now() - at > 60000))) {
      Promise.resolve().then(inspect);
    }
    const box = el('section', 'copy-box');
    box.dataset.copy = busy ? 'busy' : failed ? 'failed' : seen ? String(seen.revision) : 'none';
    box.append(el('h3', 'copy-title', tr('Cópia da biblioteca na conta')));
    if (failed && !busy) {
      box.append(el('p', 'pair-warning', tr(failed)),
        panelButtons(button(tr('Tentar novamente'), 'outline', () => inspect(), { 'data-copy-action': 'retry' })));
      return box;
    }
    let line;
    if (!seen) line = tr('A verificar a cópia…');
    else if (!seen.revision) line = tr('Ainda não existe cópia na conta.');
    else line = tr('Revisão ') + seen.revision + (seen.updated_at ? ' · ' + when(seen.updated_at) : '');
    box.append(el('p', 'copy-state', line));
    if (warning) {
      const note = el('p', 'pair-warning', tr(warning));
      note.setAttribute('role', 'alert');
      box.append(note);
    }
    box.append(el('p', 'pair-note', tr('Para mudar de computador, publica a biblioteca num e substitui-a no outro.')),
      panelButtons(
        button(tr('Publicar esta biblioteca'), 'soft', handle(() => transfer('send')),
          { disabled: busy || !seen, 'data-copy-action': 'send' }),
        button(tr('Substituir pela cópia da conta'), 'outline', handle(() => transfer('receive')),
          { disabled: busy || !seen || !seen.revision, 'data-copy-action': 'receive' }),
      ));
    return box;
  }

  return { section, inspect, busy: () => busy };
})();

// The dialog that hands the library key to a phone that lost it. Requests go
// one after another; the status is asked 3 s after each answer while the
// dialog is open and the recovery is neither approved nor cancelled.
function recoveryDialog() {
  if (document.querySelector('dialog.recovery')) return;
  const dialog = el('dialog', 'modal recovery');
  const frame = el('div', 'dialog-body');
  const body = el('div', 'recovery-body');
  body.setAttribute('aria-live', 'polite');
  const foot = el('div', 'dialog-actions');
  foot.append(button(tr('Fechar'), 'outline', () => dialog.close(), { 'data-recovery': 'close' }));
  frame.append(el('div', 'eyebrow', 'BRIVANE / PODCASTS'), el('h2', 'dialog-title', tr('Recuperar telemóvel')), body, foot);
  dialog.append(frame);

  let open = true;
  let settled = false; // approved or cancelled: nothing is left to cancel
  let shown = null; // status and fingerprint of the body on show
  let timer = 0;
  let line = Promise.resolve();

  const grouped = (text) => (String(text).match(/.{1,8}/g) || []).join(' ');

  function busyBody() {
    body.replaceChildren(loading(tr('A comunicar…')));
  }

  function failedBody(err, action, fingerprint) {
    shown = null;
    const text = el('p', 'pair-warning', tr(pairErrorText(err)));
    text.setAttribute('role', 'alert');
    body.replaceChildren(text, panelButtons(button(tr('Tentar novamente'), 'primary', () => {
      busyBody();
      ask(action, fingerprint);
    }, { 'data-recovery': 'retry' })));
  }

  function approve(fingerprint) {
    return async () => {
      const question = tr('Confirmas a mesma impressão digital e a substituição da identidade do telemóvel antigo? A biblioteca do computador mantém-se.');
      if (!(await confirmAction(question, tr('Autorizar recuperação'), tr('Autorizar recuperação'))) || !open || settled) return;
      clearTimeout(timer);
      ask('approve', fingerprint);
    };
  }

  function draw(reply) {
    const status = String(reply.status || '');
    const fingerprint = String(reply.fingerprint || '');
    if (status === 'approved') {
      body.replaceChildren(el('p', 'recovery-done', tr('Autorizado. Continua a recuperação no telemóvel.')));
      return;
    }
    const lead = el('p', 'recovery-lead');
    lead.append(tr('Recuperar a conta e a biblioteca de') + ' ', el('bdi', '', '@' + String(reply.username || '')),
      '. ' + tr('O código expira em 10 minutos. Não partilhes o código.'));
    const parts = [lead];
    const address = String(reply.qr || '');
    if (address.startsWith('data:image/png;base64,')) {
      const holder = el('div', 'pair-qr recovery-qr');
      const picture = el('img');
      picture.alt = 'QR Code';
      picture.width = 300;
      picture.height = 300;
      picture.src = address;
      holder.append(picture);
      parts.push(holder);
    }
    const field = el('label', 'field recovery-code');
    const code = el('textarea');
    code.readOnly = true;
    code.rows = 3;
    code.spellcheck = false;
    code.value = 'RAZAZAV-I1:' + String(reply.code || '');
    field.append(el('span', 'field-label', tr('Código alternativo')), code);
    parts.push(el('p', 'pair-step', tr('No Android: Sincronizar → Recuperar → Ler QR Code.')), field);
    const actions = [];
    if (status === 'staged') {
      const check = el('p', 'recovery-check', tr('Confirma que a impressão digital é igual no telemóvel:'));
      parts.push(check, el('p', 'recovery-fingerprint', grouped(fingerprint)));
      actions.push(button(tr('Autorizar recuperação'), 'primary', handle(approve(fingerprint)), { 'data-recovery': 'approve' }));
    } else {
      parts.push(el('p', 'pair-note', tr('A aguardar leitura do QR Code no Android.')));
    }
    actions.push(button(tr('Cancelar recuperação'), 'outline danger', () => {
      clearTimeout(timer);
      ask('cancel');
    }, { 'data-recovery': 'cancel' }));
    parts.push(panelButtons(...actions));
    body.replaceChildren(...parts);
  }

  function take(reply) {
    const status = String((reply && reply.status) || '');
    if (status === 'cancelled') {
      settled = true;
      dialog.close();
      return;
    }
    if (status === 'approved') settled = true;
    const seen = status + '\n' + String(reply.fingerprint || '');
    if (seen !== shown) {
      shown = seen;
      draw(reply);
    }
    if (!settled) {
      clearTimeout(timer);
      timer = setTimeout(() => ask('status'), 3000);
    }
  }

  function ask(action, fingerprint) {
    line = line.then(async () => {
      if (!open || settled) return;
      let reply;
      try {
        reply = await api('recovery', { action, fingerprint: fingerprint || '' });
      } catch (err) {
        if (open && !settled) failedBody(err, action, fingerprint);
        return;
      }
      if (open && !settled) take(reply);
    });
    return line;
  }

  dialog.addEventListener('close', () => {
    open = false;
    clearTimeout(timer);
    dialog.remove();
    // Left before approval: the code on show must not stay usable.
    if (!settled) line = line.then(() => api('recovery', { action: 'cancel', fingerprint: '' })).catch(() => {});
  });
  document.body.append(dialog);
  dialog.showModal();
  busyBody();
  ask('start');
}

// ---- periodic work and the sync exchange -----------------------------------------

// Everything that runs behind the views: the 3 s state poll, the sync exchange
// and the other timers, with their busy flags and what they last saw.
const SyncLoop = (() => {
  const LISTS_THAT_FOLLOW_ENTRIES = new Set(['home', 'library', 'favorites', 'feed']);
  let held = ''; // the ETag of the state in hand
  let polling = false;
  let exchanging = false;
  let error = '';
  let preferences = '';
  let exchanged = 0;
  let again = 0;
  let refreshStarted = 0;

  // The state reply and its ETag, or null when the state in hand is still current.
  async function fetchState() {
    let tag = '';
    const reply = await api('state', undefined, {
      headers: held ? { 'If-None-Match': held } : {},
      cache: 'no-store',
      onReply: (r) => { tag = r.headers.get('ETag') || ''; },
    });
    return reply && { reply, tag };
  }

  // The tag goes with the state it came with, never with a later or earlier one.
  function hold(tag) {
    held = tag;
  }

  // What the poll compares to decide whether a list on screen is stale.
  function fingerprint() {
    const flags = [];
    for (const [key, e] of Object.entries(state.entries || {})) {
      flags.push([key, e.episode && e.episode.url, !!e.completed, !!e.downloaded, !!e.favorite, !!e.sharedDownload,
        !!e.downloadDismissed, !!e.dismissed].join('|'));
    }
    return flags.sort().join('\n') + '\n' + JSON.stringify(jobs);
  }

  async function poll() {
    if (polling) return;
    polling = true;
    try {
      const fresh = await fetchState();
      // Unchanged: the screen already shows this state.
      if (!fresh) return;
      const before = fingerprint();
      takeState(fresh, false);
      if (LISTS_THAT_FOLLOW_ENTRIES.has(view) && fingerprint() !== before) render();
    } finally {
      polling = false;
    }
  }

  // A paused player follows a position stored elsewhere; the jump waits for
  // the audio's length when that is not known yet.
  function movePlayer(to) {
    const length = audioLength();
    if (length && pendingSeek === null) {
      media().currentTime = Math.max(0, Math.min(to, length - 0.2));
    } else {
      pendingSeek = to;
      restorePosition = to;
    }
  }

  // sent: the loaded episode's key and entry when the exchange was asked for,
  // so that only what the exchange changed moves or unloads the player.
  async function takeChanges(summary, sent) {
    await loadState(false);
    const before = queue.length;
    queue = queue.filter((r) => {
      const key = r && r.episode ? ViewCache.key(r.episode.url) : '';
      return !(key && state.entries[key] && state.entries[key].dismissed);
    });
    if (queue.length !== before) PlayerV1.queuePersist();
    const entry = currentKey && state.entries[currentKey];
    if (summary.changed && entry && current && sent.key === currentKey && (media().paused || entry.dismissed)) {
      const was = sent.entry || {};
      if ((entry.completed && !was.completed) || (entry.dismissed && !was.dismissed)) {
        unloadPlayer();
      } else {
        const stored = Number(entry.position) || 0;
        if (stored !== Number(was.position) && Math.abs(stored - shownPosition()) > 0.5) movePlayer(stored);
      }
    }
    updatePlayer();
    if (summary.preferencesChanged || summary.catalogChanged || LISTS_THAT_FOLLOW_ENTRIES.has(view)) render();
    if (summary.preferencesChanged && (view === 'home' || view === 'explore')) {
      forgetRecommendations();
      loadRecommendations(false);
    }
  }

  function followUp() {
    clearTimeout(again);
    again = setTimeout(() => { exchange().catch(() => {}); }, 1500);
  }

  async function exchange() {
    if (pairing.status !== 'paired' || exchanging || Devices.busy()) return;
    exchanging = true;
    const link = Devices.changes();
    const playing = !!current && !media().paused;
    const sent = { key: currentKey, entry: currentKey && state.entries[currentKey] ? { ...state.entries[currentKey] } : null };
    try {
      const summary = await api('listening-sync', { active: playing ? currentKey : '' });
      // A reply about a pairing that has changed since says nothing about this one.
      if (link !== Devices.changes() || !summary) return;
      if (summary.status === 'unpaired') {
        Devices.take({ status: 'unpaired' });
        return;
      }
      if (summary.status !== 'paired') return;
      exchanged = Date.now();
      error = '';
      preferences = summary.preferencesOK === true ? '' : 'Definições em espera — verifica a versão do serviço.';
      if (summary.changed || summary.preferencesChanged || summary.catalogChanged) await takeChanges(summary, sent);
      if (summary.catalogChanged && subscribed().length && !refreshing) refreshSubscriptions(true).catch(() => {});
      if (summary.more || summary.pending > 0 || summary.preferencesPending) followUp();
    } catch {
      error = 'A sincronização será retomada quando a ligação estiver disponível.';
    } finally {
      exchanging = false;
      updatePairChrome();
      if (view === 'sync' && !Devices.busy()) render();
    }
  }

  const sinceRefresh = () => Date.now() - refreshStarted;

  const timers = [
    [3000, poll],
    [3000, () => pairing.status === 'pending' && !Devices.busy() && refreshPairing()],
    [30000, () => pairing.status !== 'pending' && refreshPairing()],
    [15000, exchange],
    [60000, () => document.visibilityState === 'visible' && subscribed().length && sinceRefresh() > 5 * 60 * 1000
      && refreshSubscriptions(true)],
  ];
  for (const [every, work] of timers) {
    setInterval(() => { Promise.resolve().then(work).catch(() => {}); }, every);
  }

  async function comeBack(refreshAlways) {
    await refreshPairing();
    await exchange();
    if (subscribed().length && (refreshAlways || sinceRefresh() > 5 * 60 * 1000)) await refreshSubscriptions(true);
  }
  window.addEventListener('online', () => { comeBack(true).catch(() => {}); });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') comeBack(false).catch(() => {});
  });

  return {
    fetchState, hold, exchange, sinceRefresh,
    noteRefresh() { refreshStarted = Date.now(); },
    // A disconnected computer has no last exchange to speak of.
    forget() {
      clearTimeout(again);
      exchanged = 0;
      error = '';
      preferences = '';
    },
    busy: () => exchanging,
    error: () => error,
    preferencesWarning: () => preferences,
    lastExchange: () => exchanged,
  };
})();

function listeningSync() {
  return SyncLoop.exchange();
}

// ---- side bar on narrow windows ----------------------------------------------

function sidebarOpen() {
  return $('shell').classList.contains('nav-open');
}

// Focus that was inside the menu goes back to its button, or it would be left
// on a control nobody can see.
function closeSidebar(refocus = false) {
  const was = sidebarOpen();
  const had = $('sidebar').contains(document.activeElement);
  $('shell').classList.remove('nav-open');
  $('mobile-nav').setAttribute('aria-expanded', 'false');
  if (was && (refocus || had)) $('mobile-nav').focus();
}

function toggleSidebar() {
  if (sidebarOpen()) return closeSidebar(true);
  $('shell').classList.add('nav-open');
  $('mobile-nav').setAttribute('aria-expanded', 'true');
  const first = $('sidebar').querySelector('button:not([disabled]), a[href]');
  if (first) first.focus();
}

function wireSidebar() {
  $('mobile-nav').addEventListener('click', toggleSidebar);
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !sidebarOpen()) return;
    event.preventDefault();
    closeSidebar(true);
  });
  // A press beside the open menu closes it; the press itself goes where it was aimed.
  document.addEventListener('pointerdown', (event) => {
    if (!sidebarOpen() || $('sidebar').contains(event.target) || $('mobile-nav').contains(event.target)) return;
    $('shell').classList.remove('nav-open');
    $('mobile-nav').setAttribute('aria-expanded', 'false');
  });
}

// The name of the system this window runs on, for the texts that mention it.
function platformName() {
  const data = navigator.userAgentData && navigator.userAgentData.platform;
  const raw = String(data || navigator.platform || '');
  if (/^win/i.test(raw)) return 'Windows';
  if (/mac|darwin/i.test(raw)) return 'macOS';
  return 'Linux';
}

function onPlatform(text) {
  return text.replace(/Windows/g, platformName());
}

// ---- player ------------------------------------------------------------------
// One episode at a time through the page's audio element, always from
// /api/media; the position goes back to the library while it plays.

// Shared links point at the maker's site; only the path and query are fixed.
const SHARE_SITE = 'https://brivane.app';

ICONS.share = ['M12 15V4', 'm7.5 8.5 4.5-4.5 4.5 4.5', 'M5 13v6.5h14V13'];
ICONS.back = ['m14.5 6-6 6 6 6'];

function audioLength() {
  const d = media().duration;
  return Number.isFinite(d) && d > 0 ? d : 0;
}

function shownPosition() {
  if (!current) return 0;
  return pendingSeek !== null ? restorePosition : media().currentTime || 0;
}

function fullOpen() {
  return $('modal').open && !!$('full-play');
}

function queueIndex() {
  if (!current) return -1;
  return queue.findIndex((r) => r && r.episode && r.episode.url === current.episode.url);
}

function playFailed(err) {
  if (err && err.name === 'AbortError') return;
  const why = err && err.name === 'NotAllowedError' ? 'Carrega no botão de reprodução.' : 'Verifica a ligação e o formato do áudio.';
  toast(tr('Não foi possível reproduzir. ') + tr(why));
}

function setAudio(entry, key, position, start) {
  current = entry;
  currentKey = key;
  const at = Number(position) > 0 ? Number(position) : 0;
  pendingSeek = at;
  restorePosition = at;
  const audio = PlayerPlus.pick(entry);
  audio.src = '/api/media?key=' + encodeURIComponent(key);
  audio.load();
  // load() puts the rate back to the default one; both follow the chosen speed.
  applySpeed();
  lastSaved = 0;
  updatePlayer();
  updateMediaSession();
  if (start) audio.play().catch(playFailed);
}

async function playEpisode(podcast, episode, rows, start = true, openFull = false) {
  const nonce = ++playNonce;
  if (current && current.episode.url !== episode.url) await saveProgress(true, false);
  if (nonce !== playNonce) return;
  const reply = await api('entry', { podcast, episode, op: start ? 'play' : 'select' });
  await loadState(false);
  if (nonce !== playNonce) return;
  queue = rows && rows.length ? rows.map((r) => ({ podcast: r.podcast, episode: r.episode })) : [{ podcast, episode }];
  const key = reply.key;
  const entry = (state.entries && state.entries[key]) || { podcast, episode, position: 0, duration: episode.duration || 0 };
  const audio = media();
  if (key === currentKey && current && audio.getAttribute('src') && !audio.ended) {
    current = entry;
    PlayerV1.queuePersist();
    if (start && audio.paused) {
      try {
        await audio.play();
      } catch {
        toast(tr('Não foi possível retomar o áudio.'));
      }
    }
    updatePlayer();
    if (openFull) fullPlayer();
    return;
  }
  setAudio(entry, key, entry.position, start);
  PlayerV1.queuePersist();
  render();
  if (openFull) fullPlayer();
}

async function saveProgress(force, done) {
  if (!current || !currentKey || current.dismissed) return;
  if (current.completed && !done) return;
  if (positionPending && !force) return;
  if (!force && Date.now() - lastSaved < 5000) return;
  const audio = media();
  const length = audioLength();
  // A report before the jump to the stored position would overwrite it with 0.
  if (!done && (!length || pendingSeek !== null)) return;
  const key = currentKey;
  const report = {
    key,
    position: done ? 0 : audio.currentTime,
    duration: length || Number(current.duration) || 0,
    done: !!done,
    active: !done && !audio.paused,
  };
  lastSaved = Date.now();
  positionPending = true;
  try {
    await api('progress', report);
    if (current && currentKey === key) {
      current.position = report.position;
      if (report.duration) current.duration = report.duration;
      if (done) current.completed = true;
    }
    if (done) listeningSync();
  } catch {
    if (force) toast(tr('Não foi possível guardar a posição.'));
  } finally {
    positionPending = false;
  }
}

// The last report of a page going away cannot wait for a reply.
// A closing window is both hidden and left: one last report for the two.
let beaconAt = 0;
function beaconProgress() {
  if (!current || !currentKey || current.completed || pendingSeek !== null) return;
  const length = audioLength();
  if (!length) return;
  if (Date.now() - beaconAt < 1000) return;
  beaconAt = Date.now();
  const body = JSON.stringify({ key: currentKey, position: media().currentTime, duration: length, done: false, active: false });
  navigator.sendBeacon('/api/progress', new Blob([body], { type: 'application/json' }));
}

async function episodeEnded() {
  if (!current || !currentKey) return;
  const key = currentKey;
  const at = queueIndex();
  let next = null;
  if (at >= 0) {
    for (const row of queue.slice(at + 1)) {
      const entry = entryFor(row.episode);
      if (!entry || !entry.completed) {
        next = row;
        break;
      }
    }
  }
  const length = audioLength() || Number(current.duration) || 0;
  const wasFull = fullOpen();
  const audio = media();
  audio.removeAttribute('src');
  audio.load();
  try {
    await api('progress', { key, position: 0, duration: length, done: true, active: false });
  } catch {}
  await loadState(true).catch(() => {});
  listeningSync();
  if (currentKey !== key) return;
  if (next) await handle(() => playEpisode(next.podcast, next.episode, queue, PlayerPlus.goOn(), wasFull))();
  else unloadPlayer();
}

// Stops and forgets the loaded episode and the queue (end without a
// successor, a dismissed episode, or one finished on another device).
function unloadPlayer() {
  const audio = media();
  audio.pause();
  audio.removeAttribute('src');
  audio.load();
  playNonce++;
  current = null;
  currentKey = '';
  queue = [];
  pendingSeek = null;
  restorePosition = 0;
  PlayerV1.queuePersist();
  if (fullOpen()) $('modal').close();
  updatePlayer();
  updateMediaSession();
}

async function pausePlayback() {
  media().pause();
  await saveProgress(true, false);
  listeningSync();
}

async function togglePlay() {
  if (!current) return;
  const audio = media();
  if (!audio.paused) return pausePlayback();
  if (!audio.getAttribute('src') || current.completed) {
    return playEpisode(current.podcast, current.episode, queue, true, fullOpen());
  }
  try {
    await audio.play();
  } catch {
    toast(tr('Não foi possível reproduzir.'));
  }
}

function seekBy(seconds) {
  const length = audioLength();
  if (!current || !length || pendingSeek !== null) return;
  const audio = media();
  audio.currentTime = Math.max(0, Math.min(length, audio.currentTime + seconds));
  updatePlayer();
}

async function stepQueue(step) {
  if (!current) return;
  const at = queueIndex();
  let i = at < 0 ? 0 : at + step;
  while (i >= 0 && i < queue.length) {
    const entry = entryFor(queue[i].episode);
    if (!(entry && entry.dismissed)) break;
    i += step;
  }
  if (i < 0 || i >= queue.length) {
    toast(tr('Não existem mais episódios na fila.'));
    return;
  }
  await playEpisode(queue[i].podcast, queue[i].episode, queue, true, fullOpen());
}

// A chosen speed is the podcast's own when it has one, else the account's.
async function chooseSpeed(value) {
  const rate = Number(value);
  if (!SPEEDS.includes(rate)) return;
  const feed = current && current.podcast && current.podcast.feed;
  const mine = feed ? (LocalExtras.get('podcast-options', {}) || {})[feed] : null;
  if (mine && typeof mine.speed === 'number') {
    await PlayerV1.option(feed, 'speed', rate);
    return;
  }
  if (!PlayerV1.skipping()) media().playbackRate = rate;
  await api('settings', { speed: rate });
  await loadState(false);
  listeningSync();
}

async function favorite() {
  if (!current) return;
  const on = !current.favorite;
  await api('entry', { podcast: current.podcast, episode: current.episode, op: 'favorite', on });
  await loadState(true);
  toast(tr(on ? 'Adicionado aos favoritos.' : 'Removido dos favoritos.'));
}

// The loaded episode's download button, and every row's (given its entry and key).
function downloadLabel(entry = current, key = currentKey) {
  const job = entry && key ? jobs[key] : null;
  if (job && (job.status === 'queued' || job.status === 'downloading')) return 'Cancelar download';
  if (entry && entry.downloaded) return 'Remover download';
  return '↓ Descarregar';
}

async function downloadAction() {
  if (!current) return;
  return downloadEpisode(current.podcast, current.episode, currentKey, current);
}

async function downloadEpisode(podcast, episode, key, entry) {
  const job = key ? jobs[key] : null;
  if (job && (job.status === 'queued' || job.status === 'downloading')) {
    await api('cancel', { key });
    toast(tr('Download cancelado.'));
  } else if (entry && entry.downloaded) {
    if (key === currentKey && !media().paused) {
      toast(tr('Pausa o leitor antes de remover o download.'));
      return;
    }
    if (typeof dismissEpisode === 'function') await dismissEpisode(key);
    return;
  } else {
    await api('entry', { podcast, episode, op: 'download' });
    toast(tr('Download colocado em fila.'));
  }
  await loadState(true);
}

async function shareCurrent(fromHere) {
  if (!current) return;
  const episode = current.episode;
  const podcast = current.podcast;
  const address = new URL('/episodio/', SHARE_SITE);
  address.searchParams.set('feed', podcast.feed);
  address.searchParams.set('id', await hash(episode.id || episode.url));
  address.searchParams.set('podcast', String(podcast.title || '').slice(0, 200));
  const at = Math.floor(shownPosition());
  if (fromHere) address.searchParams.set('t', String(at));
  let text = (episode.title || '') + ' — ' + (podcast.title || '');
  if (fromHere) text += ' • ' + formatTime(at);
  await navigator.clipboard.writeText(text + '\n' + address.href);
  toast(tr('Ligação copiada.'));
}

function speedSelect(id) {
  const select = el('select', 'speed-list');
  select.id = id;
  select.title = tr('Velocidade');
  select.setAttribute('aria-label', tr('Velocidade'));
  for (const s of SPEEDS) {
    const option = el('option', '', String(s).replace(/^0\./, '.') + '×');
    option.value = String(s);
    select.append(option);
  }
  select.value = String(currentSpeed());
  select.addEventListener('change', handle(() => chooseSpeed(select.value)));
  return select;
}

function labelled(text, cls, action, label, id) {
  const b = button(text, cls, action, { title: label, 'aria-label': label });
  if (id) b.id = id;
  return b;
}

function fullPlayer() {
  if (!current) return;
  const episode = current.episode;
  const podcast = current.podcast;
  const body = $('modal-content');
  body.replaceChildren();
  body.className = 'full-player';
  const modal = $('modal');
  modal.classList.add('full');

  const head = el('div', 'full-head');
  const back = iconButton('back', tr('Regressar'), () => modal.close(), 'full-back');
  const share = iconButton('share', tr('Partilhar episódio'), handle(() => shareCurrent(false)), 'full-share');
  head.append(back, el('div', 'eyebrow', tr('LEITOR')), share);

  const cover = img(art(podcast), 'full-art', '');
  cover.loading = 'eager';
  const titles = el('div', 'full-titles');
  titles.append(autoDir(el('h2', 'full-title', episode.title || '')), autoDir(el('p', 'full-podcast', podcast.title || '')));

  const clock = el('div', 'full-clock');
  clock.id = 'full-clock';
  clock.dir = 'ltr';
  const seek = el('input', 'full-seek');
  seek.id = 'full-seek';
  seek.type = 'range';
  seek.min = '0';
  seek.step = '0.1';
  seek.setAttribute('aria-label', tr('Posição'));
  wireSeek(seek);

  const transport = el('div', 'full-transport');
  transport.append(
    labelled('↶ 10', 'ghost', () => seekBy(-10), tr('Retroceder 10 segundos')),
    labelled('▸', 'primary play big', handle(togglePlay), tr('Reproduzir'), 'full-play'),
    labelled('30 ↷', 'ghost', () => seekBy(30), tr('Avançar 30 segundos')),
  );

  const marks = el('div', 'full-row');
  const fav = button('', 'soft', handle(favorite));
  fav.id = 'full-fav';
  const download = button('', 'outline', handle(downloadAction));
  download.id = 'full-download';
  marks.append(fav, download);

  const steps = el('div', 'full-row');
  steps.append(
    labelled('«', 'ghost', handle(() => stepQueue(-1)), tr('Anterior')),
    speedSelect('full-speed'),
    labelled('»', 'ghost', handle(() => stepQueue(1)), tr('Seguinte')),
  );

  const more = el('div', 'full-row');
  more.append(button(tr('Comunidade do podcast'), 'link', () => {
    modal.close();
    if (typeof Community !== 'undefined' && Community.openPodcast) Community.openPodcast(podcast);
    else nav('community');
  }));
  if (current.completed) {
    more.append(button(tr('Marcar por ouvir'), 'link', handle(async () => {
      await api('entry', { podcast: current.podcast, episode: current.episode, op: 'unheard' });
      await loadState(false);
      fullPlayer();
      listeningSync();
    })));
  }

  body.append(head, cover, titles, clock, seek, transport, marks, steps, more);
  PlayerV1.controls(body);
  ShowNotes.player(body);
  PlayerPlus.decorate(body);
  if (!modal.open) modal.showModal();
  updatePlayer();
}

function setPlayGlyph(button, playing) {
  button.textContent = playing ? 'Ⅱ' : '▸';
  button.title = tr(playing ? 'Pausa' : 'Reproduzir');
  button.setAttribute('aria-label', button.title);
}

function setTimes(seek, length, position) {
  seek.setAttribute('aria-valuetext', formatTime(position) + tr(' de ') + formatTime(length));
  // A slider being dragged keeps the user's hand, not the audio's clock.
  if (seek.dragging && document.activeElement === seek) return;
  seek.max = String(length || 100);
  seek.value = String(Math.min(position, Number(seek.max)));
}

function updatePlayer() {
  const loaded = !!current;
  const episode = loaded ? current.episode || {} : null;
  const podcast = loaded ? current.podcast || {} : null;
  $('player-title').textContent = loaded ? episode.title || '' : tr('Nenhum episódio');
  $('player-sub').textContent = loaded ? podcast.title || '' : tr('Escolhe um episódio para ouvir');
  const artwork = loaded ? art(podcast) : '/logo.png';
  const image = $('player-art');
  if (image.dataset.src !== artwork) {
    image.dataset.src = artwork;
    delete image.dataset.fallback;
    image.src = artwork;
  }
  for (const id of ['play', 'previous', 'next', 'back10', 'forward30', 'seek', 'p-fav', 'expand', 'player-title']) $(id).disabled = !loaded;
  const audio = media();
  const playing = loaded && !audio.paused;
  setPlayGlyph($('play'), playing);
  $('p-fav').textContent = loaded && current.favorite ? '♥' : '♡';
  $('p-fav').setAttribute('aria-pressed', String(loaded && !!current.favorite));
  const length = audioLength() || (loaded && (Number(current.duration) || Number(episode.duration))) || 0;
  const position = shownPosition();
  setTimes($('seek'), length, position);
  $('elapsed').textContent = formatTime(position);
  $('duration').textContent = formatTime(length);
  $('speed').value = String(currentSpeed());
  if (loaded && fullOpen()) {
    setPlayGlyph($('full-play'), playing);
    $('full-clock').textContent = formatTime(position) + ' / ' + formatTime(length);
    setTimes($('full-seek'), length, position);
    $('full-fav').textContent = tr(current.favorite ? '♥ Favorito' : '♡ Favorito');
    $('full-fav').setAttribute('aria-pressed', String(!!current.favorite));
    $('full-download').textContent = tr(downloadLabel());
    $('full-speed').value = String(currentSpeed());
  }
  PlayerPlus.update();
}

function updateMediaSession() {
  if (!('mediaSession' in navigator)) return;
  if (!current) {
    navigator.mediaSession.metadata = null;
    return;
  }
  const artwork = art(current.podcast);
  navigator.mediaSession.metadata = new MediaMetadata({
    title: current.episode.title || '',
    artist: current.podcast.title || '',
    artwork: [{ src: new URL(artwork, location.href).href }],
  });
}

// The slider's own 0.1 s step suits the mouse; keys move by steps one can hear.
const SEEK_KEYS = { ArrowRight: 5, ArrowUp: 5, ArrowLeft: -5, ArrowDown: -5, PageUp: 30, PageDown: -30 };

function wireSeek(seek) {
  seek.addEventListener('keydown', (event) => {
    const step = SEEK_KEYS[event.key];
    if (!step || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    const rtl = getComputedStyle(seek).direction === 'rtl' && /^Arrow(Left|Right)$/.test(event.key);
    seekBy(rtl ? -step : step);
    saveProgress(true, false);
  });
  seek.addEventListener('input', () => {
    seek.dragging = true;
    const length = audioLength();
    if (!length || pendingSeek !== null) return;
    media().currentTime = Math.min(Number(seek.value), length);
  });
  seek.addEventListener('change', () => {
    seek.dragging = false;
    saveProgress(true, false);
  });
}

function wirePlayer() {
  const on = PlayerPlus.on;
  on('durationchange', () => {
    const length = audioLength();
    if (pendingSeek === null || !length) return;
    const target = Math.max(0, Math.min(pendingSeek, length - 0.2));
    pendingSeek = null;
    media().currentTime = target;
    updatePlayer();
  });
  on('timeupdate', () => {
    if (!media().paused) saveProgress(false, false);
    updatePlayer();
  });
  for (const type of ['play', 'pause', 'playing', 'loadedmetadata', 'seeked', 'ratechange', 'emptied']) on(type, updatePlayer);
  on('ended', () => { episodeEnded().catch(() => {}); });
  on('error', () => {
    if (media().getAttribute('src')) toast(tr('Não foi possível carregar o áudio. Verifica a ligação ou experimenta outro episódio.'));
  });
  $('play').addEventListener('click', handle(togglePlay));
  $('previous').addEventListener('click', handle(() => stepQueue(-1)));
  $('next').addEventListener('click', handle(() => stepQueue(1)));
  $('back10').addEventListener('click', () => seekBy(-10));
  $('forward30').addEventListener('click', () => seekBy(30));
  $('p-fav').addEventListener('click', handle(favorite));
  $('expand').addEventListener('click', fullPlayer);
  $('player-title').addEventListener('click', fullPlayer);
  $('speed').addEventListener('change', handle(() => chooseSpeed($('speed').value)));
  $('player-art').addEventListener('error', logoInstead);
  wireSeek($('seek'));
  $('modal').addEventListener('close', () => {
    if (!$('full-play')) return;
    $('modal').classList.remove('full');
    $('modal-content').replaceChildren();
    $('modal-content').className = '';
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') beaconProgress();
  });
  window.addEventListener('pagehide', beaconProgress);
  if ('mediaSession' in navigator) {
    const actions = {
      play: () => { if (current && media().paused) togglePlay(); },
      pause: () => { if (current && !media().paused) pausePlayback(); },
      seekbackward: () => seekBy(-10),
      seekforward: () => seekBy(30),
      previoustrack: () => stepQueue(-1),
      nexttrack: () => stepQueue(1),
      seekto: (details) => PlayerPlus.seekTo(details),
    };
    for (const [name, action] of Object.entries(actions)) {
      try {
        navigator.mediaSession.setActionHandler(name, (details) => handle(() => action(details))());
      } catch {}
    }
  }
  PlayerPlus.install();
}

// ---- start-up ----------------------------------------------------------------

function wire() {
  $('settings-icon').append(icon('gear'));
  $('mobile-nav').append(icon('menu'));
  $('search-button').append(icon('search'));
  drawNav();
  fillSpeeds();
  wirePlayer();
  document.addEventListener('click', (event) => {
    const target = event.target.closest('[data-nav]');
    if (target && !target.disabled) nav(target.dataset.nav);
  });
  wireSidebar();
  $('global-search').addEventListener('submit', (event) => {
    event.preventDefault();
    handle(() => doSearch($('search-input').value))();
  });
  $('volume').addEventListener('input', () => { media().volume = Number($('volume').value); });
  applyTheme();
  I18n.apply();
  updatePairChrome();
  updatePlayer();
}

async function init() {
  wire();
  try {
    if (typeof LocalExtras !== 'undefined' && LocalExtras.init) await LocalExtras.init();
    if (typeof PlayerV1 !== 'undefined' && PlayerV1.install) PlayerV1.install();
    await loadState(false);
    render();
    updatePairChrome();
    await refreshPairing();
    await listeningSync();
    const last = state.last && state.entries[state.last];
    if (last && !last.completed && !last.dismissed && typeof setAudio === 'function') {
      queue = [{ podcast: last.podcast, episode: last.episode }];
      currentKey = state.last;
      setAudio(last, state.last, last.position, false);
    }
    if (typeof PlayerV1 !== 'undefined' && PlayerV1.queueRestore) PlayerV1.queueRestore();
    if (!state.settings.onboarded && typeof interestDialog === 'function') interestDialog(true);
    if (typeof loadRecommendations === 'function') loadRecommendations(false);
    if (subscribed().length) refreshSubscriptions(true).catch(() => {});
  } catch (err) {
    const content = $('content');
    content.replaceChildren(empty(tr('Não foi possível abrir a biblioteca'), (err && err.message) || tr('Ocorreu um erro'),
      () => location.reload(), tr('Tentar novamente'), 'alert'));
  }
}

init();
