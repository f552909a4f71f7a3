// The fake pairing service on pairing.fake.test, with the user's phone behind
// it (phone.mjs). The world mounts it; a test points the program at it with
//   DIZUDOR_TEST_PAIRING_BASE=pairingBase and pairingHosts(world.port) added
//   to DIZUDOR_TEST_HOSTS.
//
// In process (world = await startWorld()):
//   world.pairing.configure({ expiresIn: 2 })         seconds a new pairing stays open
//   world.phone.approve({ fingerprint })              the phone approves the newest pending pairing
//   world.phone.approve({ mode: 'short' })            ... or answers as a broken phone would (approvalModes)
//   world.pairing.script({ op: 'desktop', action: 'status', error: 'session_expired' })
//   world.pairing.requests({ op: 'poll' })            what reached the service: method, path, headers,
//                                                     body (parsed), text, reply { status, body }
//   world.pairing.revoke({ reason: 'community_banned' })   the phone revokes or bans every desktop
//   world.pairing.configure({ pageSize: 3 })          rows per part of a progress_exchange reply (then `more`)
//   world.pairing.rows('progress')                    the stored rows of a kind for the phone's account
//   world.phone.listen({ episode, position, ... })    the phone stores a listening row (see phone.mjs)
//   world.phone.subscribe(podcast) / .favourite(...) / .catalog(event)   ... a catalogue row
//   world.phone.publishDownload({ podcast, episode }) ... a shared-download row
//   world.phone.setPreference('theme', 'dark')       ... a preference row
//   world.pairing.failPart({ part: 'catalog', error: 'catalog_unavailable', times })
//                                                     the next exchanges answer that part with `error` alone
// As a child (world.mjs), the same through the control API, all JSON:
//   POST /pairing/config  {expiresIn, autoApprove: {mode, ...} | null, pageSize}
//   POST /pairing/script  one entry or a list (see `script` below)
//   POST /pairing/approve {code, mode, fingerprint, identity, username, device_id}
//   POST /pairing/reject  {code}
//   POST /pairing/revoke  {device_id | token, reason}
//   POST /pairing/account {identity, username}        the user renames the account
//   POST /pairing/clock   {advanceMs}                 the service's clock runs ahead
//   GET  /pairing/log     ?op=&action=                recorded requests, oldest first
//   GET  /pairing/state   pairings, sessions and the phone (with its library key)
//   GET  /pairing/rows    ?kind=progress  the stored rows of the phone's account
//   POST /pairing/listen  {event, mode}  the phone stores a listening row (phone.listen)
//   GET  /pairing/listen  ?url=          the phone reads the row of an episode (phone.readListen)
//   POST /pairing/library {snapshot, mode}  the phone publishes the library copy (phone.publishLibrary)
//   GET  /pairing/library                the phone opens the account's copy (phone.readLibrary)
//   POST /pairing/recover {qr, mode, fingerprint, deviceRef}  the phone stages a recovery (phone.stageRecovery)
//   GET  /pairing/recover ?secret=       the phone opens the hand-over: {library_key} (phone.openHandover)
//   GET  /pairing/recoveries             every recovery request, as the service holds it
//   POST /pairing/catalog {event, mode}  the phone stores a catalogue row (phone.catalog)
//   GET  /pairing/catalog ?kind=&id=     the phone reads an item's row (phone.readCatalog)
//   POST /pairing/download {event, mode} the phone publishes a download row (phone.publishDownload)
//   GET  /pairing/downloads              the phone opens every download row (phone.readDownloads)
//   POST /pairing/preference {name, value, mode}  the phone changes a synced setting (phone.setPreference)
//   GET  /pairing/preference ?name=      the phone reads a setting's row (phone.readPreference)
//   POST /pairing/part-error {part, error, times}  (failPart)
//
// Sync rows: every account has a store per kind (progress, catalog, download,
// preferences) of key -> {key, revision, ciphertext, device}; revisions are
// the service's, one counter per account and kind. A change is stored when its
// `base` is the row's current revision (0 for a new row) and answered in
// `accepted`; otherwise the stored row comes back in `conflicts` (progress and
// catalog only). `rows` are those stored by other devices above the sent
// `after`, oldest revision first, at most pageSize, with `more` when others wait.
// Download rows are only ever added: a change for a row the account already
// holds is answered in `accepted` with the stored revision and stores nothing.
// Preferences (preferences_version 2) come back whole: every row the account
// holds, this desktop's own included, after the changes were stored. A part
// named by failPart answers { error } and stores nothing of its changes.
//
// The library copy: one per account, { revision, updated_at, ciphertext,
// device }, revision 0 before the first. desktop/get reads it; desktop/put
// stores a new one only when its `revision` is the current one, and answers
// "snapshot_conflict" (409) otherwise. The phone writes whatever the revision.
//
// Recovery requests by id: start (state "started"), the phone stages
// (fingerprint, device_ref, proof: state "staged"), desktop_status reports
// the state and, while staged, what the phone sent; approve needs the staged
// fingerprint and proof and keeps `wrapped` for the phone (state
// "approved"); cancel ends it (state "cancelled"). Only the account that
// started a request sees it.
//
// Later service calls plug into the tables `ops`, `desktopActions` and
// `recoveryActions`: a handler gets the call's context and returns (or resolves
// to) the reply object, or throws `new ServiceError(code, status)`.
import { createPhone, readDesktopKey, strictBase64 } from './phone.mjs';

