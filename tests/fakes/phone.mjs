// The user's phone as the desktop meets it through the pairing service: it
// holds the account's library key, reads the desktop's public key from a
// pending pairing, and answers with its own key and the library key sealed
// for that desktop alone. It can also answer the ways a broken or hostile
// phone would (see `approvalModes`).
//
// The sealing helpers below are the phone's side of every sealed value, so the
// sync and recovery fakes seal and open rows with them.
//
// Catalogue, download and preference rows: phone.catalog(event) (with the
// shorthands subscribe, favourite, order, excludePodcast, excludeEpisode),
// phone.publishDownload({ podcast, episode }) and phone.setPreference(name,
// value) store rows as the phone would, or as a broken one would (`rowModes`);
// readCatalog, readDownloads and readPreference open what the account holds.
//
// Listening rows: phone.listen(event, { mode }) stores the row of an episode
// as the phone would (a ListenEvent: podcast, episode, position, duration,
// completed, and reset / dismissed when true), or as a broken one would
// (`listenModes`); phone.readListen(url) opens what the account holds for an
// episode, whoever wrote it.
//
// The library copy: phone.publishLibrary(snapshot, { mode }) seals a whole
// library (the JSON document with schema, subscriptions, entries, order,
// downloadOrder, orders, last, speed) as the account's copy, or as a broken
// phone would (`libraryModes`); phone.readLibrary() opens the account's copy.
//
// Key recovery, as a phone that lost the library key: phone.stageRecovery(qr)
// reads the desktop's QR text ("RAZAZAV-I1:" + secret), computes the id and
// the proof over its fingerprint and device reference, and stages the request
// (or a wrong proof, `proofModes`); phone.openHandover(secret) opens what the
// desktop handed over.
import {
  createCipheriv, createDecipheriv, createHash, createHmac, createPublicKey,
  diffieHellman, generateKeyPairSync, hkdfSync, randomBytes, randomUUID,
} from 'node:crypto';

// Fixed by the pairing protocol: both devices derive the carrier key with it.
export const carrierSalt = 'qzt-hollow-fern-rk42';

export const pairLabel = (code) => `brivane-pair-v1:${code}`;
export const libraryLabel = (identity) => `brivane-library-v1:${identity}`;
export const recoveryLabel = (id) => `brivane-recovery-v1:${id}`;
export const recoveryQrPrefix = 'RAZAZAV-I1:';
// kind: progress, catalog, download or preferences; owner: a row key or, for
// preferences, the setting's name.
export const rowLabel = (kind, identity, owner) => `brivane-${kind}-v1:${identity}:${owner}`;

// Standard padded base64 only: a decoder that also took URL-safe or unpadded
// text would hide a desktop that sends the wrong form.
export function strictBase64(text) {
  if (typeof text !== 'string') return null;
  const bytes = Buffer.from(text, 'base64');
  return bytes.toString('base64') === text ? bytes : null;
}

export function seal(key, plaintext, label) {
  if (!Buffer.isBuffer(key) || key.length !== 32) throw new Error('the sealing key must be 32 bytes');
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, nonce, { authTagLength: 16 });
  cipher.setAAD(Buffer.from(label, 'utf8'));
  const body = Buffer.concat([cipher.update(Buffer.from(plaintext)), cipher.final()]);
  return Buffer.concat([nonce, body, cipher.getAuthTag()]).toString('base64');
}

// Throws "dados cifrados inválidos" for text that cannot hold a sealed value,
// and the cipher's own error when it does not open under this key and label.
export function unseal(key, text, label) {
  const bytes = strictBase64(text);
  if (!bytes || bytes.length < 28) throw new Error('dados cifrados inválidos');
  const decipher = createDecipheriv('aes-256-gcm', key, bytes.subarray(0, 12), { authTagLength: 16 });
  decipher.setAAD(Buffer.from(label, 'utf8'));
  decipher.setAuthTag(bytes.subarray(bytes.length - 16));
  return Buffer.concat([decipher.update(bytes.subarray(12, bytes.length - 16)), decipher.final()]);
}

export const sealJSON = (key, value, label) => seal(key, JSON.stringify(value), label);
export const unsealJSON = (key, text, label) => JSON.parse(unseal(key, text, label).toString('utf8'));

// The key that carries the library key from the phone to one desktop.
export function wrapKey(shared, info) {
  return Buffer.from(hkdfSync('sha256', shared, carrierSalt, Buffer.from(info, 'utf8'), 32));
}

