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

let lastRefresh = 0;
let stateBusy = false;
let pairingBusy = false;
let syncBusy = false;
let pairError = '';
let syncError = '';
let lastSync = 0;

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

function img(src, cls, alt) {
  const image = el('img', cls);
  image.loading = 'lazy';
  image.decoding = 'async';
  image.alt = alt || '';
  image.addEventListener('error', () => {
    if (image.dataset.fallback) return;
    image.dataset.fallback = '1';
    image.src = '/logo.png';
  });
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

function art(podcast) {
  return safeURL(podcast && podcast.image) || '/logo.png';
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

// A grid, or a one-row shelf, of podcast cards.
function cards(podcasts, shelf, excludable) {
  const grid = el('div', shelf ? 'cards shelf' : 'cards');
  for (const podcast of podcasts || []) {
    const card = el('article', 'card');
    const open = button('', 'card-open', () => typeof openFeed === 'function' && openFeed(podcast));
    open.append(img(art(podcast), 'card-art', ''), el('div', 'card-title', podcast.title || podcast.feed), el('div', 'card-author', podcast.author || tr('Podcast')));
    const sub = isSub(podcast);
    const actions = el('div', 'card-actions');
    actions.append(button(sub ? tr('✓ Subscrito') : tr('+ Subscrever'), sub ? 'soft small' : 'outline small',
      handle(() => toggleSub(podcast))));
    if (excludable && typeof excludeSuggestion === 'function') {
      actions.append(button(tr('Não sugerir novamente'), 'link small', handle(() => excludeSuggestion(podcast))));
    }
    card.append(open, actions);
    grid.append(card);
  }
  return grid;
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

// A labelled choice list bound to one setting; it saves as soon as it changes.
function selectSetting(label, name, choices) {
  const wrap = el('label', 'field');
  wrap.append(el('span', 'field-label', label));
  const select = el('select');
  for (const [value, text] of choices) {
    const option = el('option', '', text);
    option.value = value;
    select.append(option);
  }
  select.value = String(state.settings[name] || (name === 'language' ? 'system' : ''));
  select.addEventListener('change', handle(async () => {
    if (typeof saveSettings !== 'function') return;
    await saveSettings({ ...state.settings, [name]: select.value });
  }));
  wrap.append(select);
  return wrap;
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
    if (entry && entry.episode && entry.episode.audio === episode.audio) return key;
  }
  return '';
}

function entryFor(episode) {
  const key = entryKey(episode);
  return key ? state.entries[key] : null;
}

// ---- API client and messages -------------------------------------------------

async function api(name, body, settings) {
  const init = { ...(settings || {}) };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers = { 'Content-Type': 'application/json', ...(init.headers || {}) };
    init.body = JSON.stringify(body);
  }
  const response = await fetch('/api/' + name, init);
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
  return response.json();
}

let toastTimer = 0;
function toast(text) {
  const box = $('toast');
  box.textContent = text;
  box.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => box.classList.remove('show'), 4400);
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

function pairName() {
  return pairing.user_name || pairing.username || pairing.name || '';
}

// The devices card of the side bar and the devices button of the top bar.
function updatePairChrome() {
  const status = pairing.status;
  const name = pairName();
  const top = $('top-pair');
  let label, tip, headline, line, action;
  if (status === 'paired') {
    const revoked = typeof pairing.error === 'string' && pairing.error.startsWith('A autorização');
    label = revoked ? tr('Ligação inativa') : tr('✓ Emparelhado');
    tip = tr('Gerir dispositivos · @') + name;
    headline = tr('Ligado a @') + name;
    line = revoked ? tr('Autorização revogada ou expirada.')
      : syncError ? tr('Sincronização em espera.') : tr('Reprodução sincronizada automaticamente.');
    action = tr('Gerir dispositivos ›');
    top.classList.toggle('on', !revoked);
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
  $('pair-headline').textContent = headline;
  $('pair-line').textContent = line;
  const card = $('pair-card-button');
  card.replaceChildren(icon('phone'), el('span', 'devices-action', action));
  card.title = action;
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
  $('audio').playbackRate = rate;
  $('speed').value = String(rate);
}

// The bar with nothing loaded; the full player fills it in once an episode is chosen.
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
  const audio = $('audio');
  const playing = loaded && !audio.paused;
  const play = $('play');
  play.textContent = playing ? 'Ⅱ' : '▸';
  play.title = tr(playing ? 'Pausa' : 'Reproduzir');
  play.setAttribute('aria-label', play.title);
  $('p-fav').textContent = loaded && current.favorite ? '♥' : '♡';
  const length = Number.isFinite(audio.duration) && audio.duration > 0 ? audio.duration
    : (loaded && (current.duration || episode.duration)) || 0;
  const position = pendingSeek !== null ? restorePosition : loaded ? audio.currentTime || current.position || 0 : 0;
  const seek = $('seek');
  seek.max = String(length || 100);
  seek.value = String(Math.min(position, Number(seek.max)));
  $('elapsed').textContent = formatTime(position);
  $('duration').textContent = formatTime(length);
  $('speed').value = String(currentSpeed());
}

// ---- loading the state -------------------------------------------------------

async function loadState(redraw) {
  const reply = await api('state');
  state = reply.state || state;
  state.settings = state.settings || {};
  jobs = reply.jobs || {};
  applySpeed();
  if (reply.version) $('version').textContent = reply.version;
  applyTheme();
  const before = I18n.locale();
  I18n.set(state.settings.language || 'system');
  I18n.apply();
  labelNav();
  updatePairChrome();
  const changed = I18n.locale() !== before;
  if (changed && typeof Community !== 'undefined' && Community.language) Community.language();
  if (currentKey && current) {
    const fresh = state.entries && state.entries[currentKey];
    if (fresh) current = fresh;
  }
  if (redraw || changed) render();
  else if (typeof refreshBadges === 'function') refreshBadges();
  updatePlayer();
}

// What the 3 s refresh compares to decide whether a list on screen is stale.
function entryFingerprint() {
  const flags = [];
  for (const [key, e] of Object.entries(state.entries || {})) {
    flags.push([key, e.episode && e.episode.audio, !!e.completed, !!e.downloaded, !!e.favorite, !!e.sharedDownload,
      !!e.downloadDismissed, !!e.dismissed].join('|'));
  }
  return flags.sort().join('\n') + '\n' + JSON.stringify(jobs);
}

// ---- navigation and drawing --------------------------------------------------

let settingsPanelOpen = '';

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
  if (next === 'subs' && subscribed().length && !refreshing && Date.now() - lastRefresh > 15 * 60 * 1000) {
    refreshSubscriptions(true).catch(() => {});
  }
}

