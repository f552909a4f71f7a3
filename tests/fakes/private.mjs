// The private relay of the fake community, and a simulated phone per account
// that talks to it the way any other device would.
//
//   const relay = attachPrivate(world.pairing)   // after attachCommunity; relay.reset() between tests
//   relay.failSend('targets_changed', times)    // the next sends answer that code (scripted)
//   relay.targets((list, who) => list)           // change what private_device_targets answers
//   relay.devices(identity)                      // { device: key } as registered
//   relay.inbox(identity, device)                // rows waiting for a device
//   relay.message(id)                            // { sender, peer, targets, delivered, read, createdAt }
//   relay.advance(ms)                            // the relay's clock runs ahead (the 72-hour window)
//   const phone = relay.phone(identity, username) // registers device "mobile" with a fresh pair
//   await phone.send(peer, text, { mode, id })   // mode: 'ok', 'self' (sender = recipient), 'bad-id',
//                                                //   'short-key' (the key wrapped is 31 bytes)
//   await phone.receive()                        // opens and acknowledges its inbox: [{ id, sender, recipient, body }]
//   phone.read(ids), phone.rekey()               // marks read; a new pair registered (a changed device key)
//
// The service checks that a send's wraps name exactly the devices that
// private_device_targets would answer, with the keys registered, else
// "targets_changed". Receipts: 1 sent, 2 once any device of the peer
// acknowledged, 3 once the peer read it. Rows and receipts last 72 hours.
import { webcrypto, randomUUID } from 'node:crypto';
import { ServiceError } from './pairing.mjs';

const subtle = webcrypto.subtle;
const HOUR = 3600 * 1000;
const WINDOW = 72 * HOUR;
const SALT = Buffer.from('lqm-harbor-tide-k7', 'ascii');
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

class RelayError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

