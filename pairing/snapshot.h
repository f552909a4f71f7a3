// The whole library as one sealed copy at the account: what a copy carries,
// what a received copy must satisfy, and how it replaces this computer's
// library. The transfer itself is sync() of PairManager (snapshot.cpp).
//
// A copy is sealed under the library key with the label kLibraryLabel and the
// account's identity, so the service keeps it without reading it; the service
// numbers its copies, and a transfer names the revision the user saw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "library/error.h"
#include "library/json_fields.h"
#include "library/store.h"

// The document that is sealed. Members in this order. Decoded over a fresh
// value, so a missing schema, order or speed fails validate().
struct SyncSnapshot {
  int64_t schema = 0;
  std::vector<Podcast> subscriptions;
  std::vector<Entry> entries;
  std::string order;
  std::string downloadOrder;
  std::map<std::string, std::string> orders;  // feed address -> "oldest" | "newest"
  std::string last;
  double speed = 0;

  // The first rule broken, in a fixed order, in the user's words.
  Result<> validate() const;
};
void fields(Is<SyncSnapshot> auto& s, auto&& m) {
  m("schema", s.schema);
  m("subscriptions", s.subscriptions);
  m("entries", s.entries);
  m("order", s.order);
  m("downloadOrder", s.downloadOrder);
  m("orders", s.orders);
  m("last", s.last);
  m("speed", s.speed);
}

inline constexpr std::string_view kLibraryLabel = "brivane-library-v1:";
inline constexpr std::size_t kSnapshotLimit = 510000;   // bytes of an encoded copy to send
inline constexpr std::size_t kSnapshotItems = 5000;     // subscriptions, entries, orders each
inline constexpr std::string_view kSnapshotConflict = "snapshot_conflict";
inline constexpr std::string_view kSnapshotTooLarge = "Biblioteca demasiado grande para esta versão.";
inline constexpr std::string_view kNoSnapshot =
    "Ainda não existe biblioteca publicada. Envia-a primeiro a partir do telemóvel.";
inline constexpr std::string_view kSnapshotSealed = "A biblioteca não pode ser desencriptada.";

// The copy of a library: every subscription; the entries worth carrying (the
// last played, favourites, finished or started ones) without their download
// flags and descriptions; the orders and three settings.
SyncSnapshot makeSnapshot(const State& s);

// makeSnapshot as the JSON that is sealed; kSnapshotTooLarge above kSnapshotLimit.
Result<std::string> snapshotText(const State& s);

// The sealed copy opened under the 32 key bytes and the account's label,
// decoded and validated. Not opening is kSnapshotSealed; a decoding error and
// a broken rule come back as they are.
Result<SyncSnapshot> openSnapshot(std::string_view key, std::string_view sealed, std::string_view label);

// openSnapshot, then mergeSnapshot in one change of the store. On any
// failure the library stays as it was. Gives the copy applied.
Result<SyncSnapshot> receiveSnapshot(Store& store, std::string_view key, std::string_view sealed,
                                     std::string_view label);

// The change that takes a validated copy into the library: subscriptions and
// orders replaced, every favourite mark from the copy alone, the copy's
// entries over the library's with the local download flags kept, last kept
// only when its entry exists. Settings, exclusions, extras and the sync
// bookkeeping stay.
void mergeSnapshot(State& s, const SyncSnapshot& copy);