function render() {
  if (typeof forgetBadges === 'function') forgetBadges();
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
}

// The views below are the plain first versions; each is rebuilt whole from state.
function renderHome() {
  const actions = pageHead('', tr('Início'), tr('O teu espaço para ouvir, descobrir e organizar podcasts.'));
  actions.append(button(tr('Sincronizar / Ligar dispositivos'), 'soft', () => nav('sync')));
  $('content').append(section(tr('Por ouvir'), tr('Por ouvir • ') + orderName(state.settings.downloadOrder), () => nav('library'), tr('Ver biblioteca ›')),
    empty(tr('Ainda sem downloads'), tr('Os episódios descarregados aparecem aqui e podem ser ouvidos sem Internet.'), () => nav('explore')));
}

function renderExplore() {
  pageHead('', tr('Explorar'), tr('Descobre podcasts por categoria ou pesquisa pelo nome, autor ou RSS.'));
  $('content').append(empty(tr('Sem resultados'), tr('Experimenta outra categoria.'), () => $('search-input').focus(), tr('Pesquisar'), 'compass'));
}

function renderSubs() {
  const n = subscribed().length;
  const actions = pageHead('', tr('Subscrições'), n + tr(' podcasts guardados.'));
  actions.append(button(tr('Exportar OPML'), 'outline', () => { location.href = '/api/opml'; }));
  if (n) {
    const sorted = subscribed().sort((a, b) => String(a.title).localeCompare(String(b.title), 'pt-PT'));
    $('content').append(cards(sorted, false, false));
  } else {
    $('content').append(empty(tr('A tua coleção começa aqui'), tr('Subscreve podcasts enviados pelo catálogo ou adiciona um feed RSS.'), () => nav('explore'), undefined, 'stack'));
  }
}

function renderLibrary() {
  pageHead('', tr('Biblioteca'), tr('Fila partilhada de episódios por ouvir. Offline quando descarregados neste PC.'));
  $('content').append(empty(tr('Sem episódios descarregados'), tr('Quando descarregares um episódio, vais encontrá-lo aqui.'), () => nav('explore'), undefined, 'download'));
}

function renderFavorites() {
  pageHead('', tr('Favoritos'), tr('Episódios que decidiste guardar, incluindo os já ouvidos.'));
  $('content').append(empty(tr('Ainda sem favoritos'), tr('Carrega no coração de um episódio para o manter aqui.'), () => nav('explore'), undefined, 'heart'));
}