export function attachPrivate(service) {
  let devices; // identity -> Map(device -> key)
  let inboxes; // "identity:device" -> [row]
  let messages; // id -> record
  let sendFailures;
  let targetHook;
  let offset;
  const now = () => service.now() + offset;
  const names = new Map();

  function reset() {
    devices = new Map();
    inboxes = new Map();
    messages = new Map();
    sendFailures = [];
    targetHook = null;
    offset = 0;
  }
  reset();

  const fail = (code) => { throw new RelayError(code); };
  const deviceMap = (identity) => devices.get(identity) ?? devices.set(identity, new Map()).get(identity);

  function targetsFor(identity, device, peer) {
    const list = [];
    for (const [d, key] of deviceMap(peer)) list.push({ owner: peer, device: d, key });
    for (const [d, key] of deviceMap(identity)) if (d !== device) list.push({ owner: identity, device: d, key });
    return targetHook ? targetHook(list, { identity, device, peer }) : list;
  }

  function live(rows) {
    return rows.filter((r) => now() - Date.parse(r.created_at) <= WINDOW);
  }

  function act(identity, device, username, action, d) {
    if (username) names.set(identity, username);
    switch (action) {
      case 'private_device_register':
        if (typeof d.key !== 'string' || !d.key) fail('request_invalid');
        deviceMap(identity).set(device, d.key);
        return { me: identity, device };
      case 'private_device_targets':
        if (!Number.isSafeInteger(d.peer) || d.peer <= 0) fail('user_not_found');
        return { targets: targetsFor(identity, device, d.peer) };
      case 'private_device_send': {
        if (sendFailures.length) {
          const code = sendFailures[0];
          if (--code.times <= 0) sendFailures.shift();
          fail(code.code);
        }
        if (!Array.isArray(d.wraps) || typeof d.id !== 'string' || typeof d.ciphertext !== 'string') fail('request_invalid');
        if (d.policy_version !== 2) fail('rules_update_required');
        const want = targetsFor(identity, device, d.peer).map((t) => `${t.owner}/${t.device}/${t.key}`).sort();
        const got = d.wraps.map((w) => `${w.owner}/${w.device}/${w.key}`).sort();
        if (JSON.stringify(want) !== JSON.stringify(got)) fail('targets_changed');
        if (messages.has(d.id)) fail('request_invalid');
        const createdAt = new Date(now()).toISOString();
        messages.set(d.id, { sender: identity, peer: d.peer, device, targets: d.wraps.map((w) => `${w.owner}:${w.device}`), delivered: false, read: false, createdAt });
        for (const w of d.wraps) {
          const box = `${w.owner}:${w.device}`;
          if (!inboxes.has(box)) inboxes.set(box, []);
          inboxes.get(box).push({
            id: d.id, sender_id: identity, recipient_id: d.peer, source_device: device, source_key: deviceMap(identity).get(device) ?? '',
            wrapped_key: w.wrapped, ciphertext: d.ciphertext, created_at: createdAt, username: names.get(identity) ?? '', muted: false,
          });
        }
        return {};
      }
      case 'private_device_inbox':
        return { messages: live(inboxes.get(`${identity}:${device}`) ?? []) };
      case 'private_device_ack': {
        if (!Array.isArray(d.ids) || d.ids.length > 100) fail('request_invalid');
        const box = `${identity}:${device}`;
        inboxes.set(box, (inboxes.get(box) ?? []).filter((r) => !d.ids.includes(r.id)));
        for (const id of d.ids) {
          const m = messages.get(id);
          if (m && m.peer === identity) m.delivered = true;
        }
        return {};
      }
      case 'private_device_receipts': {
        if (!Array.isArray(d.ids) || d.ids.length > 100) fail('request_invalid');
        const receipts = [];
        for (const id of d.ids) {
          const m = messages.get(id);
          if (!m || m.sender !== identity || now() - Date.parse(m.createdAt) > WINDOW) continue;
          receipts.push({ id, status: m.read ? 3 : m.delivered ? 2 : 1 });
        }
        return { receipts };
      }
      case 'private_device_read': {
        if (!Array.isArray(d.ids) || d.ids.length > 100) fail('request_invalid');
        for (const id of d.ids) {
          const m = messages.get(id);
          if (m && m.peer === identity) m.read = true;
        }
        return {};
      }
      default:
        return undefined;
    }
  }

  // Every desktop's private action lands here; the rest goes on to the community.
  const inner = service.desktopActions.community;
  service.desktopActions.community = (ctx) => {
    const { data, session, account } = ctx;
    const action = data?.action;
    if (typeof action === 'string' && action.startsWith('private_device_')) {
      const d = isObject(data.data) ? data.data : {};
      try {
        const reply = act(session.identity, session.deviceId, account?.username, action, d);
        if (reply !== undefined) return { community: reply };
      } catch (err) {
        if (err instanceof RelayError) throw new ServiceError(err.code, 400);
        throw err;
      }
    }
    return inner(ctx);
  };

  // ---- the phone: its own reading of the format --------------------------------------

  function phone(identity, username) {
    const device = 'mobile';
    const me = { identity, username };
    let pair;
    let publicB64;
    const pins = new Map();

    async function rekey() {
      pair = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
      publicB64 = Buffer.from(await subtle.exportKey('spki', pair.publicKey)).toString('base64');
      act(identity, device, username, 'private_device_register', { key: publicB64 });
    }

    async function keyFor(theirB64, info) {
      const theirs = await subtle.importKey('spki', Buffer.from(theirB64, 'base64'), { name: 'ECDH', namedCurve: 'P-256' }, false, []);
      const bits = await subtle.deriveBits({ name: 'ECDH', public: theirs }, pair.privateKey, 256);
      const hk = await subtle.importKey('raw', bits, 'HKDF', false, ['deriveKey']);
      return subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: SALT, info: Buffer.from(info, 'utf8') }, hk,
        { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    }

    async function sealWith(key, bytes, aad) {
      const iv = webcrypto.getRandomValues(new Uint8Array(12));
      const out = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: Buffer.from(aad, 'utf8') }, key, bytes);
      return Buffer.concat([iv, Buffer.from(out)]).toString('base64');
    }

    async function openWith(key, b64, aad) {
      const all = Buffer.from(b64, 'base64');
      if (all.length < 28) throw new Error('short');
      return Buffer.from(await subtle.decrypt({ name: 'AES-GCM', iv: all.subarray(0, 12), additionalData: Buffer.from(aad, 'utf8') }, key, all.subarray(12)));
    }

    const header = (id, from, to, dev) => `brivane-private-v2\n${id}\n${from}\n${to}\n${dev}`;

    async function send(peer, text, { mode = 'ok', id = randomUUID() } = {}) {
      const targets = act(identity, device, username, 'private_device_targets', { peer }).targets;
      const recipient = mode === 'self' ? identity : peer;
      const rowId = mode === 'bad-id' ? 'not-a-uuid-' + id.slice(0, 8) : id;
      const msg = header(rowId, identity, recipient, device);
      const raw = webcrypto.getRandomValues(new Uint8Array(32));
      const mk = await subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt']);
      const ciphertext = await sealWith(mk, Buffer.from(text, 'utf8'), msg);
      const wraps = [];
      for (const t of targets) {
        const info = `${msg}\n${t.owner}\n${t.device}`;
        const wrapped = await sealWith(await keyFor(t.key, info), mode === 'short-key' ? raw.subarray(0, 31) : raw, info);
        wraps.push({ owner: t.owner, device: t.device, key: t.key, wrapped });
      }
      act(identity, device, username, 'private_device_send', { id: rowId, peer, ciphertext, wraps, policy_version: 2 });
      if (recipient !== peer || rowId !== id) {
        // The row as such a phone would have made it: kept for the devices it was sent to.
        for (const rows of inboxes.values()) for (const r of rows) if (r.id === rowId) r.recipient_id = recipient;
      }
      return rowId;
    }

    async function receive() {
      const rows = act(identity, device, username, 'private_device_inbox', {}).messages;
      const opened = [];
      const ok = [];
      for (const r of rows) {
        try {
          const pinned = pins.get(`${r.sender_id}/${r.source_device}`);
          if (pinned && pinned !== r.source_key) throw new Error('key changed');
          pins.set(`${r.sender_id}/${r.source_device}`, r.source_key);
          const msg = header(r.id, r.sender_id, r.recipient_id, r.source_device);
          const info = `${msg}\n${identity}\n${device}`;
          const raw = await openWith(await keyFor(r.source_key, info), r.wrapped_key, info);
          if (raw.length !== 32) throw new Error('bad key');
          const mk = await subtle.importKey('raw', raw, 'AES-GCM', false, ['decrypt']);
          const body = new TextDecoder('utf-8', { fatal: true }).decode(await openWith(mk, r.ciphertext, msg));
          opened.push({ id: r.id, sender: r.sender_id, recipient: r.recipient_id, body });
          ok.push(r.id);
        } catch {
          // left in the inbox, as a careful phone would
        }
      }
      for (let i = 0; i < ok.length; i += 100) act(identity, device, username, 'private_device_ack', { ids: ok.slice(i, i + 100) });
      return opened;
    }

    return {
      ...me,
      device,
      ready: rekey(),
      rekey,
      send,
      receive,
      read: (ids) => act(identity, device, username, 'private_device_read', { ids }),
      get key() { return publicB64; },
    };
  }

  return {
    reset,
    failSend(code, times = 1) { sendFailures.push({ code, times }); },
    targets(hook) { targetHook = hook; },
    devices: (identity) => Object.fromEntries(deviceMap(identity)),
    inbox: (identity, device) => [...(inboxes.get(`${identity}:${device}`) ?? [])],
    message: (id) => (messages.has(id) ? { ...messages.get(id) } : undefined),
    advance(ms) { offset += ms; },
    phone,
  };
}