// Row keys: 64 lower-case hexadecimal digits that the service cannot link to
// the episode or item they stand for.
export const rowKey = (libraryKey, prefix, item) => createHmac('sha256', libraryKey).update(prefix + item, 'utf8').digest('hex');
export const listenRowKey = (libraryKey, url) => rowKey(libraryKey, 'brivane-progress-id-v1:', url);
export const catalogRowKey = (libraryKey, kind, id) => rowKey(libraryKey, 'brivane-catalog-id-v1:', `${kind}:${id}`);
export const downloadRowKey = (libraryKey, url) => rowKey(libraryKey, 'brivane-download-id-v1:', url);

// The first 3 bytes of SHA-256 over the DER, as the desktop shows them.
export const fingerprintOf = (der) => createHash('sha256').update(der).digest().subarray(0, 3).toString('hex').toUpperCase();

// SubjectPublicKeyInfo with id-ecPublicKey and prime256v1, then the
// uncompressed point: the one form that every phone platform imports.
export const p256Header = Buffer.from('3059301306072a8648ce3d020106082a8648ce3d030107034200', 'hex');

// The desktop's key from a pairing record; throws with the reason it would
// not import on a phone.
export function readDesktopKey(text) {
  const der = strictBase64(text);
  if (!der) throw new Error('the public key is not standard padded base64');
  let key;
  try {
    key = createPublicKey({ key: der, format: 'der', type: 'spki' });
  } catch (e) {
    throw new Error(`the public key is not a DER SubjectPublicKeyInfo: ${e.message}`);
  }
  if (key.asymmetricKeyType !== 'ec' || key.asymmetricKeyDetails?.namedCurve !== 'prime256v1') {
    throw new Error(`the public key is not on P-256 (${key.asymmetricKeyType} ${key.asymmetricKeyDetails?.namedCurve ?? ''})`);
  }
  if (der.length !== 91 || !der.subarray(0, p256Header.length).equals(p256Header) || der[26] !== 0x04) {
    throw new Error('the public key is not a named-curve P-256 key with an uncompressed point');
  }
  return { key, der, fingerprint: fingerprintOf(der) };
}

const spki = (publicKey) => publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
const ownPair = () => generateKeyPairSync('ec', { namedCurve: 'P-256' });
const carrier = (privateKey, desktopKey, code) => wrapKey(diffieHellman({ privateKey, publicKey: desktopKey }), code);

// How the phone answers, by name. Each gives { mobile_key, wrapped_key }.
export const approvalModes = {
  ok(desktopKey, code, libraryKey) {
    const own = ownPair();
    return { mobile_key: spki(own.publicKey), wrapped_key: seal(carrier(own.privateKey, desktopKey, code), libraryKey, pairLabel(code)) };
  },
  // The key it sends is not the one it sealed with.
  wrongKey(desktopKey, code, libraryKey) {
    const sent = ownPair();
    const used = ownPair();
    return { mobile_key: spki(sent.publicKey), wrapped_key: seal(carrier(used.privateKey, desktopKey, code), libraryKey, pairLabel(code)) };
  },
  // Sealed for another pairing code.
  wrongLabel(desktopKey, code, libraryKey) {
    const own = ownPair();
    const other = randomBytes(10).toString('hex').toUpperCase();
    return { mobile_key: spki(own.publicKey), wrapped_key: seal(carrier(own.privateKey, desktopKey, code), libraryKey, pairLabel(other)) };
  },
  short: (desktopKey, code, libraryKey) => approvalModes.ok(desktopKey, code, libraryKey.subarray(0, 31)),
  long: (desktopKey, code, libraryKey) => approvalModes.ok(desktopKey, code, Buffer.concat([libraryKey, Buffer.from([0])])),
  x25519: (desktopKey, code, libraryKey) => foreignKey(generateKeyPairSync('x25519').publicKey, code, libraryKey),
  rsa: (desktopKey, code, libraryKey) => foreignKey(generateKeyPairSync('rsa', { modulusLength: 2048 }).publicKey, code, libraryKey),
  p384: (desktopKey, code, libraryKey) => foreignKey(generateKeyPairSync('ec', { namedCurve: 'P-384' }).publicKey, code, libraryKey),
};

function foreignKey(publicKey, code, libraryKey) {
  return { mobile_key: spki(publicKey), wrapped_key: seal(randomBytes(32), libraryKey, pairLabel(code)) };
}

