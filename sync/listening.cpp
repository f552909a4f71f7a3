/*
 * Keeps listening progress in step between the local library and the paired account. Local changes
 * go through recordLocked into a journal kept per identity, where they wait as pending until
 * exchange seals and sends them. The reply confirms sent changes and brings remote rows, which
 * mergeRows opens, checks and stores through applyTo, with afterApply tidying the audio once the
 * library is written. The journal, active, busy and epoch are shared state under mu, and activate
 * must load the right journal before it is used. Exchange releases mu for the network call, so it
 * checks identity and epoch again before trusting the reply.
 */
#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <system_error>

#include "library/crypto.h"
#include "library/files.h"
#include "library/json_codec.h"
#include "pairing/pair_manager.h"
#include "secrets/base64.h"
#include "sync/progress_manager.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The row key is an HMAC of the episode URL under the library key, so devices holding the same key
// reach the same row without the URL appearing in it. A failed HMAC gives an empty result, which
// recordLocked turns into an error.
std::string listenKey(std::string_view libraryKey, std::string_view url) {
  std::string message = "brivane-progress-id-v1:";
  message.append(url);
  std::string mac = hmacSha256(libraryKey, message);
  return mac.empty() ? std::string() : hexLower(mac);
}

// Exchange seals with this text and mergeRows unseals with it, so both must build it alike.
// Identity 7 and row "ab" give "brivane-progress-v1:7:ab".
std::string listenLabel(int64_t identity, std::string_view rowKey) {
  std::string label = "brivane-progress-v1:" + std::to_string(identity) + ":";
  label.append(rowKey);
  return label;
}

