/*
 * Carries the library out to, and in from, one sealed text held at the account. On sending, sync()
 * runs the store's state through makeSnapshot() and snapshotText(), then seals the result; on
 * receiving, openSnapshot() unseals, decodes and validates before mergeSnapshot() touches the
 * state. Both directions first ask for the current revision and stop when it is not the one the
 * caller named. The manager's mu is held for the whole of sync(), its requests included.
 */
#include "pairing/snapshot.h"

#include <openssl/crypto.h>

#include "library/json_codec.h"
#include "pairing/pair.h"
#include "pairing/pair_manager.h"
#include "secrets/base64.h"

using nlohmann::ordered_json;

namespace {

// Inclusive bound for withinEpisode(): 604800 passes, 604800.5 does not, and neither does
// infinity.
constexpr double kLongestPosition = 604800;

bool orderWord(std::string_view v) { return v == "oldest" || v == "newest"; }

// A position a copy may carry: NaN fails both comparisons.
bool withinEpisode(double seconds) { return seconds >= 0 && seconds <= kLongestPosition; }

// The raw library key, wiped on every way out of a transfer.
struct KeyBytes {
  std::string bytes;
  ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

Result<> SyncSnapshot::validate() const {
  // The speed test is a negated range so that NaN, which fails both comparisons, is refused too;
  // 0.5 and 3 themselves pass. Checking the counts first bounds the loops below.
  if (schema != 1 || subscriptions.size() > kSnapshotItems || entries.size() > kSnapshotItems ||
      orders.size() > kSnapshotItems || !orderWord(order) || !orderWord(downloadOrder) ||
      !(speed >= 0.5 && speed <= 3))
    return err("biblioteca inválida");
  for (const auto& p : subscriptions)
    if (auto r = validatePodcast(p); !r) return r;
  for (const auto& e : entries) {
    if (auto r = validateEntry(e.podcast, e.episode); !r) return r;
    if (!withinEpisode(e.position) || !withinEpisode(e.duration)) return err("posição inválida");
  }
  for (const auto& [feed, value] : orders)
    if (!isHTTPS(feed) || !orderWord(value)) return err("ordenação inválida");
  // An empty last means no episode. Whether a named one exists is settled in mergeSnapshot(), once
  // the entries are in.
  if (!last.empty() && !validKey(last)) return err("último episódio inválido");
  return {};
}

SyncSnapshot makeSnapshot(const State& s) {
  SyncSnapshot out;
  out.schema = 1;
  out.order = s.settings.order;
  out.downloadOrder = s.settings.downloadOrder;
  out.speed = s.settings.speed;
  out.orders = s.orders;
  out.last = s.last;
  out.subscriptions.reserve(s.subscriptions.size());
  for (const auto& [_, p] : s.subscriptions) out.subscriptions.push_back(p);
  for (const auto& [k, e] : s.entries) {
    // An entry at 0 seconds with no other reason to stay is dropped, one at 0.5 is kept. Written
    // as !(position > 0), the test also treats a NaN position as not started.
    if (k != s.last && !e.favorite && !e.completed && !(e.position > 0)) continue;
    Entry copy = e;
    // Downloads belong to this computer; descriptions come back with the feed.
    copy.downloaded = false;
    copy.sharedDownload = false;
    copy.downloadDismissed = false;
    copy.episode.description.clear();
    out.entries.push_back(std::move(copy));
  }
  return out;
}

Result<std::string> snapshotText(const State& s) {
  auto text = encodeJson(makeSnapshot(s));
  // The limit is on encoded bytes, so it can be tested only after encoding; a failed encoding is
  // reported in the same words.
  if (!text || text->size() > kSnapshotLimit) return err(std::string(kSnapshotTooLarge));
  return text;
}

Result<SyncSnapshot> openSnapshot(std::string_view key, std::string_view sealed, std::string_view label) {
  auto plain = unseal(key, sealed, label);
  if (!plain) return err(std::string(kSnapshotSealed));
  SyncSnapshot copy;
  auto decoded = decodeJson(*plain, copy);
  // Wiped before the decoding result is looked at, so the plaintext goes on failure too.
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!decoded) return std::unexpected(decoded.error());
  if (auto v = copy.validate(); !v) return std::unexpected(v.error());
  return copy;
}

void mergeSnapshot(State& s, const SyncSnapshot& copy) {
  s.subscriptions.clear();
  // Keyed by feed: when the copy lists a feed twice, the later one stays.
  for (const auto& p : copy.subscriptions) s.subscriptions.insert_or_assign(p.feed, p);
  // Entries the copy leaves out remain in the library, so their marks have to be cleared here;
  // otherwise a favourite removed elsewhere would survive. The loop below brings in the marks the
  // copy carries.
  for (auto& [_, e] : s.entries) e.favorite = false;
  for (const auto& e : copy.entries) {
    std::string k = key(e.episode.url);
    Entry next = e;
    // Flags in the received text are not taken. A new entry starts with none; a known one gets its
    // local flags back before it is overwritten, so its position becomes the copy's while a set
    // downloaded stays true.
    next.downloaded = next.sharedDownload = next.downloadDismissed = false;
    if (auto it = s.entries.find(k); it != s.entries.end()) {
      next.downloaded = it->second.downloaded;
      next.sharedDownload = it->second.sharedDownload;
      next.downloadDismissed = it->second.downloadDismissed;
      it->second = std::move(next);
    } else {
      s.entries.emplace(std::move(k), std::move(next));
    }
  }
  s.orders = copy.orders;
  // Must follow the entry loop, since last may name an entry that has just come in. One that was
  // already here counts as well.
  s.last = !copy.last.empty() && s.entries.contains(copy.last) ? copy.last : std::string();
}

Result<SyncSnapshot> receiveSnapshot(Store& store, std::string_view key, std::string_view sealed,
                                     std::string_view label) {
  auto copy = openSnapshot(key, sealed, label);
  if (!copy) return copy;
  // Opening and validation are over by now, so the change works on a checked copy and the merge
  // has no error of its own to return.
  auto applied = store.mutate([&](State& s) -> Result<> {
    mergeSnapshot(s, *copy);
    return {};
  });
  if (!applied) return std::unexpected(applied.error());
  return copy;
}

Result<ordered_json> PairManager::sync(const Context& ctx, std::string_view direction, int64_t revision) {
  std::lock_guard lock(mu);
  if (creds.token.empty()) return err(std::string(kNotPaired));
  KeyBytes key;
  // A decoding error leaves bytes empty and falls to the size check below, so both cases give one
  // message.
  if (auto decoded = base64Decode(creds.libraryKey); decoded) key.bytes = std::move(*decoded);
  if (key.bytes.size() != 32) return err("chave local inválida");
  // For identity 42 the label is brivane-library-v1:42. Sealing and opening must use the same one.
  std::string label = std::string(kLibraryLabel) + std::to_string(creds.identity);

  // The current revision is asked for whatever the direction, so that a copy
  // changed since the user looked is neither overwritten nor applied.
  auto current = desktop(ctx, "get", ordered_json::object());
  if (!current) return std::unexpected(current.error());

  if (direction == "inspect") return ordered_json{{"revision", current->revision}, {"updated_at", current->updatedAt}};

  if (direction == "send") {
    // If the user saw revision 7 and the account is now at 8, nothing is sent.
    if (revision != current->revision) return err(std::string(kSnapshotConflict));
    auto text = snapshotText(store.snapshot());
    if (!text) return std::unexpected(text.error());
    auto sealed = seal(key.bytes, *text, label);
    if (!sealed) return std::unexpected(sealed.error());
    auto put = desktop(ctx, "put", ordered_json{{"revision", revision}, {"ciphertext", std::move(*sealed)}});
    if (!put) return std::unexpected(put.error());
    return ordered_json{{"revision", put->revision}};
  }

  if (direction == "receive") {
    // Revision 0 stands for no published copy and is tested first; otherwise a caller naming
    // revision 5 would be told of a conflict instead.
    if (current->revision == 0) return err(std::string(kNoSnapshot));
    if (revision != current->revision) return err(std::string(kSnapshotConflict));
    auto copy = receiveSnapshot(store, key.bytes, current->ciphertext, label);
    if (!copy) return std::unexpected(copy.error());
    return ordered_json{{"revision", current->revision},
                        {"subscriptions", copy->subscriptions.size()},
                        {"entries", copy->entries.size()}};
  }

  return err("ação inválida");
}
