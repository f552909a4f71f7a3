// Tools whose data stays on this computer: the page's copy of the local extras,
// per-podcast playback options, the saved play queue, bookmarks, chapters,
// listening-time statistics and silence reduction. Nothing here is synchronised.
'use strict';

// The page's copy of /api/local-extras. Reads never wait; stores go out one at
// a time, in the order they were made.
const LocalExtras = (() => {
  let cache = {};
  let ready = false;
  let chain = Promise.resolve();

  async function init() {
    try {
      const reply = await api('local-extras');
      cache = reply && typeof reply === 'object' && !Array.isArray(reply) ? reply : {};
      ready = true;
    } catch {
      // Without the copy every store would overwrite values never seen; stay read-only.
      ready = false;
    }
  }

  function get(key, fallback) {
    const value = cache[key];
    if (value === undefined || value === null) return fallback;
    return structuredClone(value);
  }

  function put(key, value) {
    if (!ready) return Promise.resolve(false);
    const text = JSON.stringify(value === undefined ? null : value);
    if (text === JSON.stringify(cache[key] === undefined ? null : cache[key])) return Promise.resolve(true);
    if (text === 'null') delete cache[key];
    else cache[key] = JSON.parse(text);
    const store = chain.then(async () => {
      try {
        await api('local-extras', { key, value: JSON.parse(text) });
        return true;
      } catch {
        toast(tr('Não foi possível guardar a preferência local.'));
        delete cache[key];
        return false;
      }
    });
    chain = store;
    return store;
  }

  return { init, get, put, ready: () => ready };
})();

