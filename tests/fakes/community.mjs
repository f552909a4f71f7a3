// A small community behind the fake pairing service: the `community` entry of
// its `desktop` action table. Every desktop's call arrives as
//   { action: 'community', data: { action, data } }
// and is answered { community: reply } or with a ServiceError code.
//
//   const community = attachCommunity(world.pairing);   // mounts it; community.reset() between tests
//   community.configure({ rulesVersion: 3 })             // what rules_status answers (2)
//   community.configure({ rateLimit: 3, rateWindowMs })  // send_room calls per window (8 per 10 s)
//   community.configure({ supportRequired: true })       // account_delete_request answers support_required
//   community.configure({ refusals: false })              // the service's own content refusals off
//   community.setRole(identity, 'admin' | 'moderator' | 'user')
//   const rui = community.person({ identity: 5190, username: 'rui' })   // a second account, on its own device
//   rui.act('send_room', { room: 1, body: 'olá' })       // any action, as that account; throws ServiceError
//   rui.post(room, body), rui.acceptRules(), rui.requestContact(username), rui.reportMessage(room, id, reason)
//   rui.privateMessage(peer, { id, muted })              // a row in the peer's private inbox (unopenable: a notice only)
//   community.rooms(), community.messages(room), community.reports(), community.account(identity)
//   community.advance(ms)                                 // the community's clock runs ahead (message expiry)
//
// Accounts have a global role (admin, moderator, user) and a ban; rooms are
// "standard" (seeded), "custom" (made with create_room, owned by their maker)
// or "podcast" (one per feed hash and language), each with a language,
// channel moderators and bans. Messages expire after 72 hours. A user's role
// in a room: admin for administrators, owner for the maker of a custom room,
// moderator for its moderators and the global moderators, else user.
import { ServiceError } from './pairing.mjs';

const HOUR = 3600 * 1000;
const fail = (code, status = 400) => { throw new ServiceError(code, status); };
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isId = (v) => Number.isSafeInteger(v) && v > 0;
const reasons = new Set(['spam', 'harassment', 'hate', 'threats', 'impersonation', 'child_safety', 'other']);
const sexes = new Set(['', 'female', 'male', 'other']);

const seedRooms = [
  { slug: 'tecnologia', title: 'Tecnologia' },
  { slug: 'humor', title: 'Humor' },
  { slug: 'historia', title: 'História' },
  { slug: 'musica', title: 'Música' },
  { slug: 'technology', title: 'Tecnologia', language: 'en' },
  { slug: 'deportes', title: 'Desporto', language: 'es' },
];

// The service's own refusals, deliberately plainer than the desktop's check.
function refusal(text) {
  if (/(?:https?|ftp):|www\.|[a-z0-9-]+\.(?:com|pt|net|org|io|br)\b|[a-z0-9._-]+@[a-z0-9-]+\./i.test(text)) return 'content_links';
  if (/(?:\d[\s.-]?){9}/.test(text)) return 'content_contact';
  if (/\b(?:caralho|merda|fuck|shit)\b/i.test(text)) return 'content_abuse';
  return '';
}

export function attachCommunity(service) {
  const community = createCommunity(service);
  service.desktopActions.community = community.action;
  return community;
}

