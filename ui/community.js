// The community view: public channels with their moderation, people, contacts,
// favourite chats, profiles, reports and administration, all through
// /api/community. Nothing of it is kept on this computer except the notice
// record of ChatNotices.
'use strict';

const Community = (() => {
  const SUPPORT_ADDRESS = 'suporte@brivane.app';
  const PAGE_SIZE = 50;
  const BODY_LIMIT = 1500;
  const QUOTE_LIMIT = 180;
  const LOCALITY_LIMIT = 64;
  const DIRECTORY_AGE = 15000;

  const ERRORS = {
    language_invalid: 'Idioma de canal inválido.',
    content_links: 'Não são permitidos links, endereços de email ou convites externos na comunidade.',
    content_contact: 'Não partilhes telefones ou contactos de redes externas.',
    content_abuse: 'A mensagem contém termos ou expressões não permitidos. Reformula-a com respeito.',
    content_repeat: 'Aguarda antes de repetir a mesma mensagem.',
    content_photo_disabled: 'A publicação de fotografias está suspensa até existir moderação de imagens.',
    rules_update_required: 'Atualiza a aplicação e o servidor para a revisão de segurança 0.43.',
    session_expired: 'A ligação foi revogada. Volta a emparelhar o dispositivo.',
    community_banned: 'O acesso à comunidade foi retirado.',
    permission_denied: 'Não tens autorização para esta operação.',
    room_banned: 'Este canal não está disponível para a tua conta.',
    room_taken: 'Já existe um canal com este nome.',
    room_invalid: 'Nome de canal inválido ou não permitido.',
    user_not_found: 'Utilizador não encontrado.',
    rate_limited: 'Demasiados pedidos. Aguarda um minuto.',
    profile_invalid: 'Os dados do perfil são inválidos.',
    key_invalid: 'O contacto ainda não tem um equipamento preparado para conversas privadas. Deve abrir a comunidade na versão atual.',
    key_changed: 'A chave de um equipamento mudou. A mensagem não foi enviada; verifica a associação.',
    targets_changed: 'Os dispositivos mudaram. Tenta novamente.',
    message_expired: 'O prazo de reenvio terminou.',
    request_invalid: 'Pedido inválido.',
  };
  const ROLES = { admin: 'Administrador', owner: 'Dono', moderator: 'Moderador', user: 'Utilizador' };
  const REASONS = [
    ['spam', 'Spam / fraude'], ['harassment', 'Assédio'], ['hate', 'Ódio / discriminação'], ['threats', 'Ameaças'],
    ['impersonation', 'Usurpação de identidade'], ['child_safety', 'Segurança de menores'], ['other', 'Outro'],
  ];
  const KINDS = { standard: 'CANAL TEMÁTICO', custom: 'CANAL COMUNITÁRIO', podcast: 'CANAL DO PODCAST' };
  const GROUPS = [['standard', 'Temáticos'], ['custom', 'Comunitários'], ['podcast', 'Podcasts']];
  const REPORT_KINDS = { user: 'Utilizador', message: 'Mensagem do canal', private: 'Mensagem privada' };
  const REPORT_NOTES = {
    private: 'O excerto selecionado será enviado em texto legível à administração, apenas se confirmares. O restante histórico não é enviado.',
    message: 'A mensagem selecionada pode ser conservada pela administração até 30 dias.',
    user: 'Não serão enviadas mensagens privadas.',
  };
  const WARNING = 'Esta ação altera o acesso na comunidade. Confirma o utilizador.';

  // ---- the view's state, cleared whenever its owner or language changes -------

  let owner = '';
  let epoch = 0;
  let tab = 'channels';
  let directory = null;
  let directoryAt = 0;
  let roomId = null;
  let roomName = '';
  let room = null;
  let conversation = null;
  let wantPodcast = null;
  let wantChat = '';
  let admin = null;
  let search = '';
  let peopleSearch = '';
  let adminSearch = '';
  let drafts = {};
  let statusText = '';
  let busy = false;
  let running = false;
  let queued = false;
  let privateError = '';
  let unreadable = false;
  let shown = '';
  let kept = null;
  let menuOpen = '';
  let moderating = null; // the open channel's moderation panel: { room, open, name }, kept through redraws
  let wasActive = false;

  function clear() {
    epoch++;
    tab = 'channels';
    directory = null;
    directoryAt = 0;
    roomId = null;
    roomName = '';
    room = null;
    conversation = null;
    wantPodcast = null;
    wantChat = '';
    admin = null;
    search = '';
    peopleSearch = '';
    adminSearch = '';
    drafts = {};
    statusText = '';
    privateError = '';
    unreadable = false;
    shown = '';
    kept = null;
    menuOpen = '';
    moderating = null;
  }

  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const list = (v) => (Array.isArray(v) ? v.filter(isObject) : []);
  const visible = () => document.visibilityState === 'visible';
  const same = (a, b) => a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b);

  function revoked() {
    return typeof pairing.error === 'string' && pairing.error.startsWith('A autorização');
  }

  function active() {
    return view === 'community' && pairing.status === 'paired' && !revoked();
  }

  function ownerNow() {
    return pairing.status === 'paired' ? String(pairing.username ?? '') + '\n' + String(pairing.device_id ?? '') : '';
  }

  // Gives whether the account or device changed, which clears everything.
  function checkOwner() {
    const now = ownerNow();
    if (now === owner) return false;
    owner = now;
    clear();
    if (typeof PrivateMessages !== 'undefined' && PrivateMessages.detach) PrivateMessages.detach();
    return true;
  }

  function language() {
    const primary = String(LocalExtras.get('community-language-primary', '') || '');
    const secondary = String(LocalExtras.get('community-language-secondary', '') || '');
    const second = LocalExtras.get('community-language-active', false) === true;
    return second && secondary ? secondary : primary || I18n.locale();
  }

  // ---- calls and errors ---------------------------------------------------------

  function call(action, data) {
    const payload = { ...(data || {}) };
    if (!action.startsWith('private_')) payload.language = language();
    return api('community', { action, data: payload });
  }

  function errorText(err) {
    const message = (err && err.message) || '';
    if (!message) return tr('Não foi possível comunicar.');
    if (message === 'support_required') return tr('Para eliminar a conta, contacta o suporte: ') + SUPPORT_ADDRESS;
    return tr(Object.hasOwn(ERRORS, message) ? ERRORS[message] : message);
  }

  // An event handler that shows what went wrong in a toast.
  function run(action) {
    return async (event) => {
      try {
        await action(event);
      } catch (err) {
        toast(errorText(err));
      }
    };
  }

  // Before anything is published: the content check, then the rules.
  async function guard(text, { rules = true } = {}) {
    const code = ChatSafety.reason(text);
    if (code) throw new Error(code);
    if (!rules) return;
    const status = await call('rules_status', { version: ChatSafety.version });
    if (!status || Number(status.version) !== ChatSafety.version) throw new Error('rules_update_required');
    if (status.accepted === true) return;
    if (!(await rulesDialog(true))) throw new Error('Regras não aceites.');
    await call('rules_accept', { version: ChatSafety.version, accepted: true });
  }

  const verdicts = new Map();
  function hidden(text) {
    const key = String(text ?? '');
    let verdict = verdicts.get(key);
    if (verdict === undefined) {
      if (verdicts.size > 5000) verdicts.clear();
      verdict = ChatSafety.reason(key) !== '';
      verdicts.set(key, verdict);
    }
    return verdict;
  }

  // ---- refresh --------------------------------------------------------------------

  function signature() {
    return JSON.stringify([directory, room, roomId, admin, privateError, unreadable, conversation,
      typeof LocalExtras !== 'undefined' && LocalExtras.ready() ? ChatNotices.record().chats : null]);
  }

  function showStatus() {
    const line = document.querySelector('#content .community-status');
    if (!line) return;
    line.textContent = busy ? tr('A comunicar…') : statusText || tr('● Comunidade');
    line.classList.toggle('error', !busy && !!statusText);
  }

  function redraw(force) {
    if (view !== 'community') return;
    if (!force && signature() === shown) return;
    render();
  }

  // One refresh at a time; a forced one asked for meanwhile runs right after.
  async function refresh(force = false) {
    if (running) {
      if (force) queued = true;
      return;
    }
    running = true;
    try {
      let forced = force;
      for (;;) {
        queued = false;
        await refreshOnce(forced);
        if (!queued) break;
        forced = true;
      }
    } finally {
      running = false;
    }
  }

  async function refreshOnce(force) {
    checkOwner();
    if (!active()) return;
    const mine = epoch;
    const live = () => mine === epoch && active();
    busy = true;
    showStatus();
    try {
      if (force || !directory || Date.now() - directoryAt > DIRECTORY_AGE) {
        const reply = await call('directory', { search, people_search: peopleSearch });
        if (!live()) return;
        directory = isObject(reply) ? reply : {};
        directoryAt = Date.now();
      }
      await privateStep(live);
      if (!live()) return;
      if (conversation !== null && !acceptedContact(conversation)) conversation = null;
      if (wantChat) openChatNow(wantChat);
      if (wantPodcast) await podcastStep(live);
      if (!live()) return;
      if (roomId !== null) {
        const id = roomId;
        const reply = await call('room', { room: id });
        if (!live() || !same(roomId, id)) return;
        room = isObject(reply) ? reply : {};
        if (visible()) ChatNotices.seenRoom(id, list(room.messages).map((m) => m.id));
      }
      if (tab === 'admin' && directory.can_admin === true && (force || !admin)) {
        const [users, reports, requests] = await Promise.all([
          call('admin_users', { search: adminSearch, after: 0 }), call('reports_list', {}), call('deletion_requests', {}),
        ]);
        if (!live()) return;
        const rows = list(users && users.users);
        admin = { users: rows, more: rows.length === PAGE_SIZE, reports: list(reports && reports.reports), requests: list(requests && requests.requests) };
      }
      statusText = '';
    } catch (err) {
      if (!live()) return;
      statusText = errorText(err);
      const code = err && err.message;
      if (code === 'room_banned' || code === 'room_not_found') closeRoom();
      if (code === 'session_expired' || code === 'community_banned') {
        directory = null;
        closeRoom();
      }
    } finally {
      busy = false;
      showStatus();
    }
    if (live()) redraw(force);
  }

  // Private conversations (their own script) prepare, poll and reload here.
  async function privateStep(live) {
    if (!pairing.device_id || typeof PrivateMessages === 'undefined' || !PrivateMessages.prepare) return;
    try {
      await PrivateMessages.prepare(Number(pairing.identity), pairing.device_id);
      const polled = await PrivateMessages.poll();
      if (!live()) return;
      unreadable = !!(polled && polled.errors > 0);
      if (polled && Array.isArray(polled.reports)) ChatNotices.acceptPrivate(polled.reports, visible() ? conversation : null);
      if (conversation !== null && PrivateMessages.history) await PrivateMessages.history(conversation);
      privateError = '';
    } catch (err) {
      privateError = errorText(err);
    }
  }

  async function podcastStep(live) {
    const want = wantPodcast;
    wantPodcast = null;
    try {
      await guard(want.title);
      const reply = await call('podcast_room', { feed: await hash(want.feed), title: want.title });
      if (!live()) return;
      if (reply && reply.id !== undefined && reply.id !== null) openRoomNow(reply.id, want.title);
    } catch (err) {
      if (live()) toast(errorText(err));
    }
  }

  // ---- navigation inside the view --------------------------------------------------

  function leaveRoom() {
    if (roomId === null) return;
    call('leave_room', { room: roomId }).catch(() => {});
  }

  function closeRoom() {
    roomId = null;
    roomName = '';
    room = null;
  }

  // Opens a channel without counting as a navigation (used inside a refresh).
  function openRoomNow(id, name) {
    if (!same(roomId, id)) {
      leaveRoom();
      room = null;
    }
    tab = 'channels';
    conversation = null;
    roomId = id;
    roomName = String(name ?? '');
    kept = null;
    ChatNotices.visit(true, id, roomName);
  }

  function go(change) {
    epoch++;
    change();
    render();
    refresh(true);
  }

  function openRoom(id, name) {
    go(() => openRoomNow(id, name));
  }

  function acceptedContact(peer) {
    return list(directory && directory.contacts).find((c) => same(c.id, peer) && c.accepted === true) || null;
  }

  function openConversation(contact) {
    go(() => {
      leaveRoom();
      closeRoom();
      tab = 'contacts';
      conversation = contact.id;
      kept = null;
      ChatNotices.visit(false, contact.id, contact.username);
    });
  }

  function openChatNow(key) {
    wantChat = '';
    const id = key.slice(1);
    if (key[0] === 'r') {
      const c = ChatNotices.chat(true, id);
      const known = list(directory && directory.rooms).find((r) => same(r.id, id));
      openRoomNow(known ? known.id : (c && c.id) ?? id, (known && known.title) || (c && c.name) || '');
      return;
    }
    const contact = acceptedContact(id);
    if (!contact) {
      toast(tr('Contacto indisponível'));
      return;
    }
    leaveRoom();
    closeRoom();
    tab = 'contacts';
    conversation = contact.id;
    ChatNotices.visit(false, contact.id, contact.username);
  }

  function setTab(next) {
    go(() => {
      if (next !== 'channels') {
        leaveRoom();
        closeRoom();
      }
      if (next !== 'contacts') conversation = null;
      tab = next;
    });
  }

  // ---- drawing helpers ---------------------------------------------------------------

  const me = () => (directory ? directory.me : undefined);
  const roleLabel = (role) => tr(ROLES[role] || ROLES.user);

  function pad(n) {
    return String(n).padStart(2, '0');
  }

  function stamp(value) {
    const d = new Date(typeof value === 'number' ? value : String(value ?? ''));
    if (Number.isNaN(d.getTime())) return '';
    return `${pad(d.getDate())}/${pad(d.getMonth() + 1)} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  }

  function field(labelText, input) {
    const box = el('label', 'community-field');
    box.append(el('span', 'field-label', labelText), input);
    return box;
  }

  function textInput(value, placeholder, max) {
    const input = el('input');
    input.type = 'text';
    input.value = value || '';
    if (placeholder) input.placeholder = placeholder;
    if (max) input.maxLength = max;
    input.autocomplete = 'off';
    input.spellcheck = false;
    return input;
  }

  // A search field that filters at once and asks the service again after a pause.
  function searchField(value, placeholder, change) {
    const input = textInput(value, placeholder, 80);
    input.type = 'search';
    input.className = 'community-search';
    input.setAttribute('aria-label', placeholder);
    let timer = 0;
    input.addEventListener('input', () => {
      change(input.value);
      kept = { ...(kept || {}), search: placeholder, at: input.selectionStart, end: input.selectionEnd };
      render();
      clearTimeout(timer);
      timer = setTimeout(() => refresh(true), 400);
    });
    input.dataset.search = placeholder;
    return input;
  }

  function dialog(title, cls) {
    const box = el('dialog', ['modal', 'community-dialog', cls]);
    const body = el('div', 'dialog-body');
    body.append(el('div', 'eyebrow', 'BRIVANE / PODCASTS'), el('h2', 'dialog-title', title));
    box.append(body);
    box.addEventListener('close', () => box.remove());
    document.body.append(box);
    box.showModal();
    return { box, body };
  }

  function rulesDialog(asking) {
    return new Promise((resolve) => {
      const { box, body } = dialog(tr('Regras da comunidade'), 'rules-dialog');
      const items = el('ol', 'rules-list');
      for (const line of ChatSafety.rulesLines) items.append(el('li', '', tr(line)));
      const row = el('div', 'dialog-actions');
      let answer = false;
      if (asking) {
        row.append(button(tr('Recusar'), 'outline', () => box.close()),
          button(tr('Aceitar as regras'), 'primary', () => { answer = true; box.close(); }));
      } else {
        row.append(button(tr('Fechar'), 'primary', () => box.close()));
      }
      body.append(items, row);
      box.addEventListener('close', () => resolve(answer));
    });
  }

  function userCard(user, extra) {
    const card = el('div', 'user-card');
    card.dataset.user = String(user.username ?? '');
    const text = el('div', 'user-text');
    const name = el('div', 'user-name', '@' + String(user.username ?? ''));
    let presence = roleLabel(user.role);
    if (user.online === true) presence = tr('● Online');
    else if (user.online === false) presence = tr('Offline');
    text.append(name, el('div', ['user-presence', user.online === true && 'online'], presence));
    const actions = el('div', 'user-actions');
    actions.append(button(tr('Perfil'), 'outline small', run(() => profileDialog(user.id, user.username))));
    if (!same(user.id, me())) {
      actions.append(button(tr('Denunciar utilizador'), 'outline small', () => reportDialog('user', { peer: user.id, username: user.username })));
    }
    if (extra) actions.append(...extra);
    card.append(text, actions);
    return card;
  }

  function preference(peer) {
    return list(directory && directory.preferences).find((p) => same(p.id, peer)) || {};
  }

  // Block, mute and hide, as toggles of the service's preferences.
  function restrictionButtons(user) {
    const pref = preference(user.id);
    const toggleButton = (fieldName, on, off) => button(tr(pref[fieldName] ? off : on), 'outline small', run(async () => {
      const enabled = !pref[fieldName];
      if (fieldName === 'blocked' && enabled && !(await confirmAction(tr('Bloquear este utilizador?'), '@' + String(user.username ?? '')))) return;
      await call('set_preference', { peer: user.id, field: fieldName, enabled });
      await refresh(true);
    }), { 'data-preference': fieldName });
    return [
      toggleButton('blocked', 'Bloquear', 'Desbloquear'),
      toggleButton('muted', 'Silenciar', 'Deixar de silenciar'),
      toggleButton('ignored', 'Ocultar', 'Mostrar'),
    ];
  }

  function addContactButton(username) {
    return button(tr('Adicionar contacto'), 'outline small', run(async () => {
      await call('contact_request', { username });
      toast(tr('Pedido enviado'));
      await refresh(true);
    }));
  }

  // ---- the screen ------------------------------------------------------------------------

  function drawPage() {
    checkOwner();
    const content = $('content');
    const isActive = active();
    wasActive = isActive;
    if (!isActive) {
      pageHead('', tr('Comunidade'), '');
      if (pairing.status === 'checking') {
        content.append(loading(tr('A verificar…')));
        return;
      }
      const why = (pairing.status === 'paired' && pairing.error) || tr('Emparelha o Android por QR Code para entrar nas salas.');
      content.append(empty(tr('Liga o teu dispositivo'), why, () => nav('sync'), tr('Dispositivos'), 'chat'));
      return;
    }
    const actions = pageHead('', tr('Comunidade'), '');
    actions.append(
      button('@' + String(pairing.username ?? ''), 'soft own-profile', run(() => profileDialog(me(), pairing.username))),
      button(tr('Dispositivos'), 'outline', () => nav('sync')),
      button(tr('Regras da comunidade'), 'outline', () => rulesDialog(false)),
      button(tr('Eliminar conta e dados'), 'outline danger', run(deleteAccount)),
    );
    content.append(tabRow());
    if (!directory) {
      if (statusText) {
        content.append(empty(tr('Comunidade indisponível'), statusText, () => refresh(true), tr('Tentar novamente'), 'alert'));
      } else {
        content.append(loading(tr('A carregar comunidade…')));
      }
      return;
    }
    const body = el('div', 'community-body');
    content.append(body);
    if (tab === 'people') drawPeople(body);
    else if (tab === 'contacts') drawContacts(body);
    else if (tab === 'favorites') drawFavorites(body);
    else if (tab === 'admin' && directory.can_admin === true) drawAdmin(body);
    else drawChannels(body);
  }

  function tabRow() {
    const row = el('div', 'community-tabs');
    const tabs = [['channels', tr('Canais')], ['people', tr('Online')], ['contacts', tr('Conversas')], ['favorites', '★ ' + tr('Favoritos')]];
    if (directory && directory.can_admin === true) tabs.push(['admin', tr('Administração')]);
    const group = el('div', 'tab-list');
    group.setAttribute('role', 'tablist');
    for (const [id, text] of tabs) {
      const b = button(text, ['tab', tab === id && 'active'], () => setTab(id), { 'data-tab': id, role: 'tab', 'aria-selected': String(tab === id) });
      group.append(b);
    }
    const status = el('span', 'community-status');
    status.setAttribute('role', 'status');
    row.append(group, button('↻', 'outline small refresh', () => refresh(true), { title: tr('Atualizar'), 'aria-label': tr('Atualizar') }), status);
    return row;
  }

  // ---- channels ----------------------------------------------------------------------------

  function drawChannels(body) {
    body.classList.add('channels');
    if (roomId !== null) body.classList.add('has-room');
    const side = el('div', 'channel-side');
    body.append(side);
    const primary = String(LocalExtras.get('community-language-primary', '') || '') || I18n.locale();
    const secondary = String(LocalExtras.get('community-language-secondary', '') || '');
    const current = language();
    if (secondary && secondary !== primary) {
      const names = new Map(I18n.options());
      const switcher = el('div', 'language-switch');
      for (const tag of [primary, secondary]) {
        switcher.append(button(names.get(tag) || tag, ['outline small', tag === current && 'active'], run(async () => {
          if (tag === current) return;
          await LocalExtras.put('community-language-active', tag === secondary);
          changeLanguage();
        }), { 'data-language': tag }));
      }
      side.append(switcher);
    }
    side.append(searchField(search, tr('Pesquisar canais'), (v) => { search = v; }));
    const needle = search.trim().toLowerCase();
    const rooms = list(directory.rooms).filter((r) => (r.language || 'pt-PT') === current)
      .filter((r) => !needle || String(r.title ?? '').toLowerCase().includes(needle) || String(r.slug ?? '').toLowerCase().includes(needle));
    for (const [kind, heading] of GROUPS) {
      const group = rooms.filter((r) => r.kind === kind);
      if (!group.length) continue;
      const box = el('section', 'channel-group');
      box.append(el('h3', 'channel-group-title', tr(heading)));
      for (const r of group) box.append(channelButton(r));
      side.append(box);
    }
    if (!rooms.length) side.append(el('p', 'muted-note', tr('Sem canais nesta língua.')));
    side.append(createForms());
    if (roomId !== null) body.append(channelPane());
  }

  function roomTitle(r) {
    const raw = String(r.title ?? '');
    if (hidden(raw)) return tr('Canal com nome oculto');
    return r.kind === 'standard' ? tr(raw) : raw;
  }

  function channelButton(r) {
    const title = roomTitle(r);
    const banned = r.banned === true;
    const text = title + (banned ? tr(' · bloqueado') : '') + ChatNotices.label(ChatNotices.chat(true, r.id));
    return button(text, ['channel', same(r.id, roomId) && 'active'], () => openRoom(r.id, title), {
      disabled: banned, 'data-room': String(r.id),
    });
  }

  function createForms() {
    const box = el('section', 'channel-create');
    const make = (labelText, placeholder, valid, problem) => {
      const form = el('form', 'create-form');
      const input = textInput('', placeholder, 40);
      const note = el('p', 'form-error');
      form.append(field(labelText, input), button(tr('Criar'), 'soft small', null, { type: 'submit' }), note);
      form.addEventListener('submit', async (event) => {
        event.preventDefault();
        note.textContent = '';
        const slug = valid(input.value);
        if (!slug) {
          note.textContent = tr(problem);
          return;
        }
        try {
          await guard(slug);
          const reply = await call('create_room', { slug });
          if (reply && reply.id !== undefined && reply.id !== null) openRoom(reply.id, slug);
        } catch (err) {
          note.textContent = errorText(err);
        }
      });
      return form;
    };
    box.append(
      make(tr('Criar canal'), tr('nome-do-canal'), (v) => (/^[A-Za-z0-9_.-]{3,24}$/.test(v.trim()) ? v.trim().toLowerCase() : ''),
        ERRORS.room_invalid),
      make(tr('Criar clube de podcast'), 'clube-', (v) => {
        const name = v.trim().toLowerCase();
        return /^clube-[a-z0-9_.-]{2,18}$/.test(name) ? name : '';
      }, 'Usa o prefixo clube- e um nome válido.'),
    );
    return box;
  }

  function canModerate(r) {
    return r.role === 'owner' || r.role === 'moderator' || (r.role === 'admin' && directory.can_admin === true);
  }

  function channelPane() {
    const r = room || {};
    const known = list(directory.rooms).find((x) => same(x.id, roomId)) || {};
    const kind = r.kind || known.kind;
    const title = r.title !== undefined ? roomTitle({ title: r.title, kind }) : roomName;
    const pane = el('section', 'channel-pane');
    pane.dataset.room = String(roomId);
    const head = el('header', 'channel-head');
    const headText = el('div', 'channel-head-text');
    headText.append(el('div', 'eyebrow', tr(KINDS[kind] || KINDS.custom)), el('h2', 'channel-title', title),
      el('div', 'channel-line', room ? roleLabel(r.role) + tr(' · mensagens disponíveis durante 72 horas') : ''));
    const headActions = el('div', 'channel-head-actions');
    headActions.append(ChatNotices.buttons(true, roomId, title, () => render()),
      button(tr('‹ Canais'), 'link close-room', () => go(() => { leaveRoom(); closeRoom(); })));
    head.append(headText, headActions);
    pane.append(head);
    if (room && canModerate(r)) pane.append(moderation(r, kind));
    const people = list(r.participants);
    if (people.length) {
      const who = el('details', 'participants');
      who.append(el('summary', '', tr('Participantes') + ' (' + people.length + ')'));
      const names = el('div', 'participant-names');
      for (const p of people) names.append(el('span', 'participant', '@' + String(p.username ?? '')));
      who.append(names);
      pane.append(who);
    }
    const log = el('div', 'chat-log');
    log.dataset.chat = 'r' + String(roomId);
    if (!room) log.append(loading(tr('A carregar…')));
    else if (!list(r.messages).length) log.append(el('p', 'muted-note', tr('Ainda não há mensagens neste canal.')));
    for (const m of list(r.messages)) log.append(messageRow(m, r));
    pane.append(log, composer());
    return pane;
  }

  function moderation(r, kind) {
    const box = el('details', 'moderation');
    box.append(el('summary', '', tr('Moderação')));
    if (!moderating || !same(moderating.room, roomId)) moderating = { room: roomId, open: false, name: '' };
    const panel = moderating;
    box.open = panel.open;
    box.addEventListener('toggle', () => { panel.open = box.open; });
    const input = textInput(panel.name, tr('Nome de utilizador'), 64);
    // focus and cursor survive a redraw as in the search fields
    input.dataset.search = tr('Nome de utilizador');
    input.addEventListener('input', () => { panel.name = input.value; });
    const note = el('p', 'form-error');
    const act = (labelText, action, extra) => button(tr(labelText), 'outline small', async () => {
      note.textContent = '';
      const username = input.value.trim().replace(/^@/, '');
      if (!username) return;
      if (!(await confirmAction(tr(WARNING), '@' + username))) return;
      try {
        await call(action, { room: roomId, ...extra, username });
        input.value = '';
        panel.name = '';
        toast(tr('Feito.'));
        await refresh(true);
      } catch (err) {
        note.textContent = errorText(err);
      }
    });
    const row = el('div', 'moderation-actions');
    row.append(act('Expulsar do canal', 'room_ban'), act('Readmitir no canal', 'room_unban'));
    if (kind === 'custom' && (r.role === 'owner' || (r.role === 'admin' && directory.can_admin === true))) {
      row.append(act('Nomear moderador', 'room_mod', { enabled: true }), act('Remover moderador', 'room_mod', { enabled: false }));
    }
    const mods = Array.isArray(r.moderators) ? r.moderators.map((m) => '@' + String(m)).join(', ') : '';
    box.append(el('p', 'moderation-warning', tr(WARNING)), field(tr('Utilizador'), input), row, note);
    if (mods) box.append(el('p', 'muted-note', tr('Moderadores: ') + mods));
    return box;
  }

  function messageRow(m, r) {
    const row = el('article', ['chat-message', same(m.author_id, me()) && 'own']);
    row.dataset.message = String(m.id);
    const head = el('div', 'message-head');
    head.append(button('@' + String(m.username ?? ''), 'link author', run(() => profileDialog(m.author_id, m.username))),
      el('time', 'message-time', stamp(m.created_at)));
    if (m.role && m.role !== 'user' && ROLES[m.role]) head.append(el('span', ['role-badge', m.role], roleLabel(m.role)));
    const isHidden = hidden(m.body);
    const text = el('p', ['message-body', isHidden && 'hidden-body'], isHidden ? tr('Mensagem oculta pelas regras da comunidade.') : String(m.body ?? ''));
    row.append(head, text);
    const actions = el('div', 'message-actions');
    if (!isHidden) actions.append(button(tr('Responder'), 'link reply', () => quote(m)));
    if (!same(m.author_id, me())) {
      const menu = el('details', 'message-menu');
      const summary = el('summary', '', '⋯');
      summary.title = tr('Mais ações');
      summary.setAttribute('aria-label', tr('Mais ações'));
      menu.append(summary);
      // The buttons are made when the menu opens: a channel holds many messages.
      const fill = () => {
        menuOpen = menu.open ? String(m.id) : menuOpen === String(m.id) ? '' : menuOpen;
        if (!menu.open || menu.querySelector('.menu-items')) return;
        const items = el('div', 'menu-items');
        const user = { id: m.author_id, username: m.username };
        items.append(addContactButton(m.username), ...restrictionButtons(user),
          button(tr('Denunciar mensagem'), 'outline small', () => reportDialog('message', { room: roomId, message: m.id, username: m.username })),
          button(tr('Denunciar utilizador'), 'outline small', () => reportDialog('user', { peer: m.author_id, username: m.username })));
        if (canModerate(r)) {
          items.append(button(tr('Apagar mensagem'), 'outline small danger', run(async () => {
            if (!(await confirmAction(tr('Apagar esta mensagem para todos?')))) return;
            await call('delete_message', { room: roomId, message: m.id });
            await refresh(true);
          })));
        }
        menu.append(items);
      };
      menu.addEventListener('toggle', fill);
      if (menuOpen === String(m.id)) {
        menu.open = true;
        fill();
      }
      actions.append(menu);
    }
    row.append(actions);
    return row;
  }

  function composerBox() {
    return document.querySelector('#content .composer textarea');
  }

  function setDraft(text) {
    const cut = Array.from(text).slice(0, BODY_LIMIT).join('');
    drafts[roomId] = cut;
    const box = composerBox();
    if (box) {
      box.value = cut;
      box.focus();
      box.setSelectionRange(cut.length, cut.length);
    }
  }

  function quote(m) {
    const said = Array.from(String(m.body ?? '').replace(/\s+/g, ' ').trim()).slice(0, QUOTE_LIMIT).join('');
    setDraft('↪ @' + String(m.username ?? '') + ': ' + said + '\n' + (drafts[roomId] || ''));
  }

  function recommend() {
    if (!current || !current.podcast || !current.episode) return;
    const line = tr('Recomendo: ') + String(current.podcast.title ?? '') + ' — ' + String(current.episode.title ?? '');
    const code = ChatSafety.reason(line);
    if (code) {
      toast(errorText(new Error(code)));
      return;
    }
    const before = drafts[roomId] || '';
    setDraft(before ? before + '\n' + line : line);
  }

  function composer() {
    const form = el('form', 'composer');
    const box = charLimit(el('textarea'), BODY_LIMIT);
    box.rows = 3;
    box.placeholder = tr('Mensagem para o canal, sem links');
    box.setAttribute('aria-label', tr('Mensagem'));
    box.value = drafts[roomId] || '';
    const id = roomId;
    box.addEventListener('input', () => { drafts[id] = box.value; });
    const send = button(tr('Enviar'), 'primary', null);
    send.type = 'submit';
    const row = el('div', 'composer-actions');
    if (current && current.podcast && current.episode) row.append(button(tr('Recomendar episódio atual'), 'outline small', recommend));
    row.append(send);
    form.append(box, row);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const text = box.value.trim();
      if (!text || send.disabled) return;
      send.disabled = true;
      try {
        await guard(text);
        await call('send_room', { room: id, body: text });
        if (same(roomId, id)) {
          drafts[id] = '';
          const now = composerBox();
          if (now) now.value = '';
          kept = null;
        }
        await refresh(true);
      } catch (err) {
        toast(errorText(err));
      } finally {
        send.disabled = false;
      }
    });
    return form;
  }

  // ---- people, contacts, favourites ---------------------------------------------------------

  function drawPeople(body) {
    body.classList.add('people');
    body.append(searchField(peopleSearch, tr('Pesquisar pessoas'), (v) => { peopleSearch = v; }));
    const needle = peopleSearch.trim().toLowerCase().replace(/^@/, '');
    const online = list(directory.online_users).filter((u) => !same(u.id, me()))
      .filter((u) => !needle || String(u.username ?? '').toLowerCase().includes(needle));
    const onlineBox = el('section', 'people-list');
    onlineBox.append(section(tr('Online')));
    for (const u of online) onlineBox.append(userCard(u, [addContactButton(u.username), ...restrictionButtons(u)]));
    if (!online.length) onlineBox.append(el('p', 'muted-note', tr('Ninguém online neste momento.')));
    const restricted = list(directory.preferences).filter((p) => p.blocked || p.muted || p.ignored);
    const own = el('section', 'people-list restrictions');
    own.append(section(tr('As tuas restrições')));
    for (const p of restricted) {
      const states = [p.blocked && tr('Bloqueado'), p.muted && tr('Silenciado'), p.ignored && tr('Oculto')].filter(Boolean).join(' · ');
      const card = userCard({ id: p.id, username: p.username }, restrictionButtons(p));
      card.querySelector('.user-presence').textContent = states;
      own.append(card);
    }
    if (!restricted.length) own.append(el('p', 'muted-note', tr('Sem restrições.')));
    body.append(onlineBox, own);
  }

  function drawContacts(body) {
    body.classList.add('contacts');
    if (conversation !== null) {
      const contact = acceptedContact(conversation);
      if (contact) {
        body.append(conversationPane(contact));
        return;
      }
    }
    const form = el('form', 'create-form add-contact');
    const input = textInput('', tr('Nome de utilizador'), 64);
    const note = el('p', 'form-error');
    const add = button(tr('Adicionar contacto'), 'soft small', null);
    add.type = 'submit';
    form.append(field(tr('Adicionar contacto'), input), add, note);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      note.textContent = '';
      const username = input.value.trim().replace(/^@/, '');
      if (!username) return;
      try {
        await call('contact_request', { username });
        input.value = '';
        toast(tr('Pedido enviado'));
        await refresh(true);
      } catch (err) {
        note.textContent = errorText(err);
      }
    });
    body.append(form);
    if (unreadable) body.append(el('p', 'warning-note', tr('Algumas mensagens cifradas não puderam ser lidas.')));
    if (privateError) body.append(el('p', 'warning-note', privateError));
    const box = el('section', 'people-list');
    box.append(section(tr('Contactos')));
    const contacts = list(directory.contacts);
    for (const c of contacts) {
      const extra = [];
      let state = '';
      if (c.accepted === true) {
        extra.push(button(tr('Abrir conversa'), 'soft small', () => openConversation(c)),
          button(tr('Remover contacto'), 'outline small', run(async () => {
            if (!(await confirmAction(tr('Remover este contacto?'), '@' + String(c.username ?? '')))) return;
            await call('contact_remove', { peer: c.id });
            await refresh(true);
          })));
      } else if (c.outgoing === true) {
        state = tr('Pedido enviado');
        extra.push(button(tr('Cancelar pedido'), 'outline small', run(async () => {
          await call('contact_remove', { peer: c.id });
          await refresh(true);
        })));
      } else {
        state = tr('Pedido recebido');
        extra.push(button(tr('Aceitar'), 'primary small', run(async () => {
          await call('contact_accept', { peer: c.id });
          await refresh(true);
        })), button(tr('Recusar'), 'outline small', run(async () => {
          await call('contact_remove', { peer: c.id });
          await refresh(true);
        })));
      }
      const card = userCard(c, extra);
      if (state) card.querySelector('.user-presence').textContent = state;
      const label = ChatNotices.label(ChatNotices.chat(false, c.id));
      if (label) card.querySelector('.user-name').append(el('span', 'chat-label', label));
      box.append(card);
    }
    if (!contacts.length) box.append(el('p', 'muted-note', tr('Ainda não tens contactos.')));
    body.append(box);
  }

  // The frame of a private conversation; its messages are drawn by the
  // private conversations' own pane.
  function conversationPane(contact) {
    const pane = el('section', 'conversation-pane');
    pane.dataset.peer = String(contact.id);
    const head = el('header', 'channel-head');
    const text = el('div', 'channel-head-text');
    text.append(button(tr('‹ Contactos'), 'link', () => go(() => { conversation = null; })),
      el('h2', 'channel-title', '@' + String(contact.username ?? '')),
      el('div', 'channel-line', tr('Conversa cifrada · histórico neste dispositivo')));
    const actions = el('div', 'channel-head-actions');
    actions.append(ChatNotices.buttons(false, contact.id, contact.username, () => render()),
      button(tr('Denunciar utilizador'), 'outline small', () => reportDialog('user', { peer: contact.id, username: contact.username })),
      ...restrictionButtons(contact));
    head.append(text, actions);
    const log = el('div', 'chat-log');
    log.dataset.chat = 'p' + String(contact.id);
    let compose = null;
    if (typeof PrivateMessages !== 'undefined' && PrivateMessages.pane) compose = PrivateMessages.pane(log, contact, actions);
    else log.append(el('p', 'muted-note', tr('Ainda não há mensagens neste dispositivo.')));
    pane.append(head, log);
    if (compose) pane.append(compose);
    return pane;
  }

  function drawFavorites(body) {
    body.classList.add('favorites');
    body.append(section(tr('Chats favoritos')));
    const chats = ChatNotices.favorites();
    if (!chats.length) {
      body.append(empty(tr('Sem chats favoritos'), '', null, '', 'heart'));
      return;
    }
    const box = el('div', 'people-list');
    for (const c of chats) {
      const card = el('div', 'user-card favorite-chat');
      card.dataset.chat = c.key;
      const name = c.room ? roomTitle({ title: c.name, kind: (list(directory.rooms).find((r) => same(r.id, c.id)) || {}).kind }) : '@' + String(c.name ?? '');
      const text = el('div', 'user-text');
      text.append(el('div', 'user-name', name + ChatNotices.label(c)), el('div', 'user-presence', c.room ? tr('Canal') : tr('Conversa privada')));
      const actions = el('div', 'user-actions');
      actions.append(button(tr('Abrir'), 'soft small', () => {
        if (c.room) return openRoom(c.id, c.name);
        const contact = acceptedContact(c.id);
        if (!contact) return toast(tr('Contacto indisponível'));
        openConversation(contact);
      }), ChatNotices.buttons(c.room, c.id, c.name, () => render()));
      card.append(text, actions);
      box.append(card);
    }
    body.append(box);
  }

  // ---- profiles and reports -------------------------------------------------------------------

  async function profileDialog(peer, username) {
    if (peer === undefined || peer === null) return;
    const own = same(peer, me());
    const { box, body } = dialog('@' + String(username ?? ''), 'profile-dialog');
    const holder = el('div', 'profile-body');
    holder.append(loading(tr('A carregar…')));
    body.append(holder);
    let profile;
    try {
      profile = await call('profile_get', { peer });
    } catch (err) {
      holder.replaceChildren(el('p', 'form-error', errorText(err)));
      body.append(closeRow(box));
      return;
    }
    profile = isObject(profile) ? profile : {};
    if (own) return profileEditor(box, body, holder, profile);
    const facts = el('dl', 'profile-facts');
    const fact = (labelText, value) => {
      if (value === '' || value === undefined || value === null || hidden(value)) return;
      facts.append(el('dt', '', labelText), el('dd', '', String(value)));
    };
    if (profile.enabled !== false) {
      fact(tr('Localidade'), profile.locality);
      if (Number.isInteger(profile.age) && profile.age > 0) fact(tr('Idade'), String(profile.age));
      const sex = { female: 'Feminino', male: 'Masculino', other: 'Outro' }[profile.sex];
      if (sex) fact(tr('Sexo'), tr(sex));
    }
    holder.replaceChildren(facts.childElementCount ? facts : el('p', 'muted-note', tr('Sem dados de perfil publicados.')));
    const row = closeRow(box);
    row.prepend(button(tr('Denunciar utilizador'), 'outline', () => {
      box.close();
      reportDialog('user', { peer, username });
    }));
    body.append(row);
  }

  function closeRow(box) {
    const row = el('div', 'dialog-actions');
    row.append(button(tr('Fechar'), 'outline', () => box.close()));
    return row;
  }

  function profileEditor(box, body, holder, profile) {
    const form = el('form', 'profile-form');
    form.noValidate = true;
    const publish = el('input');
    publish.type = 'checkbox';
    publish.checked = profile.enabled === true;
    const publishField = el('label', 'community-field check');
    publishField.append(el('span', 'field-label', tr('Publicar perfil')), publish);
    const locality = textInput(String(profile.locality ?? ''), '', LOCALITY_LIMIT);
    const age = el('input');
    age.type = 'number';
    age.min = '18';
    age.max = '120';
    age.step = '1';
    age.value = Number.isInteger(profile.age) && profile.age > 0 ? String(profile.age) : '';
    const sex = el('select');
    for (const [v, t] of [['', 'Não indicar'], ['female', 'Feminino'], ['male', 'Masculino'], ['other', 'Outro']]) {
      const option = el('option', '', tr(t));
      option.value = v;
      sex.append(option);
    }
    sex.value = ['female', 'male', 'other'].includes(profile.sex) ? profile.sex : '';
    const note = el('p', 'form-error');
    const save = button(tr('Guardar'), 'primary', null);
    save.type = 'submit';
    const row = el('div', 'dialog-actions');
    row.append(button(tr('Cancelar'), 'outline', () => box.close()), save);
    form.append(publishField, field(tr('Localidade'), locality), field(tr('Idade'), age), field(tr('Sexo'), sex), note, row);
    holder.replaceChildren(form);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      note.textContent = '';
      const years = age.value.trim() === '' ? 0 : Number(age.value);
      if (years !== 0 && (!Number.isInteger(years) || years < 18 || years > 120)) {
        note.textContent = tr(ERRORS.profile_invalid);
        return;
      }
      const enabled = publish.checked;
      const place = locality.value.trim().slice(0, LOCALITY_LIMIT);
      try {
        // Taking the profile down publishes nothing, so it needs neither check.
        if (enabled) await guard(place);
        await call('profile_save', { enabled, locality: place, age: years, sex: sex.value, photo: '' });
        box.close();
        toast(tr('Perfil guardado.'));
      } catch (err) {
        note.textContent = errorText(err);
      }
    });
  }

  // kind: 'user' (peer), 'message' (room, message) or 'private' (peer, excerpt).
  function reportDialog(kind, target) {
    const { box, body } = dialog(tr(kind === 'user' ? 'Denunciar utilizador' : 'Denunciar mensagem'), 'report-dialog');
    body.dataset.kind = kind;
    if (target.username !== undefined) body.append(el('p', 'report-target', '@' + String(target.username ?? '')));
    const reason = el('select');
    for (const [v, t] of REASONS) {
      const option = el('option', '', tr(t));
      option.value = v;
      reason.append(option);
    }
    const note = el('p', 'form-error');
    const send = button(tr('Enviar denúncia'), 'primary', null);
    const row = el('div', 'dialog-actions');
    row.append(button(tr('Cancelar'), 'outline', () => box.close()), send);
    body.append(field(tr('Motivo'), reason), el('p', 'dialog-text report-note', tr(REPORT_NOTES[kind])), note, row);
    send.addEventListener('click', async () => {
      note.textContent = '';
      send.disabled = true;
      try {
        if (kind === 'user') await call('report_user', { peer: target.peer, reason: reason.value });
        else if (kind === 'message') await call('report_message', { room: target.room, message: target.message, reason: reason.value });
        else await call('report_private', { peer: target.peer, excerpt: target.excerpt, reason: reason.value, share: true });
        box.close();
        toast(tr('Denúncia recebida.'));
      } catch (err) {
        note.textContent = errorText(err);
      } finally {
        send.disabled = false;
      }
    });
    return box;
  }

  async function deleteAccount() {
    const ok = await confirmAction(
      tr('A administração trata o pedido depois de o verificar. Os ficheiros e os históricos guardados neste computador não são apagados remotamente.'),
      tr('Eliminar conta e dados'));
    if (!ok) return;
    await call('account_delete_request', { confirm: 'DELETE' });
    toast(tr('Pedido registado. Aguarda a análise da administração.'));
  }

  // ---- administration ------------------------------------------------------------------------

  function drawAdmin(body) {
    body.classList.add('admin');
    if (!admin) {
      body.append(loading(tr('A carregar…')));
      return;
    }
    const act = (labelText, message, action, data, cls) => button(tr(labelText), cls || 'outline small', run(async () => {
      if (!(await confirmAction(tr(message), data.username ? '@' + data.username : undefined))) return;
      await call(action, data);
      toast(tr('Feito.'));
      await refresh(true);
    }));

    const reports = el('section', 'admin-section reports');
    reports.append(section(tr('Denúncias')));
    for (const r of admin.reports) {
      const card = el('div', 'admin-card');
      card.dataset.report = String(r.id);
      const reasonName = (REASONS.find(([v]) => v === r.reason) || [])[1];
      card.append(
        el('div', 'admin-card-head', '#' + String(r.id) + ' · @' + String(r.target_username ?? '') + ' · '
          + (REPORT_KINDS[r.kind] ? tr(REPORT_KINDS[r.kind]) : String(r.kind ?? '')) + ' · ' + (reasonName ? tr(reasonName) : String(r.reason ?? ''))),
        el('p', 'admin-evidence', r.evidence ? String(r.evidence) : tr('Sem excerto.')));
      const actions = el('div', 'user-actions');
      actions.append(act('Arquivar', 'Arquivar esta denúncia?', 'report_resolve', { id: r.id, decision: 'dismiss' }));
      if (r.kind === 'message') {
        actions.append(act('Remover mensagem', 'Remover a mensagem denunciada para todos?', 'report_resolve', { id: r.id, decision: 'remove' }, 'outline small danger'));
      }
      card.append(actions);
      reports.append(card);
    }
    if (!admin.reports.length) reports.append(el('p', 'muted-note', tr('Sem denúncias por tratar.')));

    const requests = el('section', 'admin-section deletions');
    requests.append(section(tr('Pedidos de eliminação')));
    for (const q of admin.requests) {
      const at = new Date(typeof q.requested_at === 'number' ? q.requested_at : String(q.requested_at ?? ''));
      requests.append(el('div', 'admin-card', '@' + String(q.username ?? '') + ' · ' + String(q.identity_id ?? '')
        + (Number.isNaN(at.getTime()) ? '' : ' · ' + dateText(at.getTime()))));
    }
    if (!admin.requests.length) requests.append(el('p', 'muted-note', tr('Sem pedidos.')));

    const accounts = el('section', 'admin-section accounts');
    accounts.append(section(tr('Contas')), searchField(adminSearch, tr('Pesquisar contas'), (v) => { adminSearch = v; }));
    for (const u of admin.users) {
      const extra = [];
      if (u.role !== 'admin') {
        extra.push(u.role === 'moderator'
          ? act('Remover moderador global', WARNING, 'global_mod', { username: u.username, enabled: false })
          : act('Nomear moderador global', WARNING, 'global_mod', { username: u.username, enabled: true }));
        extra.push(u.banned === true
          ? act('Readmitir na comunidade', WARNING, 'global_unban', { username: u.username })
          : act('Expulsar da comunidade', WARNING, 'global_ban', { username: u.username }, 'outline small danger'));
      }
      const card = userCard({ id: u.id, username: u.username, role: u.role }, extra);
      if (u.banned === true) card.querySelector('.user-presence').textContent = roleLabel(u.role) + ' · ' + tr('Expulso da comunidade');
      accounts.append(card);
    }
    if (admin.more) {
      accounts.append(button(tr('Mostrar mais'), 'outline', run(async () => {
        const mine = epoch;
        const last = admin.users.at(-1);
        const reply = await call('admin_users', { search: adminSearch, after: last ? last.id : 0 });
        if (mine !== epoch || !admin) return;
        const rows = list(reply && reply.users);
        admin = { ...admin, users: [...admin.users, ...rows], more: rows.length === PAGE_SIZE };
        render();
      }), { 'data-more': 'users' }));
    }
    body.append(reports, requests, accounts);
  }

  // ---- keeping the place across redraws ---------------------------------------------------

  // Before the content is emptied: where the open chat was scrolled to, and
  // the text area's cursor.
  function prepare() {
    if (view !== 'community') return;
    const log = document.querySelector('#content .chat-log');
    const box = composerBox();
    const searchBox = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.search : undefined;
    const next = { ...(kept && kept.search ? { search: kept.search, at: kept.at, end: kept.end } : {}) };
    if (searchBox) {
      // the whole selection: a redraw must not collapse what the user selected to replace
      next.search = searchBox;
      next.at = document.activeElement.selectionStart;
      next.end = document.activeElement.selectionEnd;
    }
    if (log) {
      next.chat = log.dataset.chat;
      next.scroll = log.scrollTop;
      next.atEnd = log.scrollHeight - log.scrollTop - log.clientHeight < 8;
    }
    if (box) {
      next.focused = document.activeElement === box;
      next.start = box.selectionStart;
      next.end = box.selectionEnd;
    }
    kept = next;
  }

  function restore() {
    const log = document.querySelector('#content .chat-log');
    const place = kept;
    kept = null;
    if (log) {
      if (place && place.chat === log.dataset.chat && !place.atEnd) log.scrollTop = place.scroll;
      else log.scrollTop = log.scrollHeight;
    }
    const box = composerBox();
    if (box && place && place.chat === (log && log.dataset.chat) && place.focused) {
      box.focus();
      box.setSelectionRange(place.start, place.end);
    }
    if (place && place.search) {
      const input = document.querySelector(`#content input[data-search="${CSS.escape(place.search)}"]`);
      if (input) {
        input.focus();
        const at = Math.min(place.at ?? input.value.length, input.value.length);
        input.setSelectionRange(at, Math.max(at, Math.min(place.end ?? at, input.value.length)));
      }
    }
  }

  function draw() {
    drawPage();
    restore();
    showStatus();
    shown = signature();
  }

  // ---- what the rest of the interface calls -----------------------------------------------

  function enter() {
    checkOwner();
    epoch++;
    refresh(true);
  }

  function leave() {
    leaveRoom();
    clear();
  }

  function changeLanguage() {
    leaveRoom();
    clear();
    if (view !== 'community') return;
    render();
    refresh(true);
  }

  function pairingChanged() {
    const moved = checkOwner();
    if (view !== 'community') return;
    const now = active();
    if (!moved && now === wasActive) return;
    if (!now) {
      leaveRoom();
      clear();
    }
    render();
    if (now) refresh(true);
  }

  function openPodcast(podcast) {
    if (!podcast || !podcast.feed) return;
    const want = { feed: String(podcast.feed), title: String(podcast.title ?? '') };
    if (view !== 'community') {
      nav('community');
      wantPodcast = want;
      refresh(true);
      return;
    }
    go(() => {
      tab = 'channels';
      wantPodcast = want;
    });
  }

  // A chat key of the notice record: "r" and a room, or "p" and a peer.
  function openChat(key) {
    if (typeof key !== 'string' || key.length < 2) return;
    if (view !== 'community') {
      nav('community');
      wantChat = key;
      refresh(true);
      return;
    }
    if (!directory) {
      wantChat = key;
      refresh(true);
      return;
    }
    go(() => openChatNow(key));
  }

  // ---- the notice poll ------------------------------------------------------------------------

  async function noticePoll() {
    if (pairing.status !== 'paired' || typeof LocalExtras === 'undefined' || !LocalExtras.ready()) return;
    const viewActive = active();
    if (!ChatNotices.record().enabled && !viewActive) return;
    const who = ownerNow();
    const onScreen = viewActive && visible();
    const rooms = ChatNotices.roomList();
    if (rooms.length) {
      try {
        const reply = await call('room_updates', { rooms });
        if (ownerNow() === who) await ChatNotices.acceptRooms(reply && reply.rooms, onScreen && active() ? roomId : null);
      } catch {}
    }
    if (!onScreen) {
      try {
        const reply = await call('private_device_inbox', {});
        if (ownerNow() !== who) return;
        const mine = String(pairing.identity);
        const arrivals = list(reply && reply.messages)
          .filter((m) => String(m.recipient_id) === mine && String(m.sender_id) !== mine)
          .map((m) => ({ peer: m.sender_id, id: m.id, username: m.username, muted: m.muted === true }));
        await ChatNotices.acceptPrivate(arrivals, null);
      } catch {}
    }
    if (active()) redraw(false);
  }

  setInterval(() => {
    if (active() && visible()) refresh(false).catch(() => {});
  }, 7000);
  setInterval(() => { noticePoll().catch(() => {}); }, 20000);

  return {
    render: draw, prepare, enter, leave, language: changeLanguage, pairingChanged, openPodcast, openChat,
    noticePoll, refresh, report: reportDialog, guard, errorText, activeLanguage: language,
  };
})();