const PlayerV1 = (() => {
  const SPEED_LIST = [0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.5, 3];
  const speedText = (s) => String(s).replace(/^0\./, '.') + '×';
  const audio = () => media();
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const pad = (n) => String(n).padStart(2, '0');
  const loadedURL = () => (current && current.episode ? current.episode.url : '');

  // ---- per-podcast options ----------------------------------------------------

  function allOptions() {
    const all = LocalExtras.get('podcast-options', {});
    return isObject(all) ? all : {};
  }

  function own(feed) {
    const o = allOptions()[feed];
    return isObject(o) ? o : {};
  }

  function speed() {
    const s = current && current.podcast ? own(current.podcast.feed).speed : undefined;
    if (typeof s === 'number' && s >= 0.5 && s <= 3) return s;
    return Number(state.settings && state.settings.speed) || 1;
  }

  function syncSpeed() {
    const rate = speed();
    const a = audio();
    a.defaultPlaybackRate = rate;
    if (!silence.skipping) a.playbackRate = rate;
    for (const id of ['speed', 'full-speed']) {
      const select = $(id);
      if (select) select.value = String(rate);
    }
  }

  function option(feed, name, value) {
    const all = allOptions();
    const mine = isObject(all[feed]) ? { ...all[feed] } : {};
    if (value === null || value === undefined) delete mine[name];
    else mine[name] = value;
    if (Object.keys(mine).length) all[feed] = mine;
    else delete all[feed];
    const stored = LocalExtras.put('podcast-options', all);
    if (current && current.podcast && current.podcast.feed === feed) {
      syncSpeed();
      if (!audio().paused) silenceTick();
      updatePlayer();
    }
    return stored;
  }

  // The dialogs of these tools: a title, a body, "Fechar"; gone once closed.
  function dialog(title, cls) {
    const box = el('dialog', ['modal', 'tool-dialog', cls]);
    const frame = el('div', 'dialog-body');
    const body = el('div', 'tool-body');
    const close = () => box.close();
    const actions = el('div', 'dialog-actions');
    actions.append(button(tr('Fechar'), 'outline', close));
    frame.append(el('h2', 'dialog-title', title), body, actions);
    box.append(frame);
    box.addEventListener('close', () => box.remove());
    document.body.append(box);
    box.showModal();
    return { box, body, close };
  }

  function podcastSettings(podcast) {
    if (!podcast || !podcast.feed) return;
    const { body } = dialog(tr('Definições deste podcast'), 'podcast-settings');
    const mine = own(podcast.feed);
    const general = ['', tr('Usar definição geral')];
    const flag = (v) => (v === 'true' ? true : v === 'false' ? false : null);
    body.append(
      autoDir(el('p', 'tool-title', podcast.title || podcast.feed)),
      el('p', 'dialog-text', tr('Definições locais neste dispositivo.')),
      choiceField(tr('Velocidade'), [general, ...SPEED_LIST.map((s) => [String(s), speedText(s)])],
        typeof mine.speed === 'number' ? String(mine.speed) : '',
        (v) => option(podcast.feed, 'speed', v === '' ? null : Number(v))),
      choiceField(tr('Modo de download'), [general, ['true', tr('Automático')], ['false', tr('Manual')]],
        typeof mine.auto === 'boolean' ? String(mine.auto) : '', (v) => option(podcast.feed, 'auto', flag(v))),
      choiceField(tr('Reduzir silêncios'), [general, ['true', tr('Ativado')], ['false', tr('Desativado')]],
        typeof mine.silence === 'boolean' ? String(mine.silence) : '', (v) => option(podcast.feed, 'silence', flag(v))),
    );
  }

  // ---- the play queue ---------------------------------------------------------

  function playingIndex() {
    const url = loadedURL();
    return url ? queue.findIndex((r) => r && r.episode && r.episode.url === url) : -1;
  }

  function queuePersist() {
    const at = playingIndex();
    const from = at < 0 ? 0 : Math.max(0, at - 15);
    const to = at < 0 ? 150 : at + 150;
    const rows = queue.slice(from, to).map((r) => ({
      podcast: r.podcast,
      episode: { ...r.episode, chapters: [], description: '' },
    }));
    return LocalExtras.put('queue-v1', rows);
  }

  function queueRestore() {
    const saved = LocalExtras.get('queue-v1', null);
    if (!Array.isArray(saved)) return;
    const url = loadedURL();
    if (url && !saved.some((r) => r && r.episode && r.episode.url === url)) return;
    queue = saved.filter((r) => {
      if (!isObject(r) || !isObject(r.podcast) || !isObject(r.episode)) return false;
      if (!safeURL(r.episode.url) || !safeURL(r.podcast.feed)) return false;
      const entry = entryFor(r.episode);
      return !(entry && entry.dismissed);
    });
  }

  function enqueue(podcast, episode, soon) {
    if (!episode || episode.url === loadedURL()) return;
    queue = queue.filter((r) => r.episode.url !== episode.url);
    const row = { podcast, episode };
    if (soon) queue.splice(playingIndex() + 1, 0, row);
    else queue.push(row);
    queuePersist();
    toast(tr('Fila atualizada'));
  }

  function queueMenu(podcast, episode) {
    const { body, close } = dialog(tr('Fila de reprodução'), 'queue-menu');
    const row = el('div', 'tool-actions');
    row.append(
      button(tr('Adicionar a seguir'), 'primary', () => { close(); enqueue(podcast, episode, true); }),
      button(tr('Adicionar ao fim da fila'), 'outline', () => { close(); enqueue(podcast, episode, false); }),
    );
    body.append(autoDir(el('p', 'tool-title', (episode && episode.title) || '')), row);
  }

  function queueDialog() {
    const { body, close } = dialog(tr('Fila de reprodução'), 'queue-dialog');
    const list = el('ol', 'tool-list');
    body.append(list);
    const changed = () => { queuePersist(); draw(); };
    const draw = () => {
      list.replaceChildren();
      if (!queue.length) {
        list.append(el('li', 'tool-empty', tr('Fila vazia')));
        return;
      }
      const playing = playingIndex();
      queue.slice(0, 500).forEach((r, i) => {
        const item = el('li', ['tool-item', i === playing && 'playing']);
        const text = el('div', 'tool-text');
        text.append(autoDir(el('div', 'tool-name', (i === playing ? '▶ ' : '') + (r.episode.title || ''))),
          autoDir(el('div', 'tool-sub', (r.podcast && r.podcast.title) || '')));
        const acts = el('div', 'tool-buttons');
        acts.append(button(tr('Reproduzir'), 'soft small', handle(async () => {
          close();
          await playEpisode(r.podcast, r.episode, queue, true, !!$('modal').open);
        })));
        const swap = (j) => { [queue[i], queue[j]] = [queue[j], queue[i]]; changed(); };
        acts.append(
          button('↑', 'ghost small', () => swap(i - 1), { title: tr('Mover para cima'), 'aria-label': tr('Mover para cima'), disabled: i === 0 }),
          button('↓', 'ghost small', () => swap(i + 1), { title: tr('Mover para baixo'), 'aria-label': tr('Mover para baixo'), disabled: i === queue.length - 1 }),
        );
        if (i !== playing) acts.append(button(tr('Remover'), 'outline small', () => { queue.splice(i, 1); changed(); }));
        item.append(text, acts);
        list.append(item);
      });
    };
    draw();
  }

  // ---- bookmarks and chapters -------------------------------------------------

  function audioLength() {
    const d = audio().duration;
    return Number.isFinite(d) && d > 0 ? d : 0;
  }

  function jump(seconds) {
    const length = audioLength();
    if (length) {
      audio().currentTime = Math.min(seconds, length);
    } else {
      pendingSeek = seconds;
      restorePosition = seconds;
    }
    updatePlayer();
  }

  function nowPlaying() {
    return pendingSeek !== null ? restorePosition : audio().currentTime || 0;
  }

  function markerList(url) {
    const all = LocalExtras.get('markers-v1', {});
    const list = isObject(all) && Array.isArray(all[url]) ? all[url] : [];
    return list.filter((m) => isObject(m) && Number.isFinite(m.position) && typeof m.name === 'string');
  }

  function saveMarker(url, position, name) {
    const second = Math.max(0, Math.floor(position));
    const list = markerList(url).filter((m) => m.position !== second);
    list.push({ position: second, name: name.trim() || formatTime(second) });
    list.sort((a, b) => a.position - b.position);
    const all = LocalExtras.get('markers-v1', {});
    const next = isObject(all) ? all : {};
    next[url] = list.slice(-200);
    return LocalExtras.put('markers-v1', next);
  }

  function dropMarker(url, second) {
    const all = LocalExtras.get('markers-v1', {});
    if (!isObject(all)) return Promise.resolve(false);
    const list = markerList(url).filter((m) => m.position !== second);
    if (list.length) all[url] = list;
    else delete all[url];
    return LocalExtras.put('markers-v1', all);
  }

  function markersDialog() {
    if (!current) return;
    const url = loadedURL();
    const { body, close } = dialog(tr('Marcadores'), 'markers-dialog');
    const field = el('input', 'tool-field');
    field.type = 'text';
    field.maxLength = 120;
    field.placeholder = tr('Nome do marcador');
    field.setAttribute('aria-label', tr('Nome do marcador'));
    const list = el('ol', 'tool-list');
    const draw = () => {
      list.replaceChildren();
      for (const m of markerList(url)) {
        const item = el('li', 'tool-item');
        item.append(
          button(formatTime(m.position) + ' • ' + m.name, 'tool-jump', () => {
            if (loadedURL() === url) jump(m.position);
            close();
          }),
          button(tr('Remover'), 'outline small', () => { dropMarker(url, m.position); draw(); }),
        );
        list.append(item);
      }
    };
    const save = button(tr('Guardar neste momento'), 'primary', () => {
      if (loadedURL() !== url) return close();
      const at = nowPlaying();
      const name = field.value.trim();
      saveMarker(url, at, name).then((saved) => {
        if (saved) toast(tr('Marcador guardado: ') + (name ? name + ' · ' : '') + formatTime(at));
      });
      field.value = '';
      draw();
    });
    const row = el('div', 'tool-actions');
    row.append(field, save);
    body.append(autoDir(el('p', 'tool-title', current.episode.title || '')), row, list);
    draw();
  }

  // The player and the chapters dialog ask for the same document when an
  // episode starts: one fetch serves both, and a failed one is asked again.
  const chapterDocs = new Map();
  function chaptersDocument(address) {
    let pending = chapterDocs.get(address);
    if (!pending) {
      pending = api('chapters?url=' + encodeURIComponent(address));
      pending.catch(() => chapterDocs.delete(address));
      chapterDocs.set(address, pending);
      if (chapterDocs.size > 8) chapterDocs.delete(chapterDocs.keys().next().value);
    }
    return pending;
  }

  // lookup: when the episode names none, read its feed again for them (the
  // saved queue keeps no chapters).
  async function chapterList(lookup = true) {
    const nonce = playNonce;
    const episode = current.episode;
    let list = Array.isArray(episode.chapters) ? episode.chapters : [];
    let address = episode.chaptersUrl || '';
    if (lookup && !list.length && !address) {
      try {
        const result = await api('feed?url=' + encodeURIComponent(current.podcast.feed));
        const same = (result.episodes || []).find((e) => e && e.url === episode.url);
        if (same) {
          list = Array.isArray(same.chapters) ? same.chapters : [];
          address = same.chaptersUrl || '';
        }
      } catch {}
    }
    if (!list.length && address) {
      try {
        const found = await chaptersDocument(address);
        if (Array.isArray(found)) list = found;
      } catch {}
    }
    if (nonce !== playNonce) return null;
    return list
      .filter((c) => isObject(c) && typeof c.start === 'number' && Number.isFinite(c.start) && c.start >= 0 && c.start <= 604800
        && typeof c.title === 'string')
      .sort((a, b) => a.start - b.start)
      .slice(0, 300);
  }

  async function chaptersDialog() {
    if (!current) return;
    const { box, body, close } = dialog(tr('Capítulos'), 'chapters-dialog');
    body.append(loading());
    const list = await chapterList();
    if (!box.isConnected) return;
    if (list === null) return close();
    body.replaceChildren();
    if (!list.length) {
      body.append(el('p', 'tool-empty', tr('O produtor não disponibilizou capítulos.')));
      return;
    }
    const items = el('ol', 'tool-list');
    for (const c of list) {
      const item = el('li', 'tool-item');
      item.append(button(formatTime(c.start) + ' • ' + c.title, 'tool-jump', () => { jump(c.start); close(); }));
      items.append(item);
    }
    body.append(items);
  }

  // ---- listening time ---------------------------------------------------------

  const clock = { at: Date.now(), playing: false, seconds: 0 };

  function dayKey(d) {
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  }

  function record(at, seconds) {
    if (!(seconds > 0)) return;
    const d = new Date(at);
    const day = dayKey(d);
    const hour = day + '-' + pad(d.getHours());
    const days = LocalExtras.get('stats-v1', {});
    const hours = LocalExtras.get('stats-hours-101', {});
    const byDay = isObject(days) ? days : {};
    const byHour = isObject(hours) ? hours : {};
    byDay[day] = Math.round(((Number(byDay[day]) || 0) + seconds) * 100) / 100;
    byHour[hour] = Math.round(((Number(byHour[hour]) || 0) + seconds) * 100) / 100;
    LocalExtras.put('stats-v1', byDay);
    LocalExtras.put('stats-hours-101', byHour);
  }

  // Seconds are counted into the local hour (and day) in which they were heard:
  // an interval that crosses into a new hour is split at its start.
  function sample(force) {
    const now = Date.now();
    const gap = now - clock.at;
    if (clock.playing && gap > 0 && gap < 30000) {
      const hourStart = new Date(now);
      hourStart.setMinutes(0, 0, 0);
      const boundary = hourStart.getTime();
      if (boundary > clock.at) {
        record(clock.at, clock.seconds + (boundary - clock.at) / 1000);
        clock.seconds = (now - boundary) / 1000;
      } else {
        clock.seconds += gap / 1000;
      }
    }
    clock.at = now;
    if (clock.seconds >= 5 || (force && clock.seconds >= 0.5)) {
      record(now, clock.seconds);
      clock.seconds = 0;
    }
  }

  function monthNames() {
    let locale = I18n.locale();
    try {
      new Intl.DateTimeFormat(locale);
    } catch {
      locale = 'pt-PT';
    }
    const f = new Intl.DateTimeFormat(locale, { month: 'short' });
    return Array.from({ length: 12 }, (_, m) => f.format(new Date(2024, m, 15)));
  }

  function statsDialog() {
    sample(true);
    const { body } = dialog(tr('Estatísticas de audição'), 'stats-dialog');
    const tabs = el('div', 'tool-tabs');
    const panel = el('div', 'stats-panel');
    body.append(tabs, panel);
    const periods = [['day', tr('Dia')], ['month', tr('Mês')], ['year', tr('Ano')]];
    const show = (period) => {
      for (const b of tabs.children) {
        const on = b.dataset.period === period;
        b.classList.toggle('active', on);
        b.setAttribute('aria-pressed', String(on));
      }
      drawStats(panel, period);
    };
    for (const [period, label] of periods) {
      const b = button(label, 'tool-tab', () => show(period), { 'data-period': period });
      tabs.append(b);
    }
    show('day');
  }

  function drawStats(panel, period) {
    const days = isObject(LocalExtras.get('stats-v1', {})) ? LocalExtras.get('stats-v1', {}) : {};
    const hours = isObject(LocalExtras.get('stats-hours-101', {})) ? LocalExtras.get('stats-hours-101', {}) : {};
    const now = new Date();
    const today = dayKey(now);
    const y = now.getFullYear();
    const m = now.getMonth();
    const value = (v) => (Number.isFinite(Number(v)) && Number(v) > 0 ? Number(v) : 0);
    let bars;
    let total;
    if (period === 'day') {
      bars = Array.from({ length: 24 }, (_, h) => [pad(h) + ':00', value(hours[today + '-' + pad(h)])]);
      total = value(days[today]);
    } else if (period === 'month') {
      const length = new Date(y, m + 1, 0).getDate();
      bars = Array.from({ length }, (_, i) => [String(i + 1), value(days[`${y}-${pad(m + 1)}-${pad(i + 1)}`])]);
      total = bars.reduce((s, [, v]) => s + v, 0);
    } else {
      const names = monthNames();
      bars = names.map((name, i) => {
        const prefix = `${y}-${pad(i + 1)}-`;
        let sum = 0;
        for (const [k, v] of Object.entries(days)) if (k.startsWith(prefix)) sum += value(v);
        return [name, sum];
      });
      total = bars.reduce((s, [, v]) => s + v, 0);
    }
    panel.replaceChildren();
    const head = el('div', 'stats-total');
    head.append(el('span', 'stats-total-label', tr('Tempo total')), el('strong', 'stats-total-value', formatTime(total)));
    panel.append(head);
    if (period === 'day' && bars.reduce((s, [, v]) => s + v, 0) < total - 0.5) {
      panel.append(el('p', 'stats-note', tr('O histórico anterior não inclui a hora.')));
    }
    const top = Math.max(0, ...bars.map(([, v]) => v));
    const list = el('ol', ['stats-bars', period]);
    for (const [label, v] of bars) {
      const item = el('li', 'stats-row');
      const track = el('div', 'stats-track');
      const fill = el('div', 'stats-fill');
      fill.style.width = top > 0 ? (100 * v / top).toFixed(1) + '%' : '0';
      track.append(fill);
      item.append(el('span', 'stats-label', label), track, el('span', 'stats-time', formatTime(v)));
      list.append(item);
    }
    panel.append(list);
  }

  // ---- silence reduction ------------------------------------------------------

  const silence = { context: null, analyser: null, samples: null, sources: new Set(), failed: false, timer: 0, quietSince: 0, skipping: false };

  function silenceApplies() {
    if (!current || !current.podcast) return false;
    const mine = own(current.podcast.feed).silence;
    if (typeof mine === 'boolean') return mine;
    return LocalExtras.get('silence-general', false) === true;
  }

  // One analyser for both media elements: each joins it the first time it plays.
  function graph() {
    if (silence.failed) return false;
    if (silence.analyser && silence.sources.has(audio())) return true;
    try {
      if (!silence.analyser) {
        const Context = window.AudioContext || window.webkitAudioContext;
        const context = new Context();
        const analyser = context.createAnalyser();
        analyser.fftSize = 1024;
        analyser.connect(context.destination);
        silence.context = context;
        silence.analyser = analyser;
        silence.samples = new Float32Array(analyser.fftSize);
      }
      silence.context.createMediaElementSource(audio()).connect(silence.analyser);
      silence.sources.add(audio());
      return true;
    } catch {
      silence.failed = true;
      return false;
    }
  }

  function normalSpeed() {
    silence.quietSince = 0;
    if (!silence.skipping) return;
    silence.skipping = false;
    audio().playbackRate = speed();
  }

  function stopMeasuring() {
    clearInterval(silence.timer);
    silence.timer = 0;
    normalSpeed();
  }

  function measure() {
    const a = audio();
    const applies = silenceApplies();
    if (!applies || a.paused) return stopMeasuring();
    if (a.readyState < 3 || a.seeking || !silence.context || silence.context.state !== 'running') return normalSpeed();
    silence.analyser.getFloatTimeDomainData(silence.samples);
    let sum = 0;
    for (const v of silence.samples) sum += v * v;
    const rms = Math.sqrt(sum / silence.samples.length);
    if (rms >= 0.006) return normalSpeed();
    const now = performance.now();
    if (!silence.quietSince) silence.quietSince = now;
    if (now - silence.quietSince > 700 && !silence.skipping) {
      const base = speed();
      silence.skipping = true;
      a.playbackRate = Math.max(base, Math.min(3, 2.5 * base));
    }
  }

  function silenceTick() {
    if (!silenceApplies()) return stopMeasuring();
    if (!graph()) return;
    if (silence.context.state === 'suspended') silence.context.resume().catch(() => {});
    if (!silence.timer) silence.timer = setInterval(measure, 120);
  }

  // ---- settings panel and player tools ----------------------------------------

  function settingsPanel() {
    const panel = settingPanel(tr('Ferramentas de audição'), tr('Dados e preferências locais.'));
    const row = el('div', 'tool-actions');
    row.append(button(tr('Fila de reprodução'), 'outline', queueDialog), button(tr('Estatísticas de audição'), 'outline', statsDialog));
    const check = el('label', 'field check');
    const box = el('input');
    box.type = 'checkbox';
    box.checked = LocalExtras.get('silence-general', false) === true;
    box.addEventListener('change', () => {
      LocalExtras.put('silence-general', box.checked);
      if (box.checked && current && !audio().paused) silenceTick();
      if (!box.checked) normalSpeed();
    });
    check.append(el('span', 'field-label', tr('Reduzir silêncios')), box);
    panel.append(row, check);
    return panel;
  }

  function controls(body) {
    const row = el('div', 'full-tools');
    row.append(
      button(tr('Fila de reprodução'), 'outline small', queueDialog),
      button(tr('Marcadores'), 'outline small', markersDialog),
      button(tr('Capítulos'), 'outline small', chaptersDialog),
      button(tr('Partilhar desde este momento'), 'outline small', handle(() => shareCurrent(true))),
    );
    body.append(row);
    return row;
  }

  function install() {
    for (const a of PlayerPlus.elements()) listen(a);
    setInterval(() => sample(false), 5000);
  }

  // Events of the element not in use (the one just left) count for nothing.
  function listen(a) {
    a.addEventListener('playing', () => {
      if (a !== audio()) return;
      sample(false);
      clock.playing = true;
      silenceTick();
    });
    for (const type of ['pause', 'ended', 'waiting', 'seeking', 'emptied']) {
      a.addEventListener(type, () => {
        if (a !== audio()) return;
        sample(true);
        clock.playing = false;
        normalSpeed();
      });
    }
    a.addEventListener('seeked', () => {
      if (a !== audio() || a.paused || a.readyState < 3) return;
      sample(false);
      clock.playing = true;
    });
  }

  return {
    speed, syncSpeed, option, podcastSettings, queuePersist, queueRestore, queueMenu, queueDialog,
    markersDialog, chaptersDialog, chapterList, statsDialog, controls, install, settingsPanel, silenceTick,
    skipping: () => silence.skipping,
  };
})();