namespace {

// Both ends are included: 0 up to 604800 seconds, which is seven days. Infinity fails the upper
// limit.
bool validSeconds(double v) { return !std::isnan(v) && v >= 0 && v <= 604800; }

// OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimized away.
// The string keeps its length; only its bytes are overwritten.
void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// The request of an exchange; members in ascending key order.
struct PartRequest {
  int64_t after = 0;
  std::vector<ProgressChange> changes;
};
void fields(Is<PartRequest> auto& p, auto&& m) {
  m("after", p.after);
  m("changes", p.changes);
}

// The listening rows use the top-level after and changes, while catalog and downloads each carry a
// cursor of their own, so the parts can advance independently.
struct ExchangeData {
  int64_t after = 0;
  PartRequest catalog;
  std::vector<ProgressChange> changes;
  std::optional<PartRequest> downloads;  // null when they could not be prepared
  std::vector<ProgressChange> preferences;
  int64_t preferencesVersion = 2;
};
void fields(Is<ExchangeData> auto& d, auto&& m) {
  m("after", d.after);
  m("catalog", d.catalog);
  m("changes", d.changes);
  m("downloads", d.downloads);
  m("preferences", d.preferences);
  m("preferences_version", d.preferencesVersion);
}

struct ExchangeBody {
  std::string action = "progress_exchange";
  ExchangeData data;
};
void fields(Is<ExchangeBody> auto& b, auto&& m) {
  m("action", b.action);
  m("data", b.data);
}

ordered_json statusOnly(const char* status) { return {{"status", status}}; }

// An entry that apply stored, and what its audio needs afterwards.
struct Applied {
  // This is the library key made by key(url), not the row key made by listenKey.
  std::string key;
  bool dismissed = false;
  bool downloaded = false;  // before the change
};

// The library side of apply, on the live state. False when nothing was stored:
// a dismissal made here is not undone by an ordinary remote change.
bool applyTo(State& s, const std::string& k, std::string_view activeKey, const ListenEvent& ev, Applied& out) {
  auto [it, fresh] = s.entries.try_emplace(k);
  Entry& e = it->second;
  if (fresh) {
    e.podcast = ev.podcast;
    e.episode = ev.episode;
    // The stored subscription is preferred because recordLocked sends only the title and feed of a
    // podcast.
    if (auto sub = s.subscriptions.find(ev.podcast.feed); sub != s.subscriptions.end()) e.podcast = sub->second;
  }
  // Filled before any change below, since downloaded has to tell afterApply how things stood. It
  // is also filled when the result is false, and the callers then drop it.
  out = Applied{k, ev.dismissed, e.downloaded};
  if (ev.dismissed) {
    e.dismissed = true;
    e.downloadDismissed = true;
    e.position = 0;
    if (s.last == k) s.last.clear();
    return true;
  }
  // Only an event marked reset gets past a dismissal made here; it then lifts the mark and goes on
  // like any other change.
  if (e.dismissed && !ev.reset) return false;
  if (ev.reset) e.dismissed = false;
  // With the episode playing here at 420 seconds, a remote position of 300 is ignored, but a
  // remote finish still sets the position to 0.
  bool playingHere = k == activeKey;
  // The episode playing here keeps its own position unless it was finished elsewhere.
  if (!playingHere || ev.completed) e.position = ev.completed ? 0 : ev.position;
  // A duration of 0 carries no information, so the stored one stays.
  if (ev.duration > 0) e.duration = ev.duration;
  // An ordinary remote change never takes a finished mark away.
  if (ev.completed || ev.reset || !e.completed) e.completed = ev.completed;
  // Comes after the finished mark is settled: a remote position of 200 on an entry already
  // finished here was stored above and must return to 0.
  if (e.completed) e.position = 0;
  if (e.completed && s.last == k && !playingHere) s.last.clear();
  return true;
}

// The audio side of apply, after the library change.
void afterApply(Store& store, const Applied& a, std::string_view activeKey) {
  if (a.dismissed) {
    // Without a file and a downloaded mark the removal would only rewrite the library as it is.
    std::error_code ec;
    // With the error_code overload a failing lookup does not throw; it counts as no file.
    if (a.downloaded || fs::exists(store.audio(a.key), ec)) (void)store.removeDownload(a.key);
    return;
  }
  // The audio of the episode being played is left alone; exchange sweeps up such leftovers once
  // nothing is active.
  if (a.key != activeKey) store.cleanupCompleted(a.key);
}

// Whether the pending local change wins over a received one for the same row.
bool localWins(const ListenEvent& local, const ListenEvent& remote) {
  // A dismissal on one side only decides first, then a finish on one side only. With equal marks,
  // a finished or reset local change yields. Otherwise the local position must lead by more than
  // half a second: 120 against 119.8 loses, 121 wins.
  if (local.dismissed != remote.dismissed) return local.dismissed;
  if (local.completed != remote.completed) return local.completed;
  if (local.completed || local.reset) return false;
  return local.position > remote.position + 0.5;
}

}  // namespace

// Checked both before a change is recorded and after a row is received, so the two directions keep
// the same limits.
bool validListen(const ListenEvent& e) {
  return validateEntry(e.podcast, e.episode).has_value() && validSeconds(e.position) && validSeconds(e.duration);
}

ProgressManager::ProgressManager(Store& s, PairManager& p, Rpc call) : store(s), pair(p), rpc(std::move(call)) {}

SyncCredentials ProgressManager::credentials() const {
  Credentials c;
  {
    std::lock_guard lock(pair.mu);
    c = pair.creds;
  }
  SyncCredentials out;
  auto key = base64Decode(c.libraryKey);
  if (!c.token.empty() && c.identity > 0 && key && key->size() == 32) {
    out.token = std::move(c.token);
    out.libraryKey = std::move(c.libraryKey);
    out.identity = c.identity;
    out.username = std::move(c.username);
    out.deviceId = std::move(c.deviceId);
    out.key = std::move(*key);
    return out;
  }
  cleanse(c.token);
  cleanse(c.libraryKey);
  if (key) cleanse(*key);
  return out;
}

// An engaged journal.seen marks the journal as loaded. A missing, unreadable or refused file
// leaves an empty journal with seen and pending both engaged, which lets the other methods
// dereference them. Switching identity discards whatever was not persisted. The identity is set
// first because path() builds the file name from it.
void ProgressManager::activate(int64_t id) {
  if (id == identity && journal.seen) return;
  identity = id;
  journal = ListenJournal{};
  journal.seen.emplace();
  journal.pending.emplace();
  auto text = readFileIfAny(path());
  if (!text || !*text) return;
  // Decoded into a separate journal, so a file that fails halfway leaves no partial data in the
  // member.
  ListenJournal read;
  if (!decodeJson(**text, read) || !read.seen || !read.pending || read.cursor < 0) return;
  journal = std::move(read);
}

