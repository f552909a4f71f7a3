// The catalogue, shared-download and preference parts of an exchange. Each is
// built while the request is prepared and merged after the reply, both under
// mu. A bad row drops its own part whole: that part's journal members and the
// library stay as they were, and the other parts are merged as usual.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "library/json_codec.h"
#include "sync/catalog_sync.h"
#include "sync/download_sync.h"
#include "sync/preferences_sync.h"
#include "sync/progress_manager.h"

namespace {

// The plaintext of a preference row.
struct PreferenceRow {
  std::optional<nlohmann::json> value;
};
void fields(Is<PreferenceRow> auto& r, auto&& m) { m("value", r.value); }

// A row's JSON within the bound; past it, once more without the artwork and
// the episode's link; nothing when even that is too large.
template <class Event>
std::optional<std::string> boundedText(Event& ev, Episode* episode) {
  auto text = encodeJson(ev);
  if (text && text->size() > kListenEventLimit) {
    ev.podcast.artwork.clear();
    if (episode) episode->link.clear();
    text = encodeJson(ev);
  }
  if (!text || text->size() > kListenEventLimit) return std::nullopt;
  return std::move(*text);
}

// Speed 1 travels as 1, as every other number this program writes.
nlohmann::json wireValue(nlohmann::json v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) return static_cast<int64_t>(d);
  }
  return v;
}

bool overridden(const Preferences& settings, std::string_view name) {
  if (!settings.localOverrides) return false;
  const auto& o = *settings.localOverrides;
  return std::find(o.begin(), o.end(), name) != o.end();
}

// One received catalogue event on the live library. False when the item stays
// as it is: changed here while the exchange was in flight (its value differs
// from the one at preparation), or already holding the received value.
bool applyCatalog(State& s, const State& prepared, const CatalogEvent& ev) {
  std::string now = catalogValue(s, ev.kind, ev.id);
  if (now != catalogValue(prepared, ev.kind, ev.id) || now == ev.value) return false;
  const bool on = ev.value == "1";
  if (ev.kind == "order") {
    if (ev.value == "default")
      s.orders.erase(ev.id);
    else
      s.orders[ev.id] = ev.value;
  } else if (ev.kind == "favorite") {
    auto [it, fresh] = s.entries.try_emplace(key(ev.id));
    Entry& e = it->second;
    if (fresh) {
      e.podcast = ev.podcast;
      e.episode = *ev.episode;
      e.duration = static_cast<double>(ev.episode->duration);
    }
    e.favorite = on;
  } else if (ev.kind == "subscription") {
    if (on) {
      s.subscriptions[ev.id] = ev.podcast;
    } else {
      s.subscriptions.erase(ev.id);
      s.seen.erase(ev.id);
    }
  } else if (ev.kind == "excludePodcast") {
    if (on)
      s.excludedPodcasts[ev.id] = ev.podcast;
    else
      s.excludedPodcasts.erase(ev.id);
  } else if (ev.kind == "excludeEpisode") {
    if (on)
      s.excludedEpisodes[ev.id] = ev;
    else
      s.excludedEpisodes.erase(ev.id);
  }
  return true;
}

}  // namespace

// ---- catalogue

ProgressManager::CatalogOutgoing ProgressManager::prepareCatalog(int64_t id, std::string_view libraryKey,
                                                                 const State& prepared) {
  CatalogOutgoing out;
  if (!journal.catalogKnown) journal.catalogKnown.emplace();
  const auto& known = *journal.catalogKnown;
  auto local = catalogLocal(libraryKey, prepared);
  // An item removed here keeps its row, now with the value that means absent.
  for (const auto& [k, c] : known) {
    if (local.contains(k)) continue;
    CatalogEvent gone = c.event;
    gone.value = catalogValue(prepared, gone.kind, gone.id);
    local.emplace(k, std::move(gone));
  }
  for (auto& [k, ev] : local) {
    auto agreed = known.find(k);
    if (agreed != known.end() && agreed->second.event.value == ev.value) continue;
    auto text = boundedText(ev, ev.episode ? &*ev.episode : nullptr);
    if (!text) continue;
    auto sealed = seal(libraryKey, *text, catalogLabel(id, k));
    if (!sealed) continue;
    out.changes.push_back(ProgressChange{k, agreed != known.end() ? agreed->second.revision : 0, std::move(*sealed)});
    out.sent.emplace(k, std::move(ev));
    if (out.changes.size() == kExchangeChanges) break;
  }
  return out;
}