export const pairingHost = 'pairing.fake.test';
export const pairingBase = `https://${pairingHost}`;
export const pairingAddress = '203.0.113.30';
export const pairingHosts = (port) => `${pairingHost}=${pairingAddress}@${port}`;
export const pairingPath = '/functions/v1/podcasts-pairing/';
export const recoveryPath = '/functions/v1/podcasts-recovery';

export class ServiceError extends Error {
  constructor(code, status = 400) {
    super(code);
    this.code = code;
    this.status = status;
  }
}
const fail = (code, status) => { throw new ServiceError(code, status); };
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Errors that mean the desktop's authorisation is gone.
export const revocations = ['session_expired', 'community_banned'];

const scriptKeys = new Set(['op', 'action', 'times', 'status', 'error', 'body', 'raw', 'contentType', 'redirect', 'merge', 'delayMs', 'drop']);

export function createPairingService({ expiresIn = 300 } = {}) {
  let pairings;   // code -> { code, token, publicKey, label, state, createdAt, expiresAt, approval }
  let sessions;   // bearer token -> { token, identity, deviceId, label, code, revoked, createdAt }
  let accounts;   // identity -> { identity, username }
  let log;
  let scripts;
  let config;
  let offset;
  let stores;     // identity -> { kind -> { revision, rows: Map(key -> row) } }
  let partErrors; // [{ part, error, times, left }] for progress_exchange
  let copies;     // identity -> { revision, updated_at, ciphertext, device }
  let recoveries; // id -> { id, identity, state, fingerprint, device_ref, proof, wrapped, ... }
  const timers = new Set();

  const now = () => Date.now() + offset;

  function clear() {
    pairings = new Map();
    sessions = new Map();
    accounts = new Map();
    log = [];
    scripts = [];
    config = { expiresIn, autoApprove: null, pageSize: 500 };
    offset = 0;
    stores = new Map();
    partErrors = [];
    copies = new Map();
    recoveries = new Map();
  }
  clear();

  function sessionOf(ctx) {
    const session = sessions.get(ctx.token);
    if (!session) fail('session_expired', 401);
    if (session.revoked) fail(session.revoked, 401);
    return session;
  }

  const ops = {
    start(ctx) {
      const { code, public_key: publicKey, label } = ctx.body;
      if (typeof code !== 'string' || !/^[0-9A-F]{20}$/.test(code)) fail('bad_request: code');
      if (!/^[A-Za-z0-9_-]{43}$/.test(ctx.token)) fail('bad_request: token');
      try {
        readDesktopKey(publicKey);
      } catch (e) {
        fail(`bad_request: public_key: ${e.message}`);
      }
      if (typeof label !== 'string') fail('bad_request: label');
      const known = pairings.get(code);
      if (known && known.token !== ctx.token) fail('code_in_use', 409);
      if (sessions.has(ctx.token)) fail('token_in_use', 409);
      const seconds = config.expiresIn;
      const at = now();
      pairings.set(code, {
        code, token: ctx.token, publicKey, label, state: 'pending', createdAt: at, expiresAt: at + seconds * 1000, approval: null,
      });
      if (config.autoApprove) service.phone.approve({ ...config.autoApprove, code });
      return { expires_in: seconds };
    },
    poll(ctx) {
      const { code } = ctx.body;
      if (typeof code !== 'string') fail('bad_request: code');
      const pairing = pairings.get(code);
      // A code the service does not hold has ended, as far as the desktop can tell.
      if (!pairing) fail('pair_expired', 404);
      if (pairing.token !== ctx.token) fail('unauthorized', 401);
      expire(pairing);
      if (pairing.state === 'expired') fail('pair_expired', 410);
      if (pairing.state === 'approved') return { status: 'approved', ...pairing.approval };
      return { status: pairing.state };
    },
    desktop(ctx) {
      const { action, data } = ctx.body;
      const session = sessionOf(ctx);
      if (typeof action !== 'string') fail('bad_request: action');
      if (!isObject(data)) fail('bad_request: data');
      const handler = Object.hasOwn(desktopActions, action) ? desktopActions[action] : null;
      if (!handler) fail('unknown_action');
      return handler({ ...ctx, action, data, session, account: accounts.get(session.identity) });
    },
    recovery(ctx) {
      const { action, id, data } = ctx.body;
      const session = sessionOf(ctx);
      if (typeof action !== 'string') fail('bad_request: action');
      const handler = Object.hasOwn(recoveryActions, action) ? recoveryActions[action] : null;
      if (!handler) fail('unknown_action');
      return handler({ ...ctx, action, id, data, session, account: accounts.get(session.identity) });
    },
  };

  const desktopActions = {
    status({ session, account }) {
      return { username: account.username, identity: account.identity, role: 'desktop' };
    },
    disconnect({ session }) {
      session.revoked = 'session_expired';
      session.disconnectedAt = now();
      return {};
    },
  };

  // ---- the library copy

  const copyOf = (identity) => copies.get(identity) ?? { revision: 0, updated_at: '', ciphertext: '', device: null };
  function putCopy(identity, ciphertext, device) {
    const copy = { revision: copyOf(identity).revision + 1, updated_at: new Date(now()).toISOString(), ciphertext, device };
    copies.set(identity, copy);
    return { revision: copy.revision, updated_at: copy.updated_at };
  }
  desktopActions.get = ({ session }) => {
    const { revision, updated_at, ciphertext } = copyOf(session.identity);
    return { revision, updated_at, ciphertext };
  };
  desktopActions.put = ({ data, session }) => {
    if (!isCount(data.revision)) fail('bad_request: revision');
    const sealed = strictBase64(data.ciphertext);
    if (!sealed || sealed.length < 28) fail('bad_request: ciphertext');
    if (data.revision !== copyOf(session.identity).revision) fail('snapshot_conflict', 409);
    return { revision: putCopy(session.identity, data.ciphertext, session.deviceId).revision };
  };

  // ---- key recovery

  const isId = (id) => typeof id === 'string' && /^[0-9a-f]{64}$/.test(id);
  function recoveryFor(id, session) {
    if (!isId(id)) fail('bad_request: id');
    const rec = recoveries.get(id);
    if (!rec || rec.identity !== session.identity) fail('recovery_not_found', 404);
    return rec;
  }
  const recoveryActions = {
    start({ id, session }) {
      if (!isId(id)) fail('bad_request: id');
      if (recoveries.has(id)) fail('recovery_in_use', 409);
      recoveries.set(id, { id, identity: session.identity, desktop: session.deviceId, state: 'started', createdAt: now() });
      return { status: 'started' };
    },
    desktop_status({ id, session }) {
      const rec = recoveryFor(id, session);
      if (rec.state !== 'staged') return { status: rec.state };
      return { status: 'staged', fingerprint: rec.fingerprint, device_ref: rec.device_ref, proof: rec.proof };
    },
    approve({ id, data, session }) {
      const rec = recoveryFor(id, session);
      if (!isObject(data)) fail('bad_request: data');
      if (rec.state !== 'staged') fail('recovery_not_staged', 409);
      if (data.fingerprint !== rec.fingerprint) fail('fingerprint_mismatch', 409);
      if (data.proof !== rec.proof) fail('proof_mismatch', 409);
      const sealed = strictBase64(data.wrapped);
      if (!sealed || sealed.length < 28) fail('bad_request: wrapped');
      rec.state = 'approved';
      rec.wrapped = data.wrapped;
      return { status: 'approved' };
    },
    cancel({ id, session }) {
      const rec = recoveryFor(id, session);
      rec.state = 'cancelled';
      return { status: 'cancelled' };
    },
  };
  // The phone's side: it knows the id only from the secret it read.
  function stageRecovery(id, identity, { fingerprint, device_ref: deviceRef, proof }) {
    const rec = recoveries.get(id);
    if (!rec || rec.identity !== identity) throw new Error(`no recovery ${id} for account ${identity}`);
    if (rec.state !== 'started') throw new Error(`recovery ${id} is ${rec.state}`);
    Object.assign(rec, { state: 'staged', fingerprint, device_ref: deviceRef, proof });
  }

  // ---- sync rows

  const rowKinds = ['progress', 'catalog', 'download', 'preferences'];
  function rowStore(identity, kind) {
    if (!rowKinds.includes(kind)) throw new Error(`no row kind ${kind}`);
    if (!stores.has(identity)) stores.set(identity, new Map(rowKinds.map((k) => [k, { revision: 0, rows: new Map() }])));
    return stores.get(identity).get(kind);
  }
  // Stores one row for a device, whatever its base: the phone's own writes.
  function putRow(identity, kind, key, ciphertext, device) {
    const store = rowStore(identity, kind);
    const row = { key, revision: ++store.revision, ciphertext, device };
    store.rows.set(key, row);
    return { key: row.key, revision: row.revision };
  }
  const isRowKey = (k) => typeof k === 'string' && /^[0-9a-f]{64}$/.test(k);
  const isCount = (n) => Number.isSafeInteger(n) && n >= 0;
  const wire = (row) => ({ key: row.key, revision: row.revision, ciphertext: row.ciphertext });

  function checkChanges(changes, what, keyRule = isRowKey) {
    if (!Array.isArray(changes)) fail(`bad_request: ${what}.changes`);
    if (changes.length > 8) fail(`too_many_changes: ${what}`);
    for (const c of changes) {
      if (!isObject(c) || !keyRule(c.key) || !isCount(c.base)) fail(`bad_request: ${what}.changes`);
      const sealed = strictBase64(c.ciphertext);
      if (!sealed || sealed.length < 28) fail(`bad_request: ${what}.changes.ciphertext`);
    }
  }

  // One part of an exchange: store what has the right base, answer the rest
  // with the stored row, then page through what other devices stored.
  function exchangePart(store, { after, changes }, device, { conflicts = true, paged = true, onlyAdded = false, own = false } = {}) {
    const accepted = [];
    const stale = [];
    for (const c of changes) {
      const current = store.rows.get(c.key);
      if (onlyAdded && current) {
        accepted.push({ key: current.key, revision: current.revision });
      } else if ((current?.revision ?? 0) === c.base) {
        const row = { key: c.key, revision: ++store.revision, ciphertext: c.ciphertext, device };
        store.rows.set(c.key, row);
        accepted.push({ key: row.key, revision: row.revision });
      } else if (current) {
        stale.push(wire(current));
      }
    }
    const waiting = [...store.rows.values()]
      .filter((r) => (own || r.device !== device) && (!paged || r.revision > after))
      .sort((a, b) => a.revision - b.revision);
    const limit = paged ? config.pageSize : waiting.length;
    const part = { rows: waiting.slice(0, limit).map(wire), accepted };
    if (conflicts) part.conflicts = stale;
    if (paged) part.more = waiting.length > limit;
    return part;
  }

  desktopActions.progress_exchange = ({ data, session }) => {
    const { after, changes } = data;
    if (!isCount(after)) fail('bad_request: after');
    checkChanges(changes, 'progress');
    const mine = (kind) => rowStore(session.identity, kind);
    const reply = exchangePart(mine('progress'), { after, changes }, session.deviceId);
    // Checked first, so that a refused request stores nothing.
    if (isObject(data.catalog)) {
      if (!isCount(data.catalog.after)) fail('bad_request: catalog.after');
      checkChanges(data.catalog.changes, 'catalog');
    }
    if (isObject(data.downloads)) {
      if (!isCount(data.downloads.after)) fail('bad_request: downloads.after');
      checkChanges(data.downloads.changes, 'downloads');
    } else if (data.downloads !== null && data.downloads !== undefined) {
      fail('bad_request: downloads');
    }
    if (data.preferences_version !== 2) fail('bad_request: preferences_version');
    checkChanges(data.preferences ?? [], 'preferences', (k) => typeof k === 'string' && /^[A-Za-z]{1,32}$/.test(k));
    const part = (name, build) => {
      const refused = takePartError(name);
      reply[name] = refused === null ? build() : { error: refused };
    };
    if (isObject(data.catalog)) part('catalog', () => exchangePart(mine('catalog'), data.catalog, session.deviceId));
    if (isObject(data.downloads)) {
      part('downloads', () => exchangePart(mine('download'), data.downloads, session.deviceId, { conflicts: false, onlyAdded: true }));
    }
    part('preferences', () => exchangePart(mine('preferences'), { after: 0, changes: data.preferences ?? [] }, session.deviceId,
      { conflicts: false, paged: false, own: true }));
    return reply;
  };

  const partNames = ['catalog', 'downloads', 'preferences'];
  function takePartError(name) {
    const i = partErrors.findIndex((e) => e.part === name);
    if (i < 0) return null;
    const entry = partErrors[i];
    if (entry.times !== Infinity && --entry.left <= 0) partErrors.splice(i, 1);
    return entry.error;
  }

  function expire(pairing) {
    if (pairing.state === 'pending' && now() >= pairing.expiresAt) pairing.state = 'expired';
  }

  function takeScript(op, action) {
    const i = scripts.findIndex((s) => s.op === op && (s.action === undefined || s.action === action));
    if (i < 0) return null;
    const entry = scripts[i];
    if (entry.times !== Infinity && --entry.left <= 0) scripts.splice(i, 1);
    return entry;
  }

  const readBody = async (req) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    return Buffer.concat(chunks).toString('utf8');
  };

  function send(res, entry, status, value, { raw, contentType, headers = {} } = {}) {
    const text = raw ?? JSON.stringify(value);
    entry.reply = raw === undefined ? { status, body: value } : { status, raw };
    if (res.destroyed) return;
    res.writeHead(status, {
      'Content-Type': contentType ?? 'application/json',
      'Content-Length': Buffer.byteLength(text),
      ...headers,
    });
    res.end(text);
  }

  async function serve(req, res, pending) {
    const text = await readBody(req);
    const url = new URL(req.url, pairingBase);
    let op = null;
    if (url.pathname.startsWith(pairingPath)) op = url.pathname.slice(pairingPath.length);
    else if (url.pathname === recoveryPath) op = 'recovery';
    let body = null;
    try {
      body = JSON.parse(text);
    } catch {}
    const entry = {
      at: now(), method: req.method, path: req.url, op, action: isObject(body) && typeof body.action === 'string' ? body.action : null,
      headers: req.headers, text, body, reply: null,
    };
    log.push(entry);

    const error = (code, status) => send(res, entry, status, { error: code });
    if (op === null || !Object.hasOwn(ops, op)) return error('not_found', 404);
    if (req.method !== 'POST') return error('method_not_allowed', 405);
    if (req.headers['content-type'] !== 'application/json') return error('unsupported_media_type', 415);
    if (!isObject(body)) return error('bad_request: body', 400);
    const bearer = /^Bearer ([^\s]+)$/.exec(req.headers.authorization ?? '');
    if (!bearer) return error('unauthorized', 401);

    const ctx = { op, body, token: bearer[1], req, now, service };
    const scripted = takeScript(op, entry.action);
    const answer = async () => {
      if (res.destroyed) return;
      if (scripted?.drop) {
        entry.reply = { dropped: true };
        res.socket?.destroy();
        return;
      }
      if (scripted?.redirect !== undefined) {
        return send(res, entry, scripted.status ?? 302, {}, { raw: '', headers: { Location: scripted.redirect } });
      }
      if (scripted?.error !== undefined) return send(res, entry, scripted.status ?? 400, { error: scripted.error });
      if (scripted?.raw !== undefined) {
        return send(res, entry, scripted.status ?? 200, null, { raw: scripted.raw, contentType: scripted.contentType ?? 'text/plain' });
      }
      if (scripted?.body !== undefined) return send(res, entry, scripted.status ?? 200, scripted.body);
      let value;
      try {
        value = await ops[op](ctx);
      } catch (e) {
        if (e instanceof ServiceError) return send(res, entry, scripted?.status ?? e.status, { error: e.code });
        // A fault of the fake itself: visible in the reply and the log, not a crash of the test run.
        entry.fault = String(e?.stack ?? e);
        return send(res, entry, 500, { error: `fake service fault: ${e?.message ?? e}` });
      }
      send(res, entry, scripted?.status ?? 200, { ...value, ...(scripted?.merge ?? {}) });
    };
    if (!scripted?.delayMs) return answer();
    const t = setTimeout(() => { pending.delete(t); answer().catch(() => res.destroy()); }, scripted.delayMs);
    pending.add(t);
    res.on('close', () => { clearTimeout(t); pending.delete(t); });
  }

  // A request the client abandons while its body is read ends here, quietly.
  const handle = (req, res, host, pending = timers) => serve(req, res, pending).catch(() => res.destroy());

  const newest = () => [...pairings.values()].filter((p) => (expire(p), p.state === 'pending')).at(-1);

  const service = {
    handle,
    ops,
    desktopActions,
    recoveryActions,
    now,

    // expiresIn: seconds a new pairing stays open (and what `start` answers).
    // autoApprove: approve every new pairing at once with these phone options.
    // pageSize: rows per part of a progress_exchange reply.
    configure(c) {
      if (c.expiresIn !== undefined) config.expiresIn = c.expiresIn;
      if (c.autoApprove !== undefined) config.autoApprove = c.autoApprove;
      if (c.pageSize !== undefined) config.pageSize = c.pageSize;
    },

    // The stored rows of a kind ('progress', 'catalog', 'download',
    // 'preferences'), oldest revision first, each with the device that wrote it.
    rows(kind, identity = service.phone.identity) {
      return [...rowStore(identity, kind).rows.values()].sort((a, b) => a.revision - b.revision).map((r) => ({ ...r }));
    },
    putRow,
    // The account's library copy (revision 0 when none), and the phone's write.
    copy: (identity = service.phone.identity) => ({ ...copyOf(identity) }),
    putCopy,
    // A recovery request as the service holds it, or undefined.
    recovery: (id) => recoveries.get(id),
    recoveries: () => [...recoveries.values()].map((r) => ({ ...r })),
    stageRecovery,

    // One scripted reply, or a list of them, each used by the next matching call:
    //   op ('start', 'poll', 'desktop', 'recovery'), action (for desktop and recovery; any when absent)
    //   times          how many calls it answers (1; Infinity for all)
    //   error          reply {error} (status 400 unless given); the call has no effect
    //   body           reply this JSON value as it is; no effect
    //   raw            reply these bytes as they are (contentType text/plain); no effect
    //   redirect       a Location (status 302 unless given); no effect
    //   drop           cut the connection without an answer; no effect
    //   status         alone: the usual reply and effect, under this status
    //   merge          the usual reply and effect, with these members added or replaced
    //   delayMs        wait this long before answering
    script(entries) {
      for (const e of Array.isArray(entries) ? entries : [entries]) {
        for (const k of Object.keys(e)) if (!scriptKeys.has(k)) throw new Error(`unknown script member ${k}`);
        if (!Object.hasOwn(ops, e.op)) throw new Error(`unknown op ${e.op}`);
        const times = e.times === null || e.times === 'always' ? Infinity : (e.times ?? 1);
        scripts.push({ ...e, times, left: times });
      }
    },

    // The next `times` exchanges (1; Infinity for all) answer this part
    // (catalog, downloads or preferences) with { error } alone.
    failPart({ part, error = `${part}_unavailable`, times = 1 }) {
      if (!partNames.includes(part)) throw new Error(`no exchange part ${part}`);
      const n = times === null || times === 'always' ? Infinity : times;
      partErrors.push({ part, error, times: n, left: n });
    },

    requests({ op, action } = {}) {
      return log.filter((r) => (!op || r.op === op) && (!action || r.action === action));
    },

    pairing: (code) => pairings.get(code),
    // The pending pairing with this code, or the newest; throws when there is none.
    pendingPairing(code) {
      const pairing = code === undefined ? newest() : pairings.get(code);
      if (pairing) expire(pairing);
      if (!pairing || pairing.state !== 'pending') throw new Error(`no pending pairing${code ? ` with code ${code}` : ''}`);
      return pairing;
    },
    approve(code, approval) {
      const pairing = service.pendingPairing(code);
      pairing.state = 'approved';
      pairing.approval = approval;
      const known = accounts.get(approval.identity);
      if (known) known.username = approval.username;
      else accounts.set(approval.identity, { identity: approval.identity, username: approval.username });
      sessions.set(pairing.token, {
        token: pairing.token, identity: approval.identity, deviceId: approval.device_id, label: pairing.label,
        code, revoked: '', createdAt: now(),
      });
    },
    reject(code) {
      service.pendingPairing(code).state = 'rejected';
    },
    session: (token) => sessions.get(token),
    // Revokes the sessions chosen by deviceId or token (all when neither is given).
    revoke({ deviceId, token, reason = 'session_expired' } = {}) {
      let n = 0;
      for (const s of sessions.values()) {
        if ((deviceId && s.deviceId !== deviceId) || (token && s.token !== token)) continue;
        s.revoked = reason;
        n++;
      }
      return n;
    },
    rename({ identity = service.phone.identity, username }) {
      const account = accounts.get(identity) ?? { identity };
      account.username = username;
      accounts.set(identity, account);
      if (identity === service.phone.identity) service.phone.username = username;
    },
    advance(ms) { offset += ms; },

    summary() {
      for (const p of pairings.values()) expire(p);
      return {
        pairings: [...pairings.values()].map((p) => ({
          code: p.code, label: p.label, state: p.state, expires_at: p.expiresAt, device_id: p.approval?.device_id ?? null,
        })),
        sessions: [...sessions.values()].map((s) => ({
          device_id: s.deviceId, identity: s.identity, label: s.label, code: s.code, revoked: s.revoked,
        })),
        phone: { identity: service.phone.identity, username: service.phone.username, library_key: service.phone.libraryKey.toString('base64') },
      };
    },

    // Forgets pairings, sessions, scripts, settings and the log; the phone
    // gets back its first account name and keeps its library key.
    reset() {
      for (const t of timers) clearTimeout(t);
      timers.clear();
      clear();
      service.phone.reset();
    },
  };
  service.phone = createPhone(service);
  return service;
}