function renderCommunity() {
  if (typeof Community !== 'undefined' && Community.render) return Community.render();
  pageHead('', tr('Comunidade'), '');
  $('content').append(empty(tr('Liga o teu dispositivo'), tr('Emparelha o Android por QR Code para entrar nas salas.'), () => nav('sync'), tr('Ligar telemóvel ›'), 'chat'));
}

function renderSettings() {
  pageHead('', tr('Definições'), tr('As opções comuns seguem a conta. Podes manter exceções neste computador.'));
  const panel = settingPanel(tr('Aspeto e descoberta'), tr('O tema segue o sistema por defeito.'));
  panel.append(
    selectSetting(tr('Idioma'), 'language', I18n.options()),
    selectSetting(tr('Tema'), 'theme', [['system', tr('Sistema')], ['dark', tr('Escuro')], ['light', tr('Claro')]]),
  );
  $('content').append(panel);
}

function renderSync() {
  pageHead('', tr('Dispositivos'), pairing.status === 'checking' ? tr('A verificar a associação existente.') : tr('Liga o Android e o computador por QR Code.'));
  if (pairing.status === 'checking' && !pairError) {
    $('content').append(loading(tr('A verificar…')));
    return;
  }
  if (pairing.status === 'checking') {
    $('content').append(empty(tr('Não foi possível verificar'), pairError, () => refreshPairing(), tr('Tentar novamente'), 'alert'));
    return;
  }
  $('content').append(empty(tr('Liga o teu telemóvel'), tr('Usa a conta da comunidade que já existe no Android. Não é preciso email, palavra-passe ou criar outra conta.'), null, '', 'phone'));
}

function renderFeed() {
  const back = button(tr('‹ Voltar'), 'link back', () => nav(previousView === 'feed' ? 'home' : previousView));
  $('content').append(back);
  if (!feed || !feed.result) {
    if (feed && feed.error) {
      $('content').append(empty(tr('Não foi possível abrir o podcast'), feed.error, () => openFeed(feed.podcast), tr('Tentar novamente'), 'alert'));
    } else {
      $('content').append(loading(tr('A consultar o RSS…')));
    }
    return;
  }
  const podcast = feed.result.podcast || feed.podcast || {};
  const actions = pageHead(tr('PODCAST'), podcast.title || tr('Podcast RSS'), podcast.author || tr('Podcast RSS'));
  const sub = isSub(podcast);
  actions.append(button(sub ? tr('✓ Subscrito') : tr('+ Subscrever'), sub ? 'soft' : 'primary', handle(() => toggleSub(podcast))));
  const count = (feed.result.episodes || []).length;
  $('content').append(section(tr('Episódios'), count + tr(' episódios • ') + orderName(state.orders[podcast.feed] || state.settings.order)));
}

function renderResults() {
  pageHead('', tr('Resultados'), query ? tr('Pesquisa: ') + query : tr('Pesquisa no catálogo de podcasts.'));
  if (results === null) $('content').append(loading(tr('A pesquisar podcasts…')));
  else if (!results.length) $('content').append(empty(tr('Nenhum podcast encontrado'), tr('Experimenta outro termo ou cola um endereço RSS HTTPS.'), null, '', 'search'));
  else $('content').append(cards(results, false, false));
}

function orderName(order) {
  return order === 'newest' ? tr('Mais recentes primeiro') : tr('Mais antigos primeiro');
}

// ---- search, podcast page, subscriptions -------------------------------------

async function doSearch(text) {
  const q = String(text || '').trim();
  if (!q) return nav('explore');
  if (q.startsWith('https://')) return openFeed({ feed: q, title: tr('Podcast RSS') });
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
    toast(err.message || tr('Ocorreu um erro'));
  }
  if (view === 'results') render();
}

async function openFeed(podcast) {
  if (view !== 'feed') previousView = view;
  feedEpoch++;
  const epoch = feedEpoch;
  feed = { podcast, result: null, error: '', limit: 150 };
  if (view === 'feed') render();
  else nav('feed');
  try {
    const result = await api('feed?url=' + encodeURIComponent(podcast.feed));
    if (epoch !== feedEpoch || view !== 'feed') return;
    if (result.podcast) {
      result.podcast.image = result.podcast.image || podcast.image;
      result.podcast.author = result.podcast.author || podcast.author;
    }
    feed.result = result;
  } catch (err) {
    if (epoch !== feedEpoch || view !== 'feed') return;
    feed.error = err.message;
  }
  render();
}

async function toggleSub(podcast) {
  const on = !isSub(podcast);
  await api('subscription', { podcast, on });
  await loadState(true);
  toast(on ? tr('Podcast subscrito.') : tr('Subscrição removida.'));
}