fs::path ProgressManager::path() const { return store.folder() / ("listening-" + std::to_string(identity) + ".json"); }

// Writes to the file of the current identity, so activate must have run first.
Result<> ProgressManager::persist() {
  auto text = encodeJson(journal);
  if (!text) return std::unexpected(text.error());
  if (auto w = writeFileAtomically(path(), ".listening-", *text); !w)
    return err("não foi possível gravar o diário de sincronização: " + w.error().message);
  return {};
}

// Takes no lock itself, so the caller must hold mu. Being unpaired, an unknown entry and an entry
// that fails validListen all count as success with nothing recorded; encoding, size and key
// failures are errors.
Result<> ProgressManager::recordLocked(std::string_view entryKey, bool reset) {
  auto c = credentials();
  if (!c.usable()) return {};
  activate(c.identity);
  auto entry = store.entry(entryKey);
  if (!entry) return {};
  ListenEvent ev;
  ev.podcast.title = std::move(entry->podcast.title);
  ev.podcast.feed = std::move(entry->podcast.feed);
  ev.episode = std::move(entry->episode);
  // Link and description are dropped before encoding, so they are neither sent nor counted against
  // kListenEventLimit.
  ev.episode.link.clear();
  ev.episode.description.clear();
  ev.position = entry->position;
  ev.duration = entry->duration;
  ev.completed = entry->completed;
  ev.reset = reset;
  ev.dismissed = entry->dismissed;
  if (!validListen(ev)) return {};
  auto text = encodeJson(ev);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kListenEventLimit) return err(std::string(kEventTooLarge));
  std::string row = listenKey(*c.key, ev.episode.url);
  if (row.empty()) return err("falha criptográfica");

  auto& seen = *journal.seen;
  auto& pending = *journal.pending;
  // The base is the revision this change replaces, and 0 means no revision of the row has been
  // seen.
  int64_t base = 0;
  if (auto s = seen.find(row); s != seen.end()) base = s->second;
  if (auto p = pending.find(row); p != pending.end()) {
    const ListenEvent& old = p->second.event;
    // Compared with the pending change only. If 100.0 is waiting, 100.3 is dropped as the same
    // while 100.5 is recorded.
    bool same =
        old.dismissed == ev.dismissed && old.completed == ev.completed && std::fabs(old.position - ev.position) < 0.5;
    if (same && !reset) return {};
    // A reset not yet confirmed carries over to later changes of the row; otherwise the
    // replacement would lose it and other devices would keep their dismissal.
    ev.reset = reset || old.reset;
    // The outgoing change still replaces the revision the first pending one replaced.
    base = p->second.base;
  }
  // Only a damaged file comes near the end of the counter; no change may wrap it.
  if (journal.sequence >= std::numeric_limits<int64_t>::max()) return err("diário de sincronização inválido");
  journal.sequence++;
  // One pending change per row, the newest replacing the older. Its fresh number lets exchange
  // notice that the row was recorded again while a request was under way.
  pending.insert_or_assign(row, OutboxEvent{std::move(ev), base, journal.sequence});
  return persist();
}

// Stores the whole batch in one library change. Events that applyTo refuses are skipped without
// failing the rest, and afterApply waits until mutate has returned because it calls the store
// itself.
Result<> ProgressManager::applyAll(std::string_view activeKey, const std::vector<ListenEvent>& events) {
  if (events.empty()) return {};
  std::vector<Applied> applied;
  auto changed = store.mutate([&](State& s) -> Result<> {
    applied.clear();
    for (const auto& ev : events) {
      Applied a;
      if (applyTo(s, key(ev.episode.url), activeKey, ev, a)) applied.push_back(std::move(a));
    }
    return {};
  });
  if (!changed) return changed;
  for (const auto& a : applied) afterApply(store, a, activeKey);
  return {};
}