// The control API of a pairing service (the world mounts it under /pairing/).
// Gives [status, value].
export function pairingControl(service, method, url, body) {
  const route = `${method} ${url.pathname}`;
  const b = body ?? {};
  switch (route) {
    case 'GET /pairing/log':
      return [200, service.requests({ op: url.searchParams.get('op'), action: url.searchParams.get('action') })];
    case 'GET /pairing/state':
      return [200, service.summary()];
    case 'POST /pairing/config':
      service.configure(b);
      return [200, { ok: true }];
    case 'POST /pairing/script':
      service.script(b);
      return [200, { ok: true }];
    case 'POST /pairing/approve': {
      const done = service.phone.approve(b);
      return [200, { ...done, library_key: service.phone.libraryKey.toString('base64') }];
    }
    case 'POST /pairing/reject':
      return [200, service.phone.reject(b)];
    case 'POST /pairing/revoke':
      return [200, { revoked: service.revoke({ deviceId: b.device_id, token: b.token, reason: b.reason }) }];
    case 'POST /pairing/account':
      service.rename(b);
      return [200, { ok: true }];
    case 'GET /pairing/rows':
      return [200, service.rows(url.searchParams.get('kind') ?? 'progress')];
    case 'POST /pairing/listen':
      return [200, service.phone.listen(b.event, { mode: b.mode })];
    case 'GET /pairing/listen':
      return [200, service.phone.readListen(url.searchParams.get('url')) ?? null];
    case 'POST /pairing/catalog':
      return [200, service.phone.catalog(b.event, { mode: b.mode })];
    case 'GET /pairing/catalog':
      return [200, service.phone.readCatalog(url.searchParams.get('kind'), url.searchParams.get('id')) ?? null];
    case 'POST /pairing/download':
      return [200, service.phone.publishDownload(b.event, { mode: b.mode })];
    case 'GET /pairing/downloads':
      return [200, service.phone.readDownloads()];
    case 'POST /pairing/preference':
      return [200, service.phone.setPreference(b.name, b.value, { mode: b.mode })];
    case 'GET /pairing/preference':
      return [200, service.phone.readPreference(url.searchParams.get('name')) ?? null];
    case 'POST /pairing/part-error':
      service.failPart(b);
      return [200, { ok: true }];
    case 'POST /pairing/library':
      return [200, service.phone.publishLibrary(b.snapshot, { mode: b.mode })];
    case 'GET /pairing/library':
      return [200, service.phone.readLibrary()];
    case 'POST /pairing/recover':
      return [200, service.phone.stageRecovery(b.qr, { mode: b.mode, fingerprint: b.fingerprint, deviceRef: b.deviceRef })];
    case 'GET /pairing/recover':
      return [200, { library_key: service.phone.openHandover(url.searchParams.get('secret') ?? '').toString('base64') }];
    case 'GET /pairing/recoveries':
      return [200, service.recoveries()];
    case 'POST /pairing/clock':
      service.advance(Number(b.advanceMs ?? 0));
      return [200, { ok: true }];
    default:
      return [404, { error: 'no such control' }];
  }
}