export function createCommunity(service) {
  let accounts; // identity -> { identity, username, role, banned, rules, profile, prefs: Map, seenAt, sent: [times] }
  let rooms; // id -> { id, slug, title, kind, language, owner, feed, mods: Set, bans: Set, participants: Map }
  let messages; // [{ id, room, author, body, createdAt, deleted }]
  let links; // [{ from, to, accepted }]
  let reports; // [{ id, kind, reason, reporter, target, evidence, room, message, resolved }]
  let deletions; // [{ identity, at }]
  let inboxes; // identity -> [row]
  let seq;
  let config;
  let offset;
  const now = () => service.now() + offset;

  function reset() {
    accounts = new Map();
    rooms = new Map();
    messages = [];
    links = [];
    reports = [];
    deletions = [];
    inboxes = new Map();
    seq = { room: 0, message: 0, report: 0 };
    config = { rulesVersion: 2, rateLimit: 8, rateWindowMs: 10000, supportRequired: false, onlineMs: 60000, refusals: true };
    offset = 0;
    for (const r of seedRooms) newRoom({ ...r, kind: 'standard' });
  }

  function newRoom({ slug, title, kind, language = 'pt-PT', owner = null, feed = null }) {
    const room = { id: ++seq.room, slug, title, kind, language, owner, feed, mods: new Set(), bans: new Set(), participants: new Map() };
    rooms.set(room.id, room);
    return room;
  }

  function member(identity, username) {
    let a = accounts.get(identity);
    if (!a) {
      a = { identity, username: username ?? '', role: 'user', banned: false, rules: 0, profile: { enabled: false, locality: '', age: 0, sex: '' }, prefs: new Map(), seenAt: 0, sent: [] };
      accounts.set(identity, a);
    }
    if (username) a.username = username;
    return a;
  }

  const byName = (username) => [...accounts.values()].find((a) => a.username && a.username.toLowerCase() === String(username ?? '').toLowerCase());
  const target = (username) => byName(String(username ?? '').replace(/^@/, '')) ?? fail('user_not_found', 404);
  const peerOf = (peer) => (isId(peer) && accounts.get(peer)) || fail('user_not_found', 404);
  const online = (a) => now() - a.seenAt < config.onlineMs;
  const pref = (a, peer) => a.prefs.get(peer) ?? { blocked: false, muted: false, ignored: false };
  const live = (m) => !m.deleted && now() - m.createdAt < 72 * HOUR;

  function roomOf(id, me) {
    const room = rooms.get(id) ?? fail('room_not_found', 404);
    if (me && room.bans.has(me.identity)) fail('room_banned', 403);
    return room;
  }

  function roleIn(room, a) {
    if (a.role === 'admin') return 'admin';
    if (room.owner === a.identity) return 'owner';
    if (room.mods.has(a.identity) || a.role === 'moderator') return 'moderator';
    return 'user';
  }
  const moderates = (room, a) => ['admin', 'owner', 'moderator'].includes(roleIn(room, a));
  const needAdmin = (a) => { if (a.role !== 'admin') fail('permission_denied', 403); };
  const needRules = (a) => { if (a.rules < config.rulesVersion) fail('rules_required', 403); };
  function needClean(text) {
    const code = config.refusals ? refusal(text) : '';
    if (code) fail(code);
  }

  // What a user sees of a room: live messages, without those of people they block or hide.
  function shownTo(room, a) {
    return messages.filter((m) => m.room === room.id && live(m) && !pref(a, m.author).blocked && !pref(a, m.author).ignored);
  }

  const user = (a) => ({ id: a.identity, username: a.username, online: online(a), role: a.role });
  const wireMessage = (room) => (m) => {
    const author = accounts.get(m.author);
    return { id: m.id, author_id: m.author, username: author.username, body: m.body, created_at: new Date(m.createdAt).toISOString(), role: roleIn(room, author) };
  };

  const linkOf = (x, y) => links.find((l) => (l.from === x && l.to === y) || (l.from === y && l.to === x));

  const actions = {
    rules_status: (me) => ({ version: config.rulesVersion, accepted: me.rules >= config.rulesVersion }),
    rules_accept(me, d) {
      if (!isId(d.version) || d.accepted !== true) fail('request_invalid');
      if (d.version !== config.rulesVersion) fail('rules_update_required');
      me.rules = d.version;
      return {};
    },
    directory(me, d) {
      const search = String(d.search ?? '').toLowerCase();
      const people = String(d.people_search ?? '').toLowerCase().replace(/^@/, '');
      return {
        me: me.identity,
        can_admin: me.role === 'admin',
        rooms: [...rooms.values()]
          .filter((r) => !search || r.title.toLowerCase().includes(search) || r.slug.includes(search))
          .map((r) => ({ id: r.id, title: r.title, slug: r.slug, kind: r.kind, ...(r.language === 'pt-PT' ? {} : { language: r.language }), banned: r.bans.has(me.identity) })),
        contacts: links.filter((l) => l.from === me.identity || l.to === me.identity).map((l) => {
          const other = accounts.get(l.from === me.identity ? l.to : l.from);
          return { id: other.identity, username: other.username, accepted: l.accepted, outgoing: l.from === me.identity, online: online(other), role: other.role };
        }),
        online_users: [...accounts.values()].filter((a) => online(a) && !a.banned && (!people || a.username.toLowerCase().includes(people))).map(user),
        preferences: [...me.prefs].filter(([, p]) => p.blocked || p.muted || p.ignored)
          .map(([id, p]) => ({ id, username: accounts.get(id).username, ...p })),
      };
    },
    room(me, d) {
      const room = roomOf(d.room, me);
      room.participants.set(me.identity, now());
      return {
        title: room.title,
        kind: room.kind,
        role: roleIn(room, me),
        messages: shownTo(room, me).map(wireMessage(room)),
        participants: [...room.participants].filter(([, at]) => now() - at < config.onlineMs).map(([id]) => user(accounts.get(id))),
        moderators: [...room.mods].map((id) => accounts.get(id).username),
      };
    },
    leave_room(me, d) {
      rooms.get(d.room)?.participants.delete(me.identity);
      return {};
    },
    send_room(me, d) {
      const room = roomOf(d.room, me);
      needRules(me);
      if (typeof d.body !== 'string' || !d.body.trim() || [...d.body].length > 1500) fail('request_invalid');
      needClean(d.body);
      const t = now();
      me.sent = me.sent.filter((at) => t - at < config.rateWindowMs);
      if (me.sent.length >= config.rateLimit) fail('rate_limited', 429);
      const mine = messages.filter((m) => m.author === me.identity && m.room === room.id).at(-1);
      if (mine && mine.body === d.body && t - mine.createdAt < 60000) fail('content_repeat');
      me.sent.push(t);
      const m = { id: ++seq.message, room: room.id, author: me.identity, body: d.body, createdAt: t, deleted: false };
      messages.push(m);
      return { id: m.id };
    },
    create_room(me, d) {
      needRules(me);
      if (typeof d.slug !== 'string' || !/^[a-z0-9_.-]{3,24}$/.test(d.slug)) fail('room_invalid');
      if (typeof d.language !== 'string' || !/^[a-zA-Z]{2,3}(?:-[a-zA-Z]{2,4})?$/.test(d.language)) fail('language_invalid');
      needClean(d.slug);
      if ([...rooms.values()].some((r) => r.slug === d.slug)) fail('room_taken', 409);
      return { id: newRoom({ slug: d.slug, title: d.slug, kind: 'custom', language: d.language, owner: me.identity }).id };
    },
    podcast_room(me, d) {
      needRules(me);
      if (typeof d.feed !== 'string' || !/^[0-9a-f]{64}$/.test(d.feed)) fail('request_invalid');
      if (typeof d.title !== 'string' || !d.title.trim() || d.title.length > 200) fail('request_invalid');
      needClean(d.title);
      const language = typeof d.language === 'string' && d.language ? d.language : 'pt-PT';
      const known = [...rooms.values()].find((r) => r.kind === 'podcast' && r.feed === d.feed && r.language === language);
      const room = known ?? newRoom({ slug: 'podcast-' + d.feed.slice(0, 12), title: d.title, kind: 'podcast', language, feed: d.feed });
      return { id: room.id };
    },
    profile_get(me, d) {
      const a = peerOf(d.peer);
      const p = a.profile;
      if (!p.enabled && a !== me) return { username: a.username, enabled: false, locality: '', age: 0, sex: '' };
      return { username: a.username, ...p };
    },
    profile_save(me, d) {
      if (typeof d.photo === 'string' && d.photo !== '') fail('content_photo_disabled');
      const age = d.age ?? 0;
      if (typeof d.enabled !== 'boolean' || typeof d.locality !== 'string' || [...d.locality].length > 64
        || !(age === 0 || (Number.isInteger(age) && age >= 18 && age <= 120)) || !sexes.has(d.sex ?? '')) fail('profile_invalid');
      if (d.enabled) {
        needRules(me);
        needClean(d.locality);
      }
      me.profile = { enabled: d.enabled, locality: d.locality, age, sex: d.sex ?? '' };
      return {};
    },
    set_preference(me, d) {
      const a = peerOf(d.peer);
      if (!['blocked', 'muted', 'ignored'].includes(d.field) || typeof d.enabled !== 'boolean') fail('request_invalid');
      me.prefs.set(a.identity, { ...pref(me, a.identity), [d.field]: d.enabled });
      return {};
    },
    contact_request(me, d) {
      const a = target(d.username);
      if (a === me) fail('request_invalid');
      const known = linkOf(me.identity, a.identity);
      if (known && !known.accepted && known.to === me.identity) known.accepted = true;
      else if (!known) links.push({ from: me.identity, to: a.identity, accepted: false });
      return {};
    },
    contact_accept(me, d) {
      const a = peerOf(d.peer);
      const known = linkOf(me.identity, a.identity);
      if (!known || known.to !== me.identity) fail('request_invalid');
      known.accepted = true;
      return {};
    },
    contact_remove(me, d) {
      const a = peerOf(d.peer);
      links = links.filter((l) => l !== linkOf(me.identity, a.identity));
      return {};
    },
    report_user(me, d) {
      const a = peerOf(d.peer);
      if (!reasons.has(d.reason)) fail('request_invalid');
      reports.push({ id: ++seq.report, kind: 'user', reason: d.reason, reporter: me.identity, target: a.identity, evidence: '', resolved: '' });
      return {};
    },
    report_message(me, d) {
      const room = roomOf(d.room);
      const m = messages.find((x) => x.id === d.message && x.room === room.id && live(x)) ?? fail('request_invalid');
      if (!reasons.has(d.reason)) fail('request_invalid');
      reports.push({ id: ++seq.report, kind: 'message', reason: d.reason, reporter: me.identity, target: m.author, evidence: m.body, room: room.id, message: m.id, resolved: '' });
      return {};
    },
    report_private(me, d) {
      const a = peerOf(d.peer);
      if (!reasons.has(d.reason) || d.share !== true || typeof d.excerpt !== 'string' || [...d.excerpt].length > 1500) fail('request_invalid');
      reports.push({ id: ++seq.report, kind: 'private', reason: d.reason, reporter: me.identity, target: a.identity, evidence: d.excerpt, resolved: '' });
      return {};
    },
    delete_message(me, d) {
      const room = roomOf(d.room);
      if (!moderates(room, me)) fail('permission_denied', 403);
      const m = messages.find((x) => x.id === d.message && x.room === room.id) ?? fail('request_invalid');
      m.deleted = true;
      return {};
    },
    room_ban: (me, d) => roomBan(me, d, true),
    room_unban: (me, d) => roomBan(me, d, false),
    room_mod(me, d) {
      const room = roomOf(d.room);
      if (room.kind !== 'custom' || !['owner', 'admin'].includes(roleIn(room, me))) fail('permission_denied', 403);
      const a = target(d.username);
      if (d.enabled === true) room.mods.add(a.identity);
      else room.mods.delete(a.identity);
      return {};
    },
    global_mod(me, d) {
      needAdmin(me);
      const a = target(d.username);
      if (a.role !== 'admin') a.role = d.enabled === true ? 'moderator' : 'user';
      return {};
    },
    global_ban: (me, d) => globalBan(me, d, true),
    global_unban: (me, d) => globalBan(me, d, false),
    admin_users(me, d) {
      needAdmin(me);
      const after = d.after ?? 0;
      if (!Number.isSafeInteger(after) || after < 0) fail('request_invalid');
      const search = String(d.search ?? '').toLowerCase().replace(/^@/, '');
      const users = [...accounts.values()].sort((x, y) => x.identity - y.identity)
        .filter((a) => a.identity > after && (!search || a.username.toLowerCase().includes(search))).slice(0, 50);
      return { users: users.map((a) => ({ id: a.identity, username: a.username, role: a.role, banned: a.banned })) };
    },
    reports_list(me) {
      needAdmin(me);
      return {
        reports: reports.filter((r) => !r.resolved).map((r) => ({
          id: r.id, target_username: accounts.get(r.target).username, kind: r.kind, reason: r.reason, evidence: r.evidence,
        })),
      };
    },
    report_resolve(me, d) {
      needAdmin(me);
      const r = reports.find((x) => x.id === d.id && !x.resolved) ?? fail('request_invalid');
      if (d.decision === 'remove' && r.kind === 'message') {
        messages.find((m) => m.id === r.message).deleted = true;
      } else if (d.decision !== 'dismiss') fail('request_invalid');
      r.resolved = d.decision;
      return {};
    },
    deletion_requests(me) {
      needAdmin(me);
      return { requests: deletions.map((q) => ({ username: accounts.get(q.identity).username, identity_id: q.identity, requested_at: new Date(q.at).toISOString() })) };
    },
    account_delete_request(me, d) {
      if (d.confirm !== 'DELETE') fail('request_invalid');
      if (config.supportRequired) fail('support_required');
      if (!deletions.some((q) => q.identity === me.identity)) deletions.push({ identity: me.identity, at: now() });
      return {};
    },
    room_updates(me, d) {
      if (!Array.isArray(d.rooms) || d.rooms.length > 30) fail('request_invalid');
      return {
        rooms: d.rooms.map((asked) => {
          const room = isObject(asked) ? rooms.get(asked.id) : undefined;
          if (!room || room.bans.has(me.identity)) return { id: asked?.id, unavailable: true };
          const after = Number.isSafeInteger(asked.after) ? asked.after : 0;
          const all = messages.filter((m) => m.room === room.id);
          const fresh = shownTo(room, me).filter((m) => m.id > after && m.author !== me.identity);
          const mention = new RegExp(`(^|[^\\p{L}\\p{N}_])@${me.username.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?![\\p{L}\\p{N}_])`, 'iu');
          return {
            id: room.id, latest: all.length ? all.at(-1).id : 0, count: fresh.length, mentions: fresh.filter((m) => mention.test(m.body)).length,
          };
        }),
      };
    },
    private_device_inbox: (me) => ({ messages: inboxes.get(me.identity) ?? [] }),
    private_device_ack(me, d) {
      if (!Array.isArray(d.ids) || d.ids.length > 100) fail('request_invalid');
      inboxes.set(me.identity, (inboxes.get(me.identity) ?? []).filter((row) => !d.ids.includes(row.id)));
      return {};
    },
  };

  function roomBan(me, d, on) {
    const room = roomOf(d.room);
    if (!moderates(room, me)) fail('permission_denied', 403);
    const a = target(d.username);
    if (on) {
      room.bans.add(a.identity);
      room.participants.delete(a.identity);
    } else room.bans.delete(a.identity);
    return {};
  }

  function globalBan(me, d, on) {
    needAdmin(me);
    const a = target(d.username);
    if (a === me) fail('request_invalid');
    a.banned = on;
    return {};
  }

  // One action as an account; the reply, or a ServiceError.
  function run(identity, username, action, data) {
    if (typeof action !== 'string' || !Object.hasOwn(actions, action)) fail('unknown_action');
    if (!isObject(data)) fail('request_invalid');
    const me = member(identity, username);
    if (me.banned) fail('community_banned', 403);
    me.seenAt = now();
    return actions[action](me, data);
  }

  const community = {
    // The `community` entry of the desktop action table.
    action({ data, session, account }) {
      return { community: run(session.identity, account?.username, data.action, data.data ?? {}) };
    },
    reset,
    configure(c) {
      for (const k of Object.keys(c)) if (!Object.hasOwn(config, k)) throw new Error(`unknown community setting ${k}`);
      Object.assign(config, c);
    },
    setRole(identity, role) {
      member(identity).role = role;
    },
    advance(ms) { offset += ms; },
    person({ identity, username }) {
      member(identity, username);
      const act = (action, data = {}) => run(identity, username, action, data);
      return {
        identity,
        username,
        act,
        acceptRules: () => act('rules_accept', { version: config.rulesVersion, accepted: true }),
        post: (room, body) => act('send_room', { room, body }).id,
        requestContact: (name) => act('contact_request', { username: name }),
        reportMessage: (room, message, reason = 'spam') => act('report_message', { room, message, reason }),
        // A private row as the inbox holds it; its sealed parts are placeholders.
        privateMessage(peer, { id = crypto.randomUUID(), muted = false } = {}) {
          const row = {
            id, sender_id: identity, recipient_id: peer, source_device: 'mobile', source_key: '', wrapped_key: '',
            ciphertext: '', created_at: new Date(now()).toISOString(), username, muted,
          };
          if (!inboxes.has(peer)) inboxes.set(peer, []);
          inboxes.get(peer).push(row);
          return row;
        },
      };
    },
    rooms: () => [...rooms.values()].map((r) => ({ ...r, mods: [...r.mods], bans: [...r.bans], participants: [...r.participants.keys()] })),
    messages: (room) => messages.filter((m) => room === undefined || m.room === room).map((m) => ({ ...m })),
    reports: () => reports.map((r) => ({ ...r })),
    account: (identity) => {
      const a = accounts.get(identity);
      return a && { ...a, prefs: Object.fromEntries(a.prefs) };
    },
  };
  reset();
  return community;
}
