// The catalogue items that follow the account: subscriptions, favourites,
// per-podcast orders and the two kinds of exclusion. Each item is one row whose
// plaintext is a CatalogEvent carrying the item's whole current value.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "library/error.h"
#include "library/store.h"

inline constexpr std::string_view kCatalogIdPrefix = "brivane-catalog-id-v1:";
inline constexpr std::string_view kCatalogInvalid = "catálogo remoto inválido";

// The row key of an item: lower-case hex HMAC-SHA256 under the library key of
// "brivane-catalog-id-v1:<kind>:<id>". Fails only when the cryptography does.
Result<std::string> catalogKey(std::span<const uint8_t> libraryKey, std::string_view kind, std::string_view id);

// The associated data of a catalogue row.
std::string catalogLabel(int64_t identity, std::string_view rowKey);

// The item's value in this library: "1"/"0", or for "order" "oldest", "newest"
// or "default" (no order of its own). An unknown kind gives "0".
std::string catalogValue(const State& state, std::string_view kind, std::string_view id);

// Whether an event may be stored or applied: an HTTPS id of at most 4096 bytes,
// a valid podcast, and the id, value and episode that its kind requires.
bool validCatalog(const CatalogEvent& event);

// The catalogue of this library by row key: every excluded podcast and
// episode, subscription, favourite and order that makes a valid event. Page
// data (descriptions, chapters of exclusions) stays out of the events.
std::map<std::string, CatalogEvent> catalogLocal(std::string_view libraryKey, const State& state);

// Row keys of one library key, many at a time: the keyed MAC is set up once
// and copied for each key instead of being fetched and keyed again.
class RowKeyer {
 public:
  explicit RowKeyer(std::string_view libraryKey);
  ~RowKeyer();
  RowKeyer(const RowKeyer&) = delete;
  RowKeyer& operator=(const RowKeyer&) = delete;
  // Lower-case hex HMAC-SHA256 over the pieces in order; empty when the
  // cryptography fails.
  std::string operator()(std::string_view a, std::string_view b = {}, std::string_view c = {},
                         std::string_view d = {}) const;

 private:
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;
};