Result<ProgressManager::CatalogIncoming> ProgressManager::receiveCatalog(
    int64_t id, std::string_view libraryKey, const std::map<std::string, CatalogEvent>& sent,
    const std::optional<CatalogResponse>& reply, const State& prepared) {
  if (!reply || !reply->error.empty()) return CatalogIncoming{};
  static const std::map<std::string, CatalogKnown> none;
  const auto& known = journal.catalogKnown ? *journal.catalogKnown : none;
  // What this reply changes in catalogKnown, kept apart until the whole part
  // has been read: a bad row leaves the journal as it was.
  std::map<std::string, CatalogKnown> updates;
  auto revisionOf = [&](const std::string& k) -> int64_t {
    if (auto u = updates.find(k); u != updates.end()) return u->second.revision;
    if (auto c = known.find(k); c != known.end()) return c->second.revision;
    return 0;
  };

  for (const auto& row : reply->accepted) {
    auto s = sent.find(row.key);
    if (s == sent.end() || row.revision <= revisionOf(row.key)) continue;
    updates.insert_or_assign(row.key, CatalogKnown{row.revision, s->second});
  }

  RowKeyer rowKey(libraryKey);
  std::vector<std::pair<std::string, CatalogEvent>> decoded;
  auto handle = [&](const ProgressRow& row) -> Result<> {
    if (revisionOf(row.key) >= row.revision) return {};
    if (!validKey(row.key) || row.revision <= 0) return err(std::string(kCatalogInvalid));
    auto plain = unseal(libraryKey, row.ciphertext, catalogLabel(id, row.key));
    if (!plain) return std::unexpected(plain.error());
    CatalogEvent ev;
    if (!decodeJson(*plain, ev) || !validCatalog(ev) || rowKey(kCatalogIdPrefix, ev.kind, ":", ev.id) != row.key)
      return err(std::string(kCatalogInvalid));
    updates.insert_or_assign(row.key, CatalogKnown{row.revision, ev});
    decoded.emplace_back(row.key, std::move(ev));
    return {};
  };
  int64_t cursor = journal.catalogCursor;
  for (const auto& row : reply->conflicts)
    if (auto h = handle(row); !h) return std::unexpected(h.error());
  for (const auto& row : reply->rows) {
    if (auto h = handle(row); !h) return std::unexpected(h.error());
    cursor = std::max(cursor, row.revision);
  }

  bool changed = false;
  if (!decoded.empty()) {
    // A row that came twice (as a conflict and again as a row) counts with its
    // newest content only; the first would otherwise look like a change made here.
    std::map<std::string_view, size_t> newest;
    for (size_t i = 0; i < decoded.size(); i++) newest[decoded[i].first] = i;
    auto applied = store.mutate([&](State& s) -> Result<> {
      changed = false;
      for (size_t i = 0; i < decoded.size(); i++) {
        if (newest[decoded[i].first] == i && applyCatalog(s, prepared, decoded[i].second)) changed = true;
      }
      return {};
    });
    if (!applied) return std::unexpected(applied.error());
  }

  if (!journal.catalogKnown) journal.catalogKnown.emplace();
  for (auto& [k, c] : updates) journal.catalogKnown->insert_or_assign(k, std::move(c));
  journal.catalogCursor = cursor;
  return CatalogIncoming{changed, reply->more || sent.size() == kExchangeChanges};
}

// ---- shared downloads