Result<> ProgressManager::apply(std::string_view activeKey, const ListenEvent& event) {
  return applyAll(activeKey, {event});
}

void ProgressManager::resetCursor() {
  std::lock_guard lock(mu);
  auto c = credentials();
  if (!c.usable()) return;
  activate(c.identity);
  // Makes an exchange now waiting for its reply discard it, since that reply answers the old
  // cursor.
  epoch++;
  journal.cursor = 0;
  // With the cursor at 0 and seen empty, the next exchange asks from the start and no row is
  // skipped as known. Pending changes are kept.
  journal.seen.emplace();
  journal.downloadCursor = 0;
  // The library just received keeps this computer's unsent listening changes.
  std::vector<ListenEvent> events;
  events.reserve(journal.pending->size());
  for (const auto& [_, o] : *journal.pending) events.push_back(o.event);
  (void)applyAll(active, events);
  (void)persist();
}

struct ProgressManager::Merge {
  std::string active;
  bool changed = false;
};

// The listening rows of a reply, conflicts first, in one library change. The
// first bad row ends the merge with its error; the rows before it stay merged.
// A failed library write takes the journal back to where it was, so that no
// row counts as seen that the library does not hold.
Result<> ProgressManager::mergeRows(Merge& m, const SyncCredentials& c, const std::vector<ProgressRow>& conflicts,
                                    const std::vector<ProgressRow>& rows) {
  auto& seen = *journal.seen;
  auto& pending = *journal.pending;
  // A row is known when the same or a later revision was seen: with 12 seen, 9 and 12 are skipped
  // and 13 is merged.
  auto known = [&](const ProgressRow& row) {
    auto it = seen.find(row.key);
    return it != seen.end() && it->second >= row.revision;
  };
  // Nothing new means no library write. The cursor follows rows alone, because a conflict could
  // carry a revision beyond rows still to be delivered.
  if (std::all_of(conflicts.begin(), conflicts.end(), known) && std::all_of(rows.begin(), rows.end(), known)) {
    for (const auto& row : rows) journal.cursor = std::max(journal.cursor, row.revision);
    return {};
  }

  // The journal state of one row before handle touched it; an empty member means there was no such
  // record.
  struct Undo {
    std::string key;
    std::optional<int64_t> seen;
    std::optional<OutboxEvent> pending;
  };
  std::vector<Undo> undo;
  int64_t cursorBefore = journal.cursor;
  std::vector<Applied> applied;
  Result<> rowError;
  bool changed = false;

  auto handle = [&](State& s, const ProgressRow& row) -> Result<> {
    if (known(row)) return {};
    if (!validKey(row.key) || row.revision <= 0) return err(std::string(kRemoteInvalid));
    auto plain = unseal(*c.key, row.ciphertext, listenLabel(c.identity, row.key));
    if (!plain) return std::unexpected(plain.error());
    ListenEvent ev;
    // The event must hash back to the key it arrived under, so content for one episode cannot be
    // stored under the row of another.
    if (!decodeJson(*plain, ev) || !validListen(ev) || listenKey(*c.key, ev.episode.url) != row.key)
      return err(std::string(kRemoteInvalid));

    Undo u{row.key, std::nullopt, std::nullopt};
    if (auto it = seen.find(row.key); it != seen.end()) u.seen = it->second;
    auto p = pending.find(row.key);
    if (p != pending.end()) u.pending = p->second;
    // Recorded before the first change to seen or pending. The checks above change nothing, so a
    // refused row needs no undo.
    undo.push_back(std::move(u));

    if (p != pending.end()) {
      OutboxEvent& local = p->second;
      // The local change already follows this row.
      if (local.base >= row.revision) {
        seen[row.key] = row.revision;
        return {};
      }
      // If a local change with base 4 wins over revision 6, base and seen both become 6 and the
      // library keeps its local state.
      if (localWins(local.event, ev)) {
        local.base = row.revision;  // it replaces this row at the next exchange
        seen[row.key] = row.revision;
        return {};
      }
      pending.erase(p);
    }
    Applied a;
    if (applyTo(s, key(ev.episode.url), m.active, ev, a)) applied.push_back(std::move(a));
    // Marked as seen even when applyTo refused the change because of a dismissal here, so the row
    // is not considered again.
    seen[row.key] = row.revision;
    changed = true;
    return {};
  };

  auto written = store.mutate([&](State& s) -> Result<> {
    for (const auto& row : conflicts) {
      if (auto h = handle(s, row); !h) {
        // Success is returned on purpose: an error would make mutate fail and lose the rows
        // already merged. The row's own error leaves through rowError.
        rowError = h;
        return {};
      }
    }
    for (const auto& row : rows) {
      if (auto h = handle(s, row); !h) {
        rowError = h;
        return {};
      }
      // Advances only after a row was handled. If 5 and 6 are good and 7 is bad, the cursor stops
      // at 6 and 7 is asked for again.
      journal.cursor = std::max(journal.cursor, row.revision);
    }
    return {};
  });
  if (!written) {
    // Undone in reverse because a row may appear twice; its first record, holding the original
    // state, must be restored last.
    for (auto u = undo.rbegin(); u != undo.rend(); ++u) {
      if (u->seen)
        seen[u->key] = *u->seen;
      else
        seen.erase(u->key);
      if (u->pending)
        pending.insert_or_assign(u->key, std::move(*u->pending));
      else
        pending.erase(u->key);
    }
    journal.cursor = cursorBefore;
    return written;
  }
  m.changed = m.changed || changed;
  for (const auto& a : applied) afterApply(store, a, m.active);
  return rowError;
}