// A listening event as the phone writes it: the members in their order, the
// two flags only when set.
export function listenEvent({ podcast, episode, position = 0, duration = 0, completed = false, reset = false, dismissed = false }) {
  const event = { podcast, episode, position, duration, completed };
  if (reset) event.reset = true;
  if (dismissed) event.dismissed = true;
  return event;
}

// How the phone stores a listening row, by name: each gives { key, ciphertext }.
export const listenModes = {
  ok(phone, event) {
    const key = listenRowKey(phone.libraryKey, event.episode.url);
    return { key, ciphertext: sealJSON(phone.libraryKey, event, rowLabel('progress', phone.identity, key)) };
  },
  // Sealed under the label of another account.
  foreign(phone, event) {
    const key = listenRowKey(phone.libraryKey, event.episode.url);
    return { key, ciphertext: sealJSON(phone.libraryKey, event, rowLabel('progress', phone.identity + 1, key)) };
  },
  // Filed under the key of another episode, and sealed for that key.
  mismatched(phone, event) {
    const key = listenRowKey(phone.libraryKey, `${event.episode.url}?other`);
    return { key, ciphertext: sealJSON(phone.libraryKey, event, rowLabel('progress', phone.identity, key)) };
  },
  // Opens, but to no event.
  malformed(phone, event) {
    const key = listenRowKey(phone.libraryKey, event.episode.url);
    return { key, ciphertext: seal(phone.libraryKey, '{"podcast":', rowLabel('progress', phone.identity, key)) };
  },
};

// How the phone publishes the library copy, by name: each gives the sealed text.
export const libraryModes = {
  ok: (phone, snapshot) => sealJSON(phone.libraryKey, snapshot, libraryLabel(phone.identity)),
  // Sealed for another account.
  foreign: (phone, snapshot) => sealJSON(phone.libraryKey, snapshot, libraryLabel(phone.identity + 1)),
  // Under a key the account never had.
  otherKey: (phone, snapshot) => sealJSON(randomBytes(32), snapshot, libraryLabel(phone.identity)),
  // Opens, but to text that is not JSON.
  notJSON: (phone) => seal(phone.libraryKey, 'not json', libraryLabel(phone.identity)),
};

// Recovery: the id is SHA-256 of the secret text, the proof HMAC-SHA256 keyed
// with it over id, fingerprint and device reference, one line each; the
// hand-over is sealed under SHA-256 of the wrap prefix and the secret.
export const recoveryId = (secret) => createHash('sha256').update(secret, 'utf8').digest('hex');
export const recoveryProof = (secret, id, fingerprint, deviceRef) =>
  createHmac('sha256', Buffer.from(secret, 'utf8')).update(`${id}\n${fingerprint}\n${deviceRef}`, 'utf8').digest('hex');
export const handoverKey = (secret) => createHash('sha256').update(`brivane-recovery-wrap-v1:${secret}`, 'utf8').digest();

// What the phone sends as its proof, by name.
export const proofModes = {
  ok: (proof) => proof,
  // One character changed.
  oneChar: (proof) => (proof[0] === '0' ? '1' : '0') + proof.slice(1),
  upper: (proof) => proof.toUpperCase(),
};

// A catalogue event as the phone writes it: kind, id, value, podcast, and the
// episode for the two episode kinds (without its description; an excluded
// episode also without its chapters). The id follows from the kind.
export const catalogKinds = ['subscription', 'favorite', 'order', 'excludePodcast', 'excludeEpisode'];
export function catalogEvent({ kind, id, value, podcast, episode }) {
  if (!catalogKinds.includes(kind)) throw new Error(`no catalogue kind ${kind}`);
  const perEpisode = kind === 'favorite' || kind === 'excludeEpisode';
  const event = { kind, id: id ?? (perEpisode ? episode.url : podcast.feed), value, podcast };
  if (perEpisode) {
    const { description, ...rest } = episode;
    event.episode = rest;
    if (kind === 'excludeEpisode') {
      delete event.episode.chapters;
      delete event.episode.chaptersUrl;
    }
  }
  return event;
}