Result<std::vector<ProgressChange>> ProgressManager::prepareDownloads(int64_t id, std::string_view libraryKey) {
  State s = store.snapshot();
  if (s.downloadIdentity != id) {
    // The flags came from another account (or from before a disconnection).
    auto forget = [id](State& st) -> Result<> {
      st.downloadIdentity = id;
      for (auto& [_, e] : st.entries) e.sharedDownload = false;
      return {};
    };
    if (auto switched = store.mutate(forget); !switched) return std::unexpected(switched.error());
    (void)forget(s);
    journal.downloadCursor = 0;
    journal.downloadKnown.reset();
  }
  if (!journal.downloadKnown) journal.downloadKnown.emplace();
  const auto& known = *journal.downloadKnown;

  std::vector<ProgressChange> changes;
  RowKeyer rowKey(libraryKey);
  for (const auto& [_, e] : s.entries) {
    if (!e.downloaded || e.completed || e.downloadDismissed) continue;
    std::string row = rowKey(kDownloadIdPrefix, e.episode.url);
    if (row.empty() || known.contains(row)) continue;
    DownloadEvent ev{e.podcast, e.episode};
    ev.episode.description.clear();
    if (!validateEntry(ev.podcast, ev.episode)) continue;
    auto text = boundedText(ev, &ev.episode);
    if (!text) continue;
    auto sealed = seal(libraryKey, *text, downloadLabel(id, row));
    if (!sealed) return std::unexpected(sealed.error());
    // Not marked known until accepted: sent again by every exchange until then.
    changes.push_back(ProgressChange{std::move(row), 0, std::move(*sealed)});
    if (changes.size() == kExchangeChanges) break;
  }
  return changes;
}

Result<bool> ProgressManager::receiveDownloads(int64_t id, std::string_view libraryKey,
                                               const std::optional<DownloadResponse>& reply) {
  if (!reply || !reply->error.empty()) return false;
  struct Kept {
    const ProgressRow* row;
    DownloadEvent event;
  };
  std::vector<Kept> kept;
  RowKeyer rowKey(libraryKey);
  for (const auto& row : reply->rows) {
    if (row.revision <= journal.downloadCursor) continue;
    auto plain = unseal(libraryKey, row.ciphertext, downloadLabel(id, row.key));
    if (!plain) return std::unexpected(plain.error());
    DownloadEvent ev;
    if (!decodeJson(*plain, ev) || !validateEntry(ev.podcast, ev.episode) ||
        rowKey(kDownloadIdPrefix, ev.episode.url) != row.key)
      return err(std::string(kDownloadsInvalid));
    kept.push_back({&row, std::move(ev)});
  }

  bool changed = false;
  if (!kept.empty()) {
    auto marked = store.mutate([&](State& s) -> Result<> {
      changed = false;
      for (const auto& k : kept) {
        auto [it, fresh] = s.entries.try_emplace(key(k.event.episode.url));
        Entry& e = it->second;
        if (fresh) {
          e.podcast = k.event.podcast;
          e.episode = k.event.episode;
          e.duration = static_cast<double>(k.event.episode.duration);
        }
        if (!e.sharedDownload) {
          e.sharedDownload = true;
          changed = true;
        }
      }
      return {};
    });
    if (!marked) return std::unexpected(marked.error());
  }

  if (!journal.downloadKnown) journal.downloadKnown.emplace();
  auto& known = *journal.downloadKnown;
  for (const auto& k : kept) {
    known[k.row->key] = true;
    journal.downloadCursor = std::max(journal.downloadCursor, k.row->revision);
  }
  for (const auto& row : reply->accepted)
    if (row.revision > 0 && validKey(row.key)) known[row.key] = true;
  return changed;
}

// ---- preferences