Result<ordered_json> ProgressManager::exchange(const Context& ctx, std::string_view activeKey) {
  std::unique_lock lock(mu);
  SyncCredentials c = credentials();
  if (!c.usable()) return statusOnly("unpaired");
  activate(c.identity);
  // Set before the busy check, so a call turned away as busy still tells the running exchange what
  // is playing now.
  active = std::string(activeKey);
  if (busy) return statusOnly("busy");
  busy = true;
  const int64_t startEpoch = epoch;

  ExchangeBody body;
  body.data.after = journal.cursor;
  std::map<std::string, int64_t> sent;  // row key -> nonce sent
  {
    const auto& pending = *journal.pending;
    // Sorted by nonce so the oldest changes go first: nonces 9, 4 and 7 with room for two send 4
    // and 7. The pointers refer to keys in pending, which does not change within this block.
    std::vector<std::pair<int64_t, const std::string*>> byNonce;
    byNonce.reserve(pending.size());
    for (const auto& [k, o] : pending) byNonce.emplace_back(o.nonce, &k);
    size_t kept = std::min(byNonce.size(), kExchangeChanges);
    std::partial_sort(byNonce.begin(), byNonce.begin() + static_cast<std::ptrdiff_t>(kept), byNonce.end());
    for (size_t i = 0; i < kept; i++) {
      const std::string& k = *byNonce[i].second;
      const OutboxEvent& o = pending.at(k);
      auto text = encodeJson(o.event);
      if (!text) continue;
      auto sealed = seal(*c.key, *text, listenLabel(c.identity, k));
      // A change that cannot be sealed now stays in the outbox for a later exchange.
      if (!sealed) continue;
      body.data.changes.push_back(ProgressChange{k, o.base, std::move(*sealed)});
      sent.emplace(k, o.nonce);
    }
  }

  // Failing to prepare preferences or downloads does not stop the exchange: preferences go out
  // empty and downloads as null.
  auto prefs = preparePreferences(store, c.identity, *c.key);
  if (prefs) body.data.preferences = prefs->changes;
  auto downloads = prepareDownloads(c.identity, *c.key);
  if (downloads) body.data.downloads = PartRequest{journal.downloadCursor, std::move(*downloads)};
  // The snapshot the catalog changes were prepared from is kept, because receiveCatalog needs the
  // same one after the reply.
  State prepared = store.snapshot();
  auto catalog = prepareCatalog(c.identity, *c.key, prepared);
  body.data.catalog = PartRequest{journal.catalogCursor, std::move(catalog.changes)};

  auto text = encodeJson(body);
  if (!text) {
    busy = false;
    return std::unexpected(text.error());
  }
  // The network call runs without mu, so recording and resetCursor can proceed meanwhile. The
  // journal may therefore differ afterwards, and the checks below must come before any use of the
  // reply.
  lock.unlock();
  auto reply = rpc(ctx, "desktop", c.token, *text);
  lock.lock();
  busy = false;

  SyncCredentials now = credentials();
  if (now.token != c.token || now.identity != c.identity) return statusOnly("unpaired");
  if (!reply) return std::unexpected(reply.error());
  // The journal in memory may belong to another identity if pairing switched away and back during
  // the call.
  if (identity != now.identity) return statusOnly("unpaired");
  // A whole library arrived meanwhile: nothing of this reply may count as seen.
  if (epoch != startEpoch) return statusOnly("busy");
  const std::string activeNow = active;

  bool catalogOK = false, catalogChanged = false, more = false;
  if (auto got = receiveCatalog(now.identity, *now.key, catalog.sent, reply->catalog, prepared); got) {
    catalogOK = reply->catalog && reply->catalog->error.empty();
    catalogChanged = got->changed;
    more = got->more;
  }

  // These references are taken only after the call, since activate or resetCursor may have
  // replaced the contents in between.
  auto& seen = *journal.seen;
  auto& pending = *journal.pending;
  for (const auto& row : reply->accepted) {
    auto s = sent.find(row.key);
    // Confirmations count only for rows sent in this exchange.
    if (s == sent.end() || row.revision <= 0) continue;
    seen[row.key] = row.revision;
    if (auto p = pending.find(row.key); p != pending.end()) {
      // If nonce 8 was sent and 8 is still pending, the change is done. If 9 is pending, it stays
      // and takes the confirmed revision as its base.
      if (p->second.nonce == s->second)
        pending.erase(p);
      else
        p->second.base = row.revision;  // recorded again in flight: the newer change follows the stored one
    }
  }

  Merge merge{activeNow};
  if (auto merged = mergeRows(merge, now, reply->conflicts, reply->rows); !merged)
    return std::unexpected(merged.error());
  bool changed = merge.changed;

  bool downloadsOK = false;
  if (auto got = receiveDownloads(now.identity, *now.key, reply->downloads); got) {
    downloadsOK = reply->downloads && reply->downloads->error.empty();
    changed = changed || *got;
    if (downloadsOK) more = more || reply->downloads->more;
  }

  // Written after the library, so a stop between the two brings rows again instead of skipping
  // them.
  if (auto p = persist(); !p) return std::unexpected(p.error());

  // With nothing playing, this removes audio that afterApply had to spare: downloads that are
  // dismissed, or finished and not favorites. The loop runs over a snapshot, apart from the live
  // state that cleanup works on.
  if (activeNow.empty()) {
    State s = store.snapshot();
    for (const auto& [k, e] : s.entries)
      if (e.downloaded && (e.dismissed || (e.completed && !e.favorite))) store.cleanupCompleted(k);
  }

  bool prefsChanged = false, prefsPending = false, prefsOK = false;
  static const std::map<std::string, int64_t> noneSent;
  // If preparing failed nothing was sent, so an empty map is passed and preferencesOK stays false,
  // though received preferences are still handled.
  if (auto got = receivePreferences(store, now.identity, *now.key, prefs ? prefs->sent : noneSent, reply->preferences);
      got) {
    prefsChanged = got->changed;
    prefsPending = got->pending;
    prefsOK = prefs.has_value() && reply->preferences && reply->preferences->error.empty();
  }

  // Here pending counts the changes left after the merge, more covers catalog and downloads as
  // well, and progressMore covers the listening rows alone.
  return ordered_json{
      {"status", "paired"},
      {"username", now.username},
      {"changed", changed},
      {"catalogChanged", catalogChanged},
      {"catalogOK", catalogOK},
      {"pending", static_cast<int64_t>(pending.size())},
      {"more", more || reply->more},
      {"downloadsOK", downloadsOK},
      {"progressMore", reply->more},
      {"preferencesChanged", prefsChanged},
      {"preferencesPending", prefsPending},
      {"preferencesOK", prefsOK},
  };
}
