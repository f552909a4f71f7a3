// Private conversations, sealed device to device. Every device of an account
// has its own P-256 pair; a message is sealed once under a fresh key, and that
// key is sealed for each target device under a key agreed by ECDH and HKDF.
// The history lives only in the private vault of this computer; the server
// stores and forwards, it never sees a key or a text.
'use strict';

const PrivateMessages = (() => {
  const SALT = new TextEncoder().encode('lqm-harbor-tide-k7');
  const LABEL = 'brivane-private-v2';
  const BODY_LIMIT = 1500;
  const RESEND_MS = 72 * 3600 * 1000;
  const BLOCK = 100;
  const PAGE = 150;
  const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
  const subtle = crypto.subtle;

  let ctx = null; // { scope, identity, device, priv, pub, gen }
  let generation = 0;
  let chain = Promise.resolve();
  let histories = new Map(); // peer -> records, as last read
  let loading = new Set();
  let shownCount = new Map(); // peer -> how many messages the pane shows
  let drafts = new Map();

  const fail = (code) => { throw new Error(code); };
  const isId = (v) => typeof v === 'number' && Number.isSafeInteger(v) && v > 0;
  const isDevice = (v) => v === 'mobile' || (typeof v === 'string' && UUID.test(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

  // ---- bytes -----------------------------------------------------------------------

  function toBase64(bytes) {
    const u = new Uint8Array(bytes);
    let s = '';
    for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode(...u.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function fromBase64(text) {
    if (typeof text !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4) fail('message_invalid');
    const s = atob(text);
    const u = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) u[i] = s.charCodeAt(i);
    return u;
  }

  const utf8 = (text) => new TextEncoder().encode(text);

  async function seal(key, plain, context) {
    const nonce = crypto.getRandomValues(new Uint8Array(12));
    const sealed = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: utf8(context) }, key, plain));
    const out = new Uint8Array(12 + sealed.length);
    out.set(nonce);
    out.set(sealed, 12);
    return toBase64(out);
  }

  async function open(key, text, context) {
    const bytes = fromBase64(text);
    if (bytes.length < 28) fail('message_invalid');
    try {
      return new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv: bytes.subarray(0, 12), additionalData: utf8(context) }, key, bytes.subarray(12)));
    } catch {
      fail('message_invalid');
    }
  }

  const messageContext = (id, sender, recipient, device) => [LABEL, id, sender, recipient, device].join('\n');
  const wrappingContext = (message, owner, device) => message + '\n' + owner + '\n' + device;

  // ---- the context and its calls -------------------------------------------------------

  function check(c) {
    if (!c || c.gen !== generation || pairing.status !== 'paired' || pairing.device_id !== c.device
      || Number(pairing.identity) !== c.identity) fail('session_expired');
  }

  async function vault(c, op, key, value) {
    const body = { op, scope: c.scope, key };
    if (value !== undefined) body.value = value;
    const reply = await api('private-vault', body);
    check(c);
    return reply;
  }

  const get = async (c, key) => (await vault(c, 'get', key)).value ?? null;
  const put = (c, key, value) => vault(c, 'put', key, value);
  const remove = (c, key) => vault(c, 'delete', key);
  const rows = async (c, prefix) => (await vault(c, 'list', prefix)).rows || [];

  async function service(c, action, data) {
    const reply = await api('community', { action, data });
    check(c);
    return isObject(reply) ? reply : {};
  }

  // One operation at a time in call order; the history of a scope is worked on
  // by one window at a time where the browser offers locks.
  function serial(fn) {
    const run = chain.then(fn);
    chain = run.catch(() => {});
    return run;
  }

  function locked(fn) {
    return serial(async () => {
      const c = ctx;
      check(c);
      if (navigator.locks && navigator.locks.request) return navigator.locks.request('brivane-private:' + c.scope, () => fn(c));
      return fn(c);
    });
  }

  // ---- keys ----------------------------------------------------------------------------

  const EC = { name: 'ECDH', namedCurve: 'P-256' };

  async function wrappingKey(c, owner, device, publicKey, context) {
    if (!isId(owner) || !isDevice(device) || typeof publicKey !== 'string' || !publicKey) fail('key_invalid');
    const pinName = 'pin-' + owner + '-' + device;
    const pin = await get(c, pinName);
    if (isObject(pin)) {
      if (pin.key !== publicKey) fail('key_changed');
    } else {
      await put(c, pinName, { key: publicKey });
    }
    let theirs;
    try {
      theirs = await subtle.importKey('spki', fromBase64(publicKey), EC, false, []);
    } catch {
      fail('key_invalid');
    }
    const shared = await subtle.deriveBits({ name: 'ECDH', public: theirs }, c.priv, 256);
    const base = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
    return subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: SALT, info: utf8(context) }, base,
      { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
  }

  function prepare(identity, device) {
    return serial(async () => {
      const id = Number(identity);
      if (!isId(id) || typeof device !== 'string' || !UUID.test(device)) fail('session_expired');
      const scope = id + ':' + device;
      if (ctx && ctx.scope === scope && ctx.gen === generation) {
        check(ctx);
        return;
      }
      generation++;
      ctx = null;
      histories = new Map();
      const c = { scope, identity: id, device, gen: generation };
      check(c);
      let pair = await get(c, 'ec');
      if (!isObject(pair) || typeof pair.public !== 'string' || typeof pair.private !== 'string') {
        const made = await subtle.generateKey(EC, true, ['deriveBits']);
        pair = {
          public: toBase64(await subtle.exportKey('spki', made.publicKey)),
          private: toBase64(await subtle.exportKey('pkcs8', made.privateKey)),
        };
        await put(c, 'ec', pair);
      }
      c.priv = await subtle.importKey('pkcs8', fromBase64(pair.private), EC, false, ['deriveBits']);
      c.pub = pair.public;
      const reply = await service(c, 'private_device_register', { key: c.pub });
      if (Number(reply.me) !== id || reply.device !== device) fail('session_expired');
      check(c);
      ctx = c;
    });
  }

  function detach() {
    generation++;
    ctx = null;
    histories = new Map();
    loading = new Set();
    shownCount = new Map();
    drafts = new Map();
  }

  // ---- sending ---------------------------------------------------------------------------

  const recordKey = (peer, id) => 'msg-' + peer + '-' + id;

  async function transmit(c, record) {
    const code = ChatSafety.reason(record.body);
    if (code) fail(code);
    if (Date.now() - Number(record.time) > RESEND_MS) fail('message_expired');
    const message = messageContext(record.id, c.identity, record.peer, c.device);
    for (let attempt = 0; ; attempt++) {
      const reply = await service(c, 'private_device_targets', { peer: record.peer });
      const targets = Array.isArray(reply.targets) ? reply.targets : [];
      if (!targets.length || !targets.every(isObject)) fail('key_invalid');
      for (const t of targets) {
        if (t.owner !== record.peer && t.owner !== c.identity) fail('key_invalid');
        if (t.owner === c.identity && t.device === c.device) fail('key_invalid');
      }
      if (!targets.some((t) => t.owner === record.peer)) fail('key_invalid');
      const raw = crypto.getRandomValues(new Uint8Array(32));
      const key = await subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt']);
      const ciphertext = await seal(key, utf8(record.body), message);
      const wraps = [];
      for (const t of targets) {
        const context = wrappingContext(message, t.owner, t.device);
        const wk = await wrappingKey(c, t.owner, t.device, t.key, context);
        wraps.push({ owner: t.owner, device: t.device, key: t.key, wrapped: await seal(wk, raw, context) });
      }
      try {
        await service(c, 'private_device_send', {
          id: record.id, peer: record.peer, ciphertext, wraps, policy_version: ChatSafety.version,
        });
        return;
      } catch (err) {
        check(c);
        if (attempt === 0 && err && err.message === 'targets_changed') continue;
        throw err;
      }
    }
  }

  // Stored before anything leaves, so that a failed send stays to be re-sent.
  async function deliver(c, record) {
    try {
      await transmit(c, record);
    } catch (err) {
      if (err && err.message === 'session_expired') throw err;
      return { ok: false, id: record.id, error: (err && err.message) || 'message_invalid' };
    }
    record.status = Math.max(1, Number(record.status) || 0);
    await put(c, recordKey(record.peer, record.id), record);
    return { ok: true, id: record.id };
  }

  function send(peer, text) {
    return locked(async (c) => {
      const to = Number(peer);
      const body = String(text ?? '').trim();
      const length = [...body].length;
      if (!isId(to) || to === c.identity || length < 1 || length > BODY_LIMIT) fail('message_invalid');
      const code = ChatSafety.reason(body);
      if (code) fail(code);
      const record = { id: crypto.randomUUID(), peer: to, outgoing: true, body, time: Date.now(), status: 0 };
      await put(c, recordKey(to, record.id), record);
      return deliver(c, record);
    });
  }

  function retry(peer, id) {
    return locked(async (c) => {
      const to = Number(peer);
      if (!isId(to) || typeof id !== 'string' || !UUID.test(id)) fail('message_invalid');
      const record = await get(c, recordKey(to, id));
      if (!isObject(record) || record.outgoing !== true || Number(record.status) !== 0) fail('message_invalid');
      return deliver(c, record);
    });
  }

  // ---- receiving -------------------------------------------------------------------------

  async function openRow(c, row) {
    if (!isObject(row)) fail('message_invalid');
    const { sender_id: sender, recipient_id: recipient, source_device: source } = row;
    if (!isId(sender) || !isId(recipient) || sender === recipient) fail('message_invalid');
    if (sender !== c.identity && recipient !== c.identity) fail('message_invalid');
    if (typeof row.id !== 'string' || !UUID.test(row.id) || !isDevice(source)) fail('message_invalid');
    const message = messageContext(row.id, sender, recipient, source);
    const context = wrappingContext(message, c.identity, c.device);
    const wk = await wrappingKey(c, sender, source, row.source_key, context);
    const raw = await open(wk, row.wrapped_key, context);
    if (raw.length !== 32) fail('message_invalid');
    const key = await subtle.importKey('raw', raw, 'AES-GCM', false, ['decrypt']);
    const plain = await open(key, row.ciphertext, message);
    let body;
    try {
      body = new TextDecoder('utf-8', { fatal: true }).decode(plain);
    } catch {
      fail('message_invalid');
    }
    return { sender, recipient, body };
  }

  function poll() {
    return locked(async (c) => {
      const reply = await service(c, 'private_device_inbox', {});
      const inbox = Array.isArray(reply.messages) ? reply.messages : [];
      let errors = 0;
      let fresh = 0;
      const reports = [];
      for (const row of inbox) {
        let opened;
        try {
          opened = await openRow(c, row);
        } catch (err) {
          if (err && err.message === 'session_expired') throw err;
          errors++;
          continue;
        }
        const own = opened.sender === c.identity;
        const peer = own ? opened.recipient : opened.sender;
        const name = recordKey(peer, row.id);
        if (!isObject(await get(c, name))) {
          const at = Date.parse(String(row.created_at ?? ''));
          await put(c, name, {
            id: row.id, peer, outgoing: own, body: opened.body, time: Number.isFinite(at) ? at : Date.now(), status: own ? 1 : 0,
          });
          if (!own && row.muted !== true && !ChatSafety.reason(opened.body)) {
            fresh++;
            reports.push({ peer, username: row.username, id: row.id, muted: false });
          }
        }
        await put(c, 'pending-' + row.id, { id: row.id, peer });
      }
      const pending = (await rows(c, 'pending-')).filter((r) => isObject(r.value) && typeof r.value.id === 'string');
      for (let i = 0; i < pending.length; i += BLOCK) {
        const block = pending.slice(i, i + BLOCK);
        await service(c, 'private_device_ack', { ids: block.map((r) => r.value.id) });
        for (const r of block) {
          const name = recordKey(r.value.peer, r.value.id);
          const record = await get(c, name);
          if (isObject(record) && record.outgoing !== true && Number(record.status) < 2) {
            record.status = 2;
            await put(c, name, record);
          }
          await remove(c, r.key);
        }
      }
      return { errors, fresh, reports };
    });
  }

  // ---- history, read marks, clearing --------------------------------------------------------

  function order(a, b) {
    return Number(a.time) - Number(b.time) || (String(a.id) < String(b.id) ? -1 : String(a.id) > String(b.id) ? 1 : 0);
  }

  function history(peer) {
    return locked(async (c) => {
      const to = Number(peer);
      if (!isId(to)) fail('user_not_found');
      const records = (await rows(c, 'msg-' + to + '-')).map((r) => r.value).filter(isObject).sort(order);
      const now = Date.now();
      const asking = records.filter((r) => r.outgoing === true && Number(r.status) < 3 && now - Number(r.time) < RESEND_MS);
      try {
        for (let i = 0; i < asking.length; i += BLOCK) {
          const block = asking.slice(i, i + BLOCK);
          const reply = await service(c, 'private_device_receipts', { ids: block.map((r) => r.id) });
          const byId = new Map(block.map((r) => [r.id, r]));
          for (const receipt of Array.isArray(reply.receipts) ? reply.receipts : []) {
            const record = isObject(receipt) && byId.get(receipt.id);
            const status = isObject(receipt) ? Number(receipt.status) : 0;
            if (!record || ![1, 2, 3].includes(status) || status <= Number(record.status)) continue;
            record.status = status;
            await put(c, recordKey(to, record.id), record);
          }
        }
      } catch (err) {
        if (err && err.message === 'session_expired') throw err;
      }
      histories.set(to, records);
      return records;
    });
  }

  function markRead(peer, ids, onScreen) {
    return locked(async (c) => {
      const to = Number(peer);
      if (document.visibilityState !== 'visible' || !onScreen()) return 0;
      const wanted = [];
      for (const id of ids) {
        const record = await get(c, recordKey(to, id));
        if (isObject(record) && record.outgoing !== true && Number(record.status) === 2 && !ChatSafety.reason(String(record.body ?? ''))) wanted.push(record);
      }
      for (let i = 0; i < wanted.length; i += BLOCK) {
        const block = wanted.slice(i, i + BLOCK);
        await service(c, 'private_device_read', { ids: block.map((r) => r.id) });
        for (const record of block) {
          record.status = 3;
          await put(c, recordKey(to, record.id), record);
        }
      }
      const cached = histories.get(to);
      if (cached) for (const r of cached) if (wanted.some((w) => w.id === r.id)) r.status = 3;
      return wanted.length;
    });
  }

  function clear(peer) {
    return locked(async (c) => {
      const to = Number(peer);
      if (!isId(to)) fail('user_not_found');
      for (const r of await rows(c, 'msg-' + to + '-')) await remove(c, r.key);
      histories.set(to, []);
    });
  }

  // ---- the conversation pane -------------------------------------------------------------

  const STATUS = ['Por enviar', '✓ Enviada', '✓✓ Recebida', '✓✓ Lida'];

  function pad(n) {
    return String(n).padStart(2, '0');
  }

  function stamp(ms) {
    const d = new Date(Number(ms));
    if (Number.isNaN(d.getTime())) return '';
    return `${pad(d.getDate())}/${pad(d.getMonth() + 1)} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  }

  const ready = () => !!ctx && ctx.gen === generation && pairing.status === 'paired' && pairing.device_id === ctx.device;

  function say(err) {
    return typeof Community !== 'undefined' && Community.errorText ? Community.errorText(err) : (err && err.message) || '';
  }

  function load(peer) {
    if (loading.has(peer)) return;
    loading.add(peer);
    history(peer).catch(() => {}).finally(() => {
      loading.delete(peer);
      if (view === 'community') render();
    });
  }

  function setDraft(peer, text) {
    const cut = Array.from(text).slice(0, BODY_LIMIT).join('');
    drafts.set(peer, cut);
    const box = document.querySelector(`.conversation-pane[data-peer="${peer}"] .composer textarea`);
    if (box) {
      box.value = cut;
      box.focus();
      box.setSelectionRange(cut.length, cut.length);
    }
  }

  function messageRow(record, contact, peer) {
    const own = record.outgoing === true;
    const row = el('article', ['chat-message', 'private-message', own && 'own']);
    row.dataset.message = String(record.id);
    row.dataset.status = String(record.status);
    const author = own ? '@' + String(pairing.username ?? '') : '@' + String(contact.username ?? '');
    const head = el('div', 'message-head');
    head.append(el('span', 'author', author), el('time', 'message-time', stamp(record.time)));
    if (own) head.append(el('span', ['message-status', 'status-' + Number(record.status)], tr(STATUS[Number(record.status)] || STATUS[0])));
    const body = String(record.body ?? '');
    const isHidden = !!ChatSafety.reason(body);
    row.append(head, el('p', ['message-body', isHidden && 'hidden-body'], isHidden ? tr('Mensagem oculta pelas regras da comunidade.') : body));
    const actions = el('div', 'message-actions');
    if (!isHidden) {
      actions.append(button(tr('Responder'), 'link reply', () => {
        const said = Array.from(body.replace(/\s+/g, ' ').trim()).slice(0, 180).join('');
        setDraft(peer, '↪ ' + author + ': ' + said + '\n' + (drafts.get(peer) || ''));
      }));
    }
    if (own && Number(record.status) === 0) {
      actions.append(button(tr('Reenviar'), 'soft small resend', async (event) => {
        event.currentTarget.disabled = true;
        try {
          await Community.guard(body);
          const result = await retry(peer, record.id);
          if (!result.ok) toast(tr('Envio por confirmar: ') + say(new Error(result.error)));
          await history(peer);
        } catch (err) {
          toast(say(err));
        }
        render();
      }));
    }
    if (!own) {
      actions.append(button(tr('Denunciar mensagem'), 'outline small report-private',
        () => Community.report('private', { peer, excerpt: body, username: contact.username })));
    }
    row.append(actions);
    return row;
  }

  function composer(peer) {
    const form = el('form', 'composer');
    const box = charLimit(el('textarea'), BODY_LIMIT);
    box.rows = 3;
    box.placeholder = tr('Mensagem de texto, sem links');
    box.setAttribute('aria-label', tr('Mensagem'));
    box.value = drafts.get(peer) || '';
    box.addEventListener('input', () => { drafts.set(peer, box.value); });
    const send = button(tr('Enviar'), 'primary', null);
    send.type = 'submit';
    const row = el('div', 'composer-actions');
    row.append(send);
    form.append(box, row);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const text = box.value.trim();
      if (!text || send.disabled) return;
      send.disabled = true;
      try {
        await Community.guard(text);
        const result = await PrivateMessages.send(peer, text);
        drafts.set(peer, '');
        const now = document.querySelector(`.conversation-pane[data-peer="${peer}"] .composer textarea`);
        if (now) now.value = '';
        if (!result.ok) toast(tr('Envio por confirmar: ') + say(new Error(result.error)));
        await history(peer);
        render();
      } catch (err) {
        toast(say(err));
      } finally {
        send.disabled = false;
      }
    });
    return form;
  }

  // Fills a conversation's log; gives the composer to place under it.
  function pane(log, contact, actions) {
    const peer = Number(contact.id);
    if (actions) {
      actions.append(button(tr('Apagar histórico local'), 'outline small clear-history', async () => {
        if (!(await confirmAction(tr('Apagar apenas as mensagens guardadas neste dispositivo?'), tr('Apagar histórico local')))) return;
        try {
          await clear(peer);
        } catch (err) {
          toast(say(err));
        }
        render();
      }));
    }
    if (!ready()) {
      log.append(el('p', 'muted-note preparing', tr('A preparar a chave privada deste dispositivo…')));
      return null;
    }
    const records = histories.get(peer);
    if (!records) {
      load(peer);
      log.append(el('p', 'muted-note loading', tr('A carregar…')));
      return composer(peer);
    }
    if (!records.length) log.append(el('p', 'muted-note', tr('Ainda não há mensagens neste dispositivo.')));
    const count = shownCount.get(peer) || PAGE;
    const shown = records.slice(-count);
    if (records.length > shown.length) {
      log.append(button(tr('Mensagens anteriores'), 'link earlier', () => {
        shownCount.set(peer, count + PAGE);
        render();
      }));
    }
    for (const r of shown) log.append(messageRow(r, contact, peer));
    requestAnimationFrame(() => { log.scrollTop = log.scrollHeight; });
    const unread = shown.filter((r) => r.outgoing !== true && Number(r.status) === 2).map((r) => r.id);
    if (unread.length && document.visibilityState === 'visible') {
      const onScreen = () => !!document.querySelector(`.conversation-pane[data-peer="${peer}"]`);
      markRead(peer, unread, onScreen).catch(() => {});
    }
    return composer(peer);
  }

  return { prepare, poll, send, retry, history, markRead, clear, detach, pane, ready };
})();