Result<ProgressManager::PreferencesOutgoing> ProgressManager::preparePreferences(Store& st, int64_t id,
                                                                                 std::string_view libraryKey) {
  State s = st.snapshot();
  if (s.preferenceSync.identity != id) {
    auto switched = st.mutate([id](State& live) -> Result<> {
      switchPreferenceJournal(live.preferenceSync, id);
      return {};
    });
    if (!switched) return std::unexpected(switched.error());
    switchPreferenceJournal(s.preferenceSync, id);
  }
  PreferencesOutgoing out;
  const PrefJournal& j = s.preferenceSync;
  if (!j.pending) return out;
  for (std::string_view name : syncedPreferences) {
    auto p = j.pending->find(std::string(name));
    if (p == j.pending->end() || overridden(s.settings, name)) continue;
    auto text = encodeJson(PreferenceRow{wireValue(*accountValue(name, s.settings))});
    if (!text) return std::unexpected(text.error());
    auto sealed = seal(libraryKey, *text, preferenceLabel(id, name));
    if (!sealed) return std::unexpected(sealed.error());
    int64_t base = 0;
    if (j.seen) {
      if (auto seen = j.seen->find(p->first); seen != j.seen->end()) base = seen->second;
    }
    out.changes.push_back(ProgressChange{p->first, base, std::move(*sealed)});
    out.sent.emplace(p->first, p->second);
  }
  return out;
}

Result<ProgressManager::PreferencesIncoming> ProgressManager::receivePreferences(
    Store& st, int64_t id, std::string_view libraryKey, const std::map<std::string, int64_t>& sent,
    const std::optional<PreferenceResponse>& reply) {
  if (!reply || !reply->error.empty()) return PreferencesIncoming{};
  // Every row is checked before any is applied.
  std::vector<nlohmann::json> values;
  values.reserve(reply->rows.size());
  Preferences scratch;
  for (const auto& row : reply->rows) {
    if (!isSyncedPreference(row.key) || row.revision < 1) return err(std::string(kPreferencesInvalid));
    auto plain = unseal(libraryKey, row.ciphertext, preferenceLabel(id, row.key));
    if (!plain) return std::unexpected(plain.error());
    PreferenceRow decoded;
    if (!decodeJson(*plain, decoded) || !decoded.value) return err(std::string(kPreferencesInvalid));
    if (auto r = putValue(scratch, row.key, *decoded.value, true); !r) return std::unexpected(r.error());
    values.push_back(std::move(*decoded.value));
  }

  auto merge = [&](State& s, PreferencesIncoming& in) {
    in = {};
    PrefJournal& j = s.preferenceSync;
    if (j.identity != id) return;
    if (!j.seen) j.seen.emplace();
    if (!j.pending) j.pending.emplace();
    for (const auto& row : reply->accepted) {
      auto was = sent.find(row.key);
      if (was == sent.end()) continue;
      // A newer change made during the exchange stays pending.
      if (auto p = j.pending->find(row.key); p != j.pending->end() && p->second == was->second) j.pending->erase(p);
    }
    for (size_t i = 0; i < reply->rows.size(); i++) {
      const auto& name = reply->rows[i].key;
      (*j.seen)[name] = reply->rows[i].revision;
      if (j.pending->contains(name) || overridden(s.settings, name)) continue;
      auto before = accountValue(name, s.settings);
      (void)putValue(s.settings, name, values[i], true);
      if (accountValue(name, s.settings) != before) in.changed = true;
    }
    in.pending = !j.pending->empty();
  };

  // Most exchanges bring nothing new for the settings: worked out on a copy
  // first, so that a merge that would change nothing writes nothing.
  State s = st.snapshot();
  auto before = encodeJson(s.settings).value_or("") + encodeJson(s.preferenceSync).value_or("");
  PreferencesIncoming in;
  merge(s, in);
  if (encodeJson(s.settings).value_or("") + encodeJson(s.preferenceSync).value_or("") == before) return in;
  auto merged = st.mutate([&](State& live) -> Result<> {
    merge(live, in);
    return {};
  });
  if (!merged) return std::unexpected(merged.error());
  return in;
}