// How the phone seals a row of the catalogue, download or preference kinds, by
// name. key(item) gives the row key of an item; each mode gives { key, ciphertext }.
export const rowModes = {
  ok: (phone, kind, key, plaintext) => ({ key, ciphertext: seal(phone.libraryKey, plaintext, rowLabel(kind, phone.identity, key)) }),
  // Sealed under the label of another account.
  foreign: (phone, kind, key, plaintext) => ({ key, ciphertext: seal(phone.libraryKey, plaintext, rowLabel(kind, phone.identity + 1, key)) }),
  // Filed under another item's key, and sealed for that key.
  mismatched(phone, kind, key, plaintext, otherKey) {
    return { key: otherKey, ciphertext: seal(phone.libraryKey, plaintext, rowLabel(kind, phone.identity, otherKey)) };
  },
  // Opens, but to no row content.
  malformed: (phone, kind, key) => ({ key, ciphertext: seal(phone.libraryKey, '{"kind":', rowLabel(kind, phone.identity, key)) }),
};

// The phone of one account. `service` is the fake pairing service.
export function createPhone(service, { identity = 4821, username = 'marta', libraryKey = randomBytes(32) } = {}) {
  const phone = {
    identity,
    username,
    libraryKey,
    // Approves a pending pairing (the newest when no code is given).
    //   mode         a name of approvalModes ("ok")
    //   fingerprint  what the desktop shows; approval fails when it differs
    //   identity, username, device_id   override what the poll will carry
    // Resolves to what the desktop should end up with.
    approve({ code, mode = 'ok', fingerprint, identity: id, username: name, device_id: deviceId } = {}) {
      const pairing = service.pendingPairing(code);
      const desktop = readDesktopKey(pairing.publicKey);
      if (fingerprint !== undefined && fingerprint !== desktop.fingerprint) {
        throw new Error(`fingerprint ${fingerprint} is not the desktop key's ${desktop.fingerprint}`);
      }
      const make = approvalModes[mode];
      if (!make) throw new Error(`no approval mode ${mode}`);
      const approval = {
        ...make(desktop.key, pairing.code, phone.libraryKey),
        identity: id ?? phone.identity,
        username: name ?? phone.username,
        device_id: deviceId ?? randomUUID(),
      };
      service.approve(pairing.code, approval);
      return { code: pairing.code, fingerprint: desktop.fingerprint, ...approval };
    },
    // Stores the listening row of event.episode.url for the account; gives
    // { key, revision }. mode: a name of listenModes ("ok").
    listen(event, { mode = 'ok' } = {}) {
      const make = listenModes[mode];
      if (!make) throw new Error(`no listening mode ${mode}`);
      const { key, ciphertext } = make(phone, listenEvent(event));
      return service.putRow(phone.identity, 'progress', key, ciphertext, 'phone');
    },
    // The account's listening row for an episode, opened: { revision, device,
    // event }, or null when there is none.
    readListen(url) {
      const key = listenRowKey(phone.libraryKey, url);
      const row = service.rows('progress', phone.identity).find((r) => r.key === key);
      if (!row) return null;
      return { revision: row.revision, device: row.device, event: unsealJSON(phone.libraryKey, row.ciphertext, rowLabel('progress', phone.identity, key)) };
    },
    // Seals snapshot (any JSON value) as the account's library copy, whatever
    // the revision; gives { revision, updated_at }. mode: a name of libraryModes.
    publishLibrary(snapshot, { mode = 'ok' } = {}) {
      const make = libraryModes[mode];
      if (!make) throw new Error(`no library mode ${mode}`);
      return service.putCopy(phone.identity, make(phone, snapshot), 'phone');
    },
    // The account's copy, opened: { revision, updated_at, device, snapshot },
    // or null when none was published.
    readLibrary() {
      const copy = service.copy(phone.identity);
      if (!copy.revision) return null;
      return { revision: copy.revision, updated_at: copy.updated_at, device: copy.device,
        snapshot: unsealJSON(phone.libraryKey, copy.ciphertext, libraryLabel(phone.identity)) };
    },
    // Reads the desktop's QR text and stages a recovery for it with a fresh
    // phone key's fingerprint. Gives what the desktop should see:
    // { secret, id, fingerprint, device_ref, proof }.
    stageRecovery(qr, { mode = 'ok', fingerprint, deviceRef = randomUUID() } = {}) {
      if (typeof qr !== 'string' || !qr.startsWith(recoveryQrPrefix)) throw new Error(`not a recovery code: ${qr}`);
      const secret = qr.slice(recoveryQrPrefix.length);
      const id = recoveryId(secret);
      const shown = fingerprint ?? createHash('sha256').update(Buffer.from(spki(ownPair().publicKey), 'base64'))
        .digest().subarray(0, 16).toString('hex').toUpperCase();
      const proof = proofModes[mode];
      if (!proof) throw new Error(`no proof mode ${mode}`);
      const staged = { fingerprint: shown, device_ref: deviceRef, proof: proof(recoveryProof(secret, id, shown, deviceRef)) };
      service.stageRecovery(id, phone.identity, staged);
      return { secret, id, ...staged };
    },
    // The library key the desktop handed over for this secret (throws when
    // there is none yet, or it does not open).
    openHandover(secret) {
      const id = recoveryId(secret);
      const rec = service.recovery(id);
      if (!rec || rec.state !== 'approved') throw new Error(`recovery ${id} is ${rec?.state ?? 'unknown'}`);
      return unseal(handoverKey(secret), rec.wrapped, recoveryLabel(id));
    },
    // Stores the catalogue row of an item (see catalogEvent) for the account,
    // whatever its base; gives { key, revision }. mode: a name of rowModes.
    catalog(event, { mode = 'ok' } = {}) {
      const e = catalogEvent(event);
      const key = catalogRowKey(phone.libraryKey, e.kind, e.id);
      const other = catalogRowKey(phone.libraryKey, e.kind, `${e.id}?other`);
      return phone.storeRow('catalog', key, JSON.stringify(e), mode, other);
    },
    subscribe: (podcast, on = true, options) => phone.catalog({ kind: 'subscription', value: on ? '1' : '0', podcast }, options),
    favourite: (podcast, episode, on = true, options) => phone.catalog({ kind: 'favorite', value: on ? '1' : '0', podcast, episode }, options),
    order: (podcast, value, options) => phone.catalog({ kind: 'order', value, podcast }, options),
    excludePodcast: (podcast, on = true, options) => phone.catalog({ kind: 'excludePodcast', value: on ? '1' : '0', podcast }, options),
    excludeEpisode: (podcast, episode, on = true, options) =>
      phone.catalog({ kind: 'excludeEpisode', value: on ? '1' : '0', podcast, episode }, options),
    // The account's row of an item, opened: { revision, device, event } or null.
    readCatalog(kind, id) {
      const key = catalogRowKey(phone.libraryKey, kind, id);
      return phone.readRow('catalog', key, (text) => JSON.parse(text));
    },
    // Publishes a downloaded episode for the account's other devices: a row
    // only ever added, the episode without its description.
    publishDownload({ podcast, episode }, { mode = 'ok' } = {}) {
      const { description, ...bare } = episode;
      const key = downloadRowKey(phone.libraryKey, episode.url);
      const other = downloadRowKey(phone.libraryKey, `${episode.url}?other`);
      return phone.storeRow('download', key, JSON.stringify({ podcast, episode: bare }), mode, other);
    },
    // Every download row of the account, opened, oldest first: [{ revision, device, event }].
    readDownloads() {
      return service.rows('download', phone.identity).map((row) => ({
        revision: row.revision, device: row.device, event: unsealJSON(phone.libraryKey, row.ciphertext, rowLabel('download', phone.identity, row.key)),
      }));
    },
    // Changes one synced setting: the row keyed by its plain name holds {value}.
    setPreference(name, value, { mode = 'ok' } = {}) {
      return phone.storeRow('preferences', name, JSON.stringify({ value }), mode, name === 'theme' ? 'speed' : 'theme');
    },
    readPreference(name) {
      return phone.readRow('preferences', name, (text) => JSON.parse(text).value);
    },
    storeRow(kind, key, plaintext, mode, otherKey) {
      const make = rowModes[mode];
      if (!make) throw new Error(`no row mode ${mode}`);
      const row = make(phone, kind, key, plaintext, otherKey);
      return service.putRow(phone.identity, kind, row.key, row.ciphertext, 'phone');
    },
    readRow(kind, key, read) {
      const row = service.rows(kind, phone.identity).find((r) => r.key === key);
      if (!row) return null;
      const opened = unseal(phone.libraryKey, row.ciphertext, rowLabel(kind, phone.identity, key)).toString('utf8');
      return { revision: row.revision, device: row.device, [kind === 'preferences' ? 'value' : 'event']: read(opened) };
    },
    // Back to the account it was made with; the library key stays.
    reset() {
      phone.identity = identity;
      phone.username = username;
    },
    // The user turns the pairing down on the phone.
    reject({ code } = {}) {
      const pairing = service.pendingPairing(code);
      service.reject(pairing.code);
      return { code: pairing.code };
    },
  };
  return phone;
}
