// A small record of the user's chats per account and device (favourites,
// muting, unread counts, read cursors), kept in the local extras, and the
// local notices of new messages within the user's quiet hours.
'use strict';

const ChatNotices = (() => {
  const ROOM_LIMIT = 30;
  const SEEN_LIMIT = 200;
  const COUNT_LIMIT = 999;
  const NAME_LIMIT = 200;
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const capped = (n) => Math.min(COUNT_LIMIT, Math.max(0, Math.floor(Number(n) || 0)));
  const hourOf = (v, fallback) => (Number.isInteger(v) && v >= 0 && v <= 23 ? v : fallback);
  const locale = () => I18n.locale();
  const paired = () => typeof pairing !== 'undefined' && pairing.status === 'paired';

  // The local extras key of this account and device.
  function key() {
    if (!paired()) return 'chats-unpaired';
    const device = String(pairing.device_id ?? '').replace(/[^A-Za-z0-9_-]/g, '') || 'device';
    return 'chats:' + String(pairing.identity ?? '') + ':' + device;
  }

  // A copy of the current record, with every member in its expected form.
  function record() {
    const raw = LocalExtras.get(key(), null);
    const r = isObject(raw) ? raw : {};
    const chats = {};
    for (const [k, c] of Object.entries(isObject(r.chats) ? r.chats : {})) if (isObject(c)) chats[k] = c;
    return { enabled: r.enabled === true, quiet: r.quiet === true, start: hourOf(r.start, 22), end: hourOf(r.end, 8), chats };
  }

  // Changes a copy and stores the whole of it.
  function change(edit) {
    const rec = record();
    const out = edit(rec);
    return { stored: LocalExtras.put(key(), rec), out };
  }

  const chatKey = (room, id) => (room ? 'r' : 'p') + String(id);

  function chat(room, id) {
    const c = record().chats[chatKey(room, id)];
    return c ? { key: chatKey(room, id), ...c } : null;
  }

  // At most ROOM_LIMIT room chats: the least recently active go, but never the
  // one just visited nor a favourite.
  function bound(rec, keep) {
    for (;;) {
      const rooms = Object.entries(rec.chats).filter(([, c]) => c.room);
      if (rooms.length <= ROOM_LIMIT) return;
      const loose = rooms.filter(([k, c]) => k !== keep && !c.favorite)
        .sort((a, b) => (Number(a[1].activity) || 0) - (Number(b[1].activity) || 0));
      if (!loose.length) return;
      delete rec.chats[loose[0][0]];
    }
  }

  function visitIn(rec, room, id, name) {
    const k = chatKey(room, id);
    rec.chats[k] = {
      ...(rec.chats[k] || {}), id, name: String(name ?? '').slice(0, NAME_LIMIT), room: !!room, language: locale(),
      unread: 0, activity: Date.now(),
    };
    bound(rec, k);
    return rec.chats[k];
  }

  function visit(room, id, name) {
    return change((rec) => visitIn(rec, room, id, name)).stored;
  }

  function toggle(room, id, name, field) {
    return change((rec) => {
      const k = chatKey(room, id);
      const c = rec.chats[k] || visitIn(rec, room, id, name);
      if (c[field]) delete c[field];
      else c[field] = true;
      return !!c[field];
    }).stored;
  }

  // The room chats of the current language, newest activity first.
  function roomChats(rec) {
    return Object.entries(rec.chats)
      .filter(([, c]) => c.room && c.language === locale())
      .sort((a, b) => (Number(b[1].activity) || 0) - (Number(a[1].activity) || 0));
  }

  function roomList() {
    return roomChats(record()).slice(0, ROOM_LIMIT).map(([, c]) => {
      const item = { id: c.id };
      if (Number.isFinite(c.cursor)) item.after = c.cursor;
      return item;
    });
  }

  function seenRoom(id, messageIds) {
    const k = chatKey(true, id);
    if (!record().chats[k]) return Promise.resolve(true);
    return change((rec) => {
      const c = rec.chats[k];
      let cursor = Number.isFinite(c.cursor) ? c.cursor : -Infinity;
      for (const m of messageIds || []) {
        const n = Number(m);
        if (Number.isFinite(n) && n > cursor) cursor = n;
      }
      if (Number.isFinite(cursor)) c.cursor = cursor;
      c.unread = 0;
    }).stored;
  }

  // A notice is raised only when the user wants it now, for a chat not muted.
  function quietAt(rec, date) {
    if (!rec.quiet) return false;
    if (rec.start === rec.end) return true;
    const h = date.getHours();
    return rec.start < rec.end ? h >= rec.start && h < rec.end : h >= rec.start || h < rec.end;
  }

  function allowed(rec, c) {
    return rec.enabled && paired() && !(c && c.muted) && !quietAt(rec, new Date());
  }

  function raise(chatKeyText, text, n) {
    const message = tr(text) + (n > 1 ? ' (' + n + ')' : '');
    const open = () => { if (typeof Community !== 'undefined' && Community.openChat) Community.openChat(chatKeyText); };
    if (document.visibilityState === 'visible') {
      toast(message);
      const box = $('toast');
      box.onclick = () => { if (box.textContent === message) open(); };
      // The message area ignores the pointer; a notice takes it while shown.
      box.classList.add('chat-notice');
      clearTimeout(raise.timer);
      raise.timer = setTimeout(() => box.classList.remove('chat-notice'), 4400);
      return;
    }
    if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
    try {
      const note = new Notification('Dizudor Izedirav', { body: message, tag: 'brivane-' + chatKeyText });
      note.onclick = () => {
        window.focus();
        open();
        note.close();
      };
    } catch {}
  }

  // rooms: the `rooms` of a room_updates reply; open: the room on screen, if any.
  function acceptRooms(rooms, open) {
    if (!Array.isArray(rooms)) return Promise.resolve(true);
    const { stored, out } = change((rec) => {
      const notices = [];
      for (const u of rooms) {
        if (!isObject(u)) continue;
        const k = chatKey(true, u.id);
        const c = rec.chats[k];
        if (!c) continue;
        if (u.unavailable) {
          c.unavailable = true;
          c.unread = 0;
          continue;
        }
        delete c.unavailable;
        const latest = Number(u.latest);
        const known = Number.isFinite(c.cursor);
        const fresh = known && Number.isFinite(latest) && latest > c.cursor ? capped(u.count) : 0;
        if (Number.isFinite(latest)) c.cursor = known ? Math.max(c.cursor, latest) : latest;
        if (!fresh) continue;
        if (open !== undefined && open !== null && String(u.id) === String(open)) {
          c.unread = 0;
          continue;
        }
        c.unread = capped((Number(c.unread) || 0) + fresh);
        c.activity = Date.now();
        const mentions = capped(u.mentions);
        if (allowed(rec, c)) {
          notices.push(mentions > 0 ? [k, 'Nova menção na comunidade', mentions] : [k, 'Novas mensagens na sala', fresh]);
        }
      }
      return notices;
    });
    for (const n of out) raise(...n);
    return stored;
  }

  // arrivals: { peer, id, username, muted } for each received private message;
  // open: the peer whose conversation is on screen, if any.
  function acceptPrivate(arrivals, open) {
    if (!Array.isArray(arrivals) || !arrivals.length) return Promise.resolve(true);
    const { stored, out } = change((rec) => {
      const perPeer = new Map();
      for (const a of arrivals) {
        if (!isObject(a) || a.peer === undefined || a.peer === null) continue;
        const k = chatKey(false, a.peer);
        const c = rec.chats[k] || (rec.chats[k] = { id: a.peer, name: '', room: false, language: locale(), unread: 0, activity: 0 });
        const seen = Array.isArray(c.seen) ? c.seen.map(String) : [];
        const id = String(a.id);
        if (seen.includes(id)) continue;
        seen.push(id);
        c.seen = seen.slice(-SEEN_LIMIT);
        const name = String(a.username ?? '').replace(/^@/, '').slice(0, NAME_LIMIT);
        if (name) c.name = name;
        c.activity = Date.now();
        if (open !== undefined && open !== null && String(a.peer) === String(open)) {
          c.unread = 0;
          continue;
        }
        if (a.muted) continue;
        c.unread = capped((Number(c.unread) || 0) + 1);
        if (allowed(rec, c)) perPeer.set(k, (perPeer.get(k) || 0) + 1);
      }
      return [...perPeer].map(([k, n]) => [k, 'Nova mensagem privada', n]);
    });
    for (const n of out) raise(...n);
    return stored;
  }

  // Favourite chats, newest activity first; rooms only of the current language.
  function favorites() {
    return Object.entries(record().chats)
      .filter(([, c]) => c.favorite && (!c.room || c.language === locale()))
      .sort((a, b) => (Number(b[1].activity) || 0) - (Number(a[1].activity) || 0))
      .map(([k, c]) => ({ key: k, ...c }));
  }

  function label(c) {
    if (!c) return '';
    let text = c.favorite ? ' ★' : '';
    const unread = capped(c.unread);
    if (unread > 0) text += ' • ' + unread + ' ' + tr('não lidas');
    return text;
  }

  // The favourite and mute toggles of a chat; after: what to do once stored.
  function buttons(room, id, name, after) {
    const c = chat(room, id);
    const row = el('div', 'chat-toggles');
    const done = async (promise) => {
      await promise;
      if (after) after();
    };
    row.append(
      button(tr(c && c.favorite ? 'Remover dos favoritos' : 'Adicionar aos favoritos'), 'outline small chat-favorite',
        handle(() => done(toggle(room, id, name, 'favorite')))),
      button(tr(c && c.muted ? 'Ativar notificações desta conversa' : 'Silenciar notificações desta conversa'),
        'outline small chat-mute', handle(() => done(toggle(room, id, name, 'muted')))),
    );
    return row;
  }

  function settingsPanel() {
    const panel = settingPanel(tr('Notificações da comunidade'), tr('Notificações locais enquanto a aplicação está aberta.'));
    if (!paired()) {
      panel.append(el('p', 'panel-note', tr('Liga o teu dispositivo para gerir notificações.')));
      return panel;
    }
    const rec = record();
    const redraw = () => { if (typeof render === 'function') render(); };
    const check = (labelText, member, before) => {
      const field = el('label', 'field check');
      const box = el('input');
      box.type = 'checkbox';
      box.checked = rec[member];
      box.dataset.notice = member;
      box.addEventListener('change', handle(async () => {
        const on = box.checked;
        if (on && before) await before();
        await change((r) => { r[member] = on; }).stored;
        redraw();
      }));
      field.append(el('span', 'field-label', labelText), box);
      return field;
    };
    const askPermission = async () => {
      if (typeof Notification !== 'undefined' && Notification.permission === 'default') {
        try {
          await Notification.requestPermission();
        } catch {}
      }
    };
    const hours = Array.from({ length: 24 }, (_, h) => [h, String(h).padStart(2, '0') + ':00']);
    const hourField = (labelText, member) => {
      const field = choiceField(labelText, hours, rec[member], async (h) => {
        await change((r) => { r[member] = h; }).stored;
        redraw();
      });
      field.querySelector('select').dataset.notice = member;
      return field;
    };
    panel.append(
      check(tr('Ativar notificações'), 'enabled', askPermission),
      check(tr('Não incomodar'), 'quiet'),
      hourField(tr('Não incomodar a partir das'), 'start'),
      hourField(tr('Não incomodar até às'), 'end'),
    );
    return panel;
  }

  return {
    key, record, chat, chatKey, visit, toggle, roomList, seenRoom, acceptRooms, acceptPrivate, favorites, label,
    buttons, settingsPanel, quietAt,
  };
})();
