// The catalogue items that follow the account: subscriptions, favourites,
// per-podcast orders and the two kinds of exclusion. Each item is one row whose
// plaintext is a CatalogEvent carrying the item's whole current value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "library/error.h"
#include "library/store.h"

// The row key of an item: lower-case hex HMAC-SHA256 under the library key of
// "brivane-catalog-id-v1:<kind>:<id>". Fails only when the cryptography does.
Result<std::string> catalogKey(std::span<const uint8_t> libraryKey, std::string_view kind, std::string_view id);

// The item's value in this library: "1"/"0", or for "order" "oldest", "newest"
// or "default" (no order of its own). An unknown kind gives "0".
std::string catalogValue(const State& state, std::string_view kind, std::string_view id);

// Whether an event may be stored or applied: an HTTPS id of at most 4096 bytes,
// a valid podcast, and the id, value and episode that its kind requires.
bool validCatalog(const CatalogEvent& event);
