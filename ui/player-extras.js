// More of the player: keyboard shortcuts and the system media keys, the sleep
// timer, chapters on the player and video episodes.
'use strict';

let activeMedia = null;

// The element the loaded episode plays in: the page's audio, or the video
// element for a video episode.
function media() {
  return activeMedia || document.getElementById('audio');
}

const PlayerPlus = (() => {
  const VIDEO_TYPES = ['video/mp4', 'video/webm', 'video/quicktime', 'video/x-m4v'];
  const SLEEP_MINUTES = [5, 10, 15, 30, 45, 60];
  const FADE_MS = 10000;

  // Kept by reference: a redraw of the full player takes it out of the page for a moment.
  let videoNode = null;
  const video = () => videoNode || (videoNode = document.getElementById('video'));
  // Also used while the later scripts load, before app.js gives $.
  const elements = () => [document.getElementById('audio'), video()];

  // Both elements are listened to; only the one in use is heard.
  function on(type, listener) {
    for (const m of elements()) m.addEventListener(type, (event) => { if (m === media()) listener(event); });
  }

  const length = () => audioLength() || (current && (Number(current.duration) || Number(current.episode.duration))) || 0;

  // ---- video episodes ---------------------------------------------------------

  // Feed replies name their video enclosures beside the records, which keep no
  // type; the addresses seen this run are kept here, and those of the library's
  // episodes in the local extras too, so that they still play as video after a
  // restart without their feed read again.
  const videoAddresses = new Set();
  const VIDEO_EXTRA = 'videos-v1';
  const VIDEO_KEEP = 200;
  const VIDEO_KEEP_BYTES = 65536;

  function videosKept() {
    const all = typeof LocalExtras !== 'undefined' && LocalExtras.ready() ? LocalExtras.get(VIDEO_EXTRA, []) : [];
    return Array.isArray(all) ? all.filter((u) => typeof u === 'string') : [];
  }

  function keepVideos(urls) {
    if (typeof LocalExtras === 'undefined' || !LocalExtras.ready()) return;
    const have = videosKept();
    const fresh = urls.filter((u) => u && u.length <= 2048 && !have.includes(u));
    if (!fresh.length) return;
    const all = [...have, ...fresh].slice(-VIDEO_KEEP);
    while (all.length > 1 && JSON.stringify(all).length > VIDEO_KEEP_BYTES) all.shift();
    LocalExtras.put(VIDEO_EXTRA, all);
  }

  function seen(result) {
    if (!result || typeof result.videos !== 'object' || !result.videos) return;
    const found = [];
    for (const [url, type] of Object.entries(result.videos)) {
      if (VIDEO_TYPES.includes(String(type).toLowerCase())) {
        videoAddresses.add(url);
        found.push(url);
      }
    }
    const inLibrary = new Set(Object.values(state.entries || {}).map((e) => e && e.episode && e.episode.url));
    keepVideos(found.filter((u) => inLibrary.has(u)));
  }

  // Otherwise the address's ending tells. An .mp4 may hold sound alone: the
  // video element plays that too, and shows a picture only when there is one.
  function isVideo(episode) {
    const url = String((episode && episode.url) || '');
    return videoAddresses.has(url) || /\.(mp4|m4v|mov|webm)$/i.test(url.split('?')[0]) || videosKept().includes(url);
  }

  // Called as an episode is loaded: the element it needs, the other one emptied.
  function pick(entry) {
    const next = isVideo(entry && entry.episode) ? video() : $('audio');
    // An episode loaded joins the library: its type is kept from now on.
    if (next === video() && videoAddresses.has(entry.episode.url)) keepVideos([entry.episode.url]);
    const was = media();
    activeMedia = next;
    if (was !== next) {
      was.pause();
      was.removeAttribute('src');
      was.load();
      next.volume = Number($('volume').value);
      next.muted = was.muted;
      placeVideo();
    }
    video().setAttribute('aria-label', next === video() ? entry.episode.title || '' : '');
    chaptersFor(entry);
    return next;
  }

  // A move keeps a playing element playing; a detached one is simply put back.
  function move(parent, node) {
    if (node.parentElement === parent) return;
    try {
      parent.moveBefore(node, null);
    } catch {
      parent.append(node);
    }
  }

  // The video takes the artwork's place in the full player and waits, hidden
  // but still sounding, in its dock otherwise.
  function placeVideo() {
    const cover = $('full-play') ? $('modal-content').querySelector('.full-art') : null;
    const picture = video() === media() && video().videoWidth > 0;
    if (cover) cover.hidden = picture;
    if (!picture || !cover) return move($('video-dock'), video());
    let frame = cover.parentElement.querySelector('.full-video');
    if (!frame) {
      frame = el('div', 'full-video');
      cover.after(frame);
    }
    move(frame, video());
  }

  // ---- chapters -----------------------------------------------------------------

  const chapters = { url: '', list: [] };
  const loadedChapters = () => (current && current.episode && chapters.url === current.episode.url ? chapters.list : []);

  function chaptersFor(entry) {
    const url = (entry && entry.episode && entry.episode.url) || '';
    if (chapters.url === url) return;
    chapters.url = url;
    chapters.list = [];
    if (!url) return;
    // Not the whole feed again for every episode loaded: only what the episode names.
    PlayerV1.chapterList(false).then((list) => {
      if (!list || chapters.url !== url) return;
      chapters.list = list;
      updatePlayer();
    }).catch(() => {});
  }

  // The chapter playing at a position: the last one started by then.
  function chapterAt(list, position) {
    let found = -1;
    list.forEach((c, i) => { if (c.start <= position + 0.05) found = i; });
    return found;
  }

  function chapterStep(step) {
    const list = loadedChapters();
    const total = audioLength();
    if (!list.length || !total || pendingSeek !== null) return;
    const position = media().currentTime;
    const at = chapterAt(list, position);
    let target;
    if (step < 0) target = at >= 0 && position - list[at].start > 3 ? list[at].start : at > 0 ? list[at - 1].start : 0;
    else if (at + 1 < list.length) target = list[at + 1].start;
    else return;
    media().currentTime = Math.min(target, total);
    updatePlayer();
  }

  // A thin layer of marks behind a seek slider, one per chapter start.
  function wrapSeek(seek) {
    if (seek.parentElement.classList.contains('seek-wrap')) return;
    const box = el('div', 'seek-wrap');
    const ticks = el('div', 'chapter-ticks');
    ticks.setAttribute('aria-hidden', 'true');
    seek.replaceWith(box);
    box.append(ticks, seek);
  }

  function drawTicks(seek, list, total) {
    const ticks = seek && seek.parentElement.querySelector('.chapter-ticks');
    if (!ticks) return;
    const sign = chapters.url + '|' + list.length + '|' + total;
    if (ticks.dataset.sign === sign) return;
    ticks.dataset.sign = sign;
    ticks.replaceChildren();
    if (!total) return;
    for (const c of list) {
      if (c.start <= 0 || c.start >= total) continue;
      const tick = el('span', 'chapter-tick');
      tick.style.setProperty('--at', String(c.start / total));
      ticks.append(tick);
    }
  }

  // ---- sleep timer --------------------------------------------------------------

  // mode "" (off), "minutes" (the time left runs down while playing) or "end".
  const sleep = { mode: '', minutes: 0, left: 0, at: 0, timer: 0, faded: false };

  function sleepLeft() {
    if (sleep.mode === 'minutes') return sleep.left;
    const total = audioLength();
    if (!total) return Infinity;
    return (Math.max(0, total - media().currentTime) / (media().playbackRate || 1)) * 1000;
  }

  function restoreVolume() {
    if (sleep.faded) media().volume = Number($('volume').value);
    sleep.faded = false;
  }

  function stopSleep() {
    clearInterval(sleep.timer);
    sleep.timer = 0;
    sleep.mode = '';
    restoreVolume();
  }

  function setSleep(choice) {
    stopSleep();
    if (choice === 'end') sleep.mode = 'end';
    else if (SLEEP_MINUTES.includes(choice)) {
      sleep.mode = 'minutes';
      sleep.minutes = choice;
      sleep.left = choice * 60000;
    }
    if (sleep.mode) {
      sleep.at = Date.now();
      sleep.timer = setInterval(sleepTick, 250);
    }
    update();
  }

  function sleepTick() {
    const now = Date.now();
    const m = media();
    if (!current) return setSleep(null);
    if (sleep.mode === 'minutes' && !m.paused) sleep.left = Math.max(0, sleep.left - (now - sleep.at));
    sleep.at = now;
    const left = sleepLeft();
    if (left <= FADE_MS && !m.paused) {
      m.volume = Number($('volume').value) * Math.max(0, Math.min(1, left / FADE_MS));
      sleep.faded = true;
    }
    if (sleep.mode === 'minutes' && left <= 0) {
      // pausePlayback pauses at once, then reports; the timer stops (and the level
      // comes back) before the pause event, so that it is not taken for the listener's own.
      const paused = pausePlayback();
      stopSleep();
      update();
      return handle(() => paused)();
    }
    drawSleep();
  }

  // At the end of an episode: false when the timer stops there.
  function goOn() {
    if (sleep.mode !== 'end') return true;
    setSleep(null);
    return false;
  }

  function drawSleep() {
    const active = !!sleep.mode && !!current;
    const left = active ? sleepLeft() : 0;
    const time = active && Number.isFinite(left) ? formatTime(Math.ceil(left / 1000)) : '';
    const bar = $('sleep');
    bar.disabled = !current;
    bar.classList.toggle('on', active);
    bar.lastChild.textContent = active ? time : '';
    const label = tr('Temporizador de sono') + (active && time ? ' ' + time : '');
    bar.title = label;
    bar.setAttribute('aria-label', label);
    const full = $('full-sleep');
    if (full) {
      full.lastChild.textContent = active ? time || tr('Fim do episódio') : tr('Temporizador de sono');
      full.setAttribute('aria-label', label);
      full.classList.toggle('on', active);
    }
  }

  // ---- dialogs --------------------------------------------------------------------

  // A dialog with a heading that hands the focus back where it was when it closes.
  function toolDialog(id, title) {
    const back = document.activeElement;
    const box = el('dialog', ['modal', 'tool-dialog', id]);
    box.id = id;
    box.setAttribute('aria-labelledby', id + '-title');
    const frame = el('div', 'dialog-body');
    const heading = el('h2', 'dialog-title', title);
    heading.id = id + '-title';
    const body = el('div', 'tool-body');
    const actions = el('div', 'dialog-actions');
    actions.append(button(tr('Fechar'), 'outline', () => box.close()));
    frame.append(heading, body, actions);
    box.append(frame);
    box.addEventListener('close', () => {
      box.remove();
      if (back && back.isConnected && typeof back.focus === 'function') back.focus();
    });
    document.body.append(box);
    box.showModal();
    return { box, body };
  }

  function sleepDialog() {
    if (!current || $('sleep-dialog')) return;
    const { box, body } = toolDialog('sleep-dialog', tr('Temporizador de sono'));
    const row = el('div', 'sleep-choices');
    const choose = (choice) => () => {
      box.close();
      setSleep(choice);
    };
    for (const m of SLEEP_MINUTES) {
      const chosen = sleep.mode === 'minutes' && sleep.minutes === m;
      row.append(button(m + tr(' min'), chosen ? 'soft' : 'outline', choose(m), { 'aria-pressed': String(chosen) }));
    }
    const end = sleep.mode === 'end';
    row.append(button(tr('Fim do episódio'), end ? 'soft' : 'outline', choose('end'), { 'aria-pressed': String(end) }));
    body.append(row);
    if (sleep.mode) body.append(button(tr('Desligar o temporizador'), 'link', choose(null)));
  }

  function shortcutsDialog() {
    if ($('shortcuts-dialog')) return;
    const { body } = toolDialog('shortcuts-dialog', tr('Atalhos de teclado'));
    const rows = [
      [[tr('Espaço')], 'Reproduzir ou pausar'],
      [['←'], 'Retroceder 10 segundos'],
      [['→'], 'Avançar 30 segundos'],
      [[tr('Shift'), '←'], 'Episódio anterior'],
      [[tr('Shift'), '→'], 'Episódio seguinte'],
      [['+'], 'Aumentar a velocidade'],
      [['−'], 'Diminuir a velocidade'],
      [['/'], 'Ir para a pesquisa'],
      [['?'], 'Mostrar os atalhos de teclado'],
    ];
    const list = el('dl', 'shortcut-list');
    for (const [keys, what] of rows) {
      const dt = el('dt');
      keys.forEach((k, i) => {
        if (i) dt.append(' + ');
        dt.append(el('kbd', '', k));
      });
      list.append(dt, el('dd', '', tr(what)));
    }
    body.append(list);
  }

  // ---- keyboard and system media keys -------------------------------------------

  const NOT_TEXT = new Set(['button', 'checkbox', 'radio', 'range', 'submit', 'reset', 'file', 'color', 'image', 'hidden']);
  // Space and the arrows keep their own meaning on anything that takes them.
  const OWN_KEYS = 'button, a[href], summary, input, select, textarea, [contenteditable], [tabindex]:not([tabindex="-1"]), '
    + '[role="slider"], [role="button"], [role="tab"], [role="menuitem"], [role="option"], [role="radio"], [role="checkbox"], '
    + '[role="switch"], [role="gridcell"], [role="row"], [role="treeitem"]';

  function typing(node) {
    if (!(node instanceof Element)) return false;
    if (node.isContentEditable || node.matches('textarea, select')) return true;
    return node.matches('input') && !NOT_TEXT.has(node.type);
  }

  // The full player is the player itself; any other dialog keeps the keys.
  function dialogOpen() {
    return [...document.querySelectorAll('dialog:modal')].some((d) => !(d.id === 'modal' && fullOpen()));
  }

  function speedStep(step) {
    const at = SPEEDS.indexOf(currentSpeed());
    const next = SPEEDS[(at < 0 ? SPEEDS.indexOf(1) : at) + step];
    if (next !== undefined) return chooseSpeed(next);
  }

  function onKey(event) {
    if (event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey || event.isComposing) return;
    const target = event.target;
    if (typing(target) || dialogOpen()) return;
    const own = target instanceof Element && !!target.closest(OWN_KEYS);
    const arrows = { ArrowLeft: -1, ArrowRight: 1 };
    let action = null;
    if (event.key === ' ' && !own && current) action = togglePlay;
    else if (arrows[event.key] && !own) {
      const step = arrows[event.key];
      action = event.shiftKey ? () => stepQueue(step) : () => seekBy(step < 0 ? -10 : 30);
    } else if (event.key === '+') action = () => speedStep(1);
    else if (event.key === '-') action = () => speedStep(-1);
    else if (event.key === '/') action = () => $('search-input').focus();
    else if (event.key === '?') action = shortcutsDialog;
    if (!action) return;
    event.preventDefault();
    handle(action)();
  }

  function positionState() {
    if (!('mediaSession' in navigator)) return;
    const session = navigator.mediaSession;
    const m = media();
    session.playbackState = !current ? 'none' : m.paused ? 'paused' : 'playing';
    if (!session.setPositionState) return;
    const total = audioLength();
    try {
      if (!current || !total) session.setPositionState();
      else session.setPositionState({ duration: total, playbackRate: m.playbackRate || 1, position: Math.min(shownPosition(), total) });
    } catch {}
  }

  function seekTo(details) {
    const total = audioLength();
    if (!current || !total || pendingSeek !== null || !details || !Number.isFinite(details.seekTime)) return;
    media().currentTime = Math.max(0, Math.min(total, details.seekTime));
    updatePlayer();
    if (!details.fastSeek) return saveProgress(true, false);
  }

  // ---- hooks into the player ------------------------------------------------------

  // After fullPlayer has drawn its dialog: video, chapter line and steps, sleep timer.
  function decorate(body) {
    placeVideo();
    const line = el('p', 'full-chapter');
    line.id = 'full-chapter';
    line.hidden = true;
    body.querySelector('.full-title').after(line);
    wrapSeek($('full-seek'));
    const transport = body.querySelector('.full-transport');
    const step = (name, action, label, id) => {
      const b = labelled('', 'ghost chapter-step', action, label, id);
      b.append(icon(name));
      return b;
    };
    transport.prepend(step('chapterBack', () => chapterStep(-1), tr('Capítulo anterior'), 'full-chapter-prev'));
    transport.append(step('chapterNext', () => chapterStep(1), tr('Capítulo seguinte'), 'full-chapter-next'));
    const timer = button('', 'soft sleep', sleepDialog);
    timer.id = 'full-sleep';
    timer.append(icon('moon'), el('span', 'sleep-left'));
    $('full-fav').parentElement.append(timer);
  }

  // With every refresh of the bar (updatePlayer).
  function update() {
    const list = loadedChapters();
    const total = length();
    const at = list.length ? chapterAt(list, shownPosition()) : -1;
    const title = at >= 0 ? list[at].title : '';
    if (title) $('player-sub').textContent = (current.podcast.title || '') + ' • ' + title;
    drawTicks($('seek'), list, total);
    const line = $('full-chapter');
    if (line) {
      line.textContent = title;
      line.hidden = !title;
      drawTicks($('full-seek'), list, total);
      for (const id of ['full-chapter-prev', 'full-chapter-next']) $(id).hidden = !list.length;
      $('full-chapter-next').disabled = at + 1 >= list.length;
    }
    if (sleep.mode && !current) stopSleep();
    drawSleep();
  }

  function install() {
    Object.assign(ICONS, {
      moon: ['M19.5 14.5A8 8 0 1 1 9.5 4.5a6.5 6.5 0 0 0 10 10z'],
      chapterBack: ['M6.5 5.5v13', 'M18 6v12l-8.5-6z'],
      chapterNext: ['M17.5 5.5v13', 'M6 6v12l8.5-6z'],
    });
    $('sleep').replaceChildren(icon('moon'), el('span', 'sleep-left'));
    wrapSeek($('seek'));
    for (const type of ['durationchange', 'ratechange', 'seeked', 'play', 'pause', 'emptied', 'loadedmetadata']) on(type, positionState);
    // A pause of the listener's own ends the timer; the end of an episode does not.
    on('pause', () => {
      if (sleep.mode && !media().ended) setSleep(null);
    });
    document.addEventListener('keydown', onKey);
    $('sleep').addEventListener('click', sleepDialog);
    $('modal').addEventListener('close', placeVideo);
    for (const type of ['loadedmetadata', 'emptied']) video().addEventListener(type, placeVideo);
    video().addEventListener('click', handle(togglePlay));
  }

  return { elements, on, pick, decorate, update, install, goOn, seekTo, isVideo, seen, chapterAt, sleepState: () => ({ ...sleep }) };
})();