async function refreshSubscriptions(quiet) {
  if (refreshing) return;
  refreshing = true;
  lastRefresh = Date.now();
  try {
    if (!quiet) toast(tr('A atualizar subscrições…'));
    const reply = await api('refresh', {});
    await loadState(view === 'subs' || view === 'library' || view === 'home');
    if (!quiet) {
      let text = reply.updated + tr(' de ') + reply.total + tr(' podcasts atualizados');
      if (reply.downloads) text += ' · ' + reply.downloads + tr(' novos downloads');
      toast(text);
    }
  } finally {
    refreshing = false;
  }
}

// ---- pairing status and sync exchange ----------------------------------------

async function refreshPairing() {
  if (pairingBusy) return;
  pairingBusy = true;
  const before = pairing.status;
  try {
    pairing = await api('pair-status');
    pairError = '';
    if (before === 'pending' && pairing.status === 'paired') toast(tr('Computador associado a @') + pairName());
  } catch (err) {
    pairError = err.message || tr('Erro de ligação.');
  } finally {
    pairingBusy = false;
  }
  updatePairChrome();
  if (view === 'sync') render();
  if (pairing.status === 'paired' && !lastSync) listeningSync();
}

async function listeningSync() {
  if (pairing.status !== 'paired' || syncBusy || pairingBusy) return;
  syncBusy = true;
  try {
    const active = current && !$('audio').paused ? currentKey : '';
    const summary = await api('listening-sync', { active });
    if (summary.status === 'unpaired') {
      pairing = { status: 'unpaired' };
      return;
    }
    if (summary.status !== 'paired') return;
    lastSync = Date.now();
    syncError = '';
    if (summary.changed || summary.preferencesChanged || summary.catalogChanged) await loadState(true);
    if (summary.more || summary.pending > 0 || summary.preferencesPending) setTimeout(listeningSync, 1500);
  } catch {
    syncError = tr('A sincronização será retomada quando a ligação estiver disponível.');
  } finally {
    syncBusy = false;
    updatePairChrome();
  }
}

// ---- side bar on narrow windows ----------------------------------------------

function closeSidebar() {
  $('shell').classList.remove('nav-open');
  $('mobile-nav').setAttribute('aria-expanded', 'false');
}

function toggleSidebar() {
  const open = $('shell').classList.toggle('nav-open');
  $('mobile-nav').setAttribute('aria-expanded', String(open));
}

// ---- periodic work -----------------------------------------------------------

const LISTS_THAT_FOLLOW_ENTRIES = new Set(['home', 'library', 'favorites', 'feed']);

const periodic = [
  [3000, async () => {
    if (stateBusy) return;
    stateBusy = true;
    try {
      const before = entryFingerprint();
      await loadState(false);
      if (LISTS_THAT_FOLLOW_ENTRIES.has(view) && entryFingerprint() !== before) render();
    } finally {
      stateBusy = false;
    }
  }],
  [3000, () => pairing.status === 'pending' && !pairingBusy && refreshPairing()],
  [30000, () => pairing.status !== 'pending' && refreshPairing()],
  [15000, () => listeningSync()],
  [60000, () => document.visibilityState === 'visible' && subscribed().length && Date.now() - lastRefresh > 5 * 60 * 1000
    && refreshSubscriptions(true)],
];

for (const [every, work] of periodic) {
  setInterval(() => { Promise.resolve().then(work).catch(() => {}); }, every);
}

async function comeBack(refreshAlways) {
  await refreshPairing();
  await listeningSync();
  if (subscribed().length && (refreshAlways || Date.now() - lastRefresh > 5 * 60 * 1000)) await refreshSubscriptions(true);
}

window.addEventListener('online', () => { comeBack(true).catch(() => {}); });
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') comeBack(false).catch(() => {});
});

// ---- start-up ----------------------------------------------------------------

function wire() {
  $('settings-icon').append(icon('gear'));
  $('mobile-nav').append(icon('menu'));
  $('search-button').append(icon('search'));
  drawNav();
  fillSpeeds();
  document.addEventListener('click', (event) => {
    const target = event.target.closest('[data-nav]');
    if (target && !target.disabled) nav(target.dataset.nav);
  });
  $('mobile-nav').addEventListener('click', toggleSidebar);
  $('global-search').addEventListener('submit', (event) => {
    event.preventDefault();
    handle(() => doSearch($('search-input').value))();
  });
  $('volume').addEventListener('input', () => { $('audio').volume = Number($('volume').value); });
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
