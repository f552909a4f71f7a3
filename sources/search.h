// The directory search without the network: the request it makes and how its
// JSON reply becomes podcasts. `search` of Fetcher is a thin wrapper:
//
//   auto query = searchQuery(text, country);
//   if (!query) return std::vector<Podcast>{};         // nothing to ask
//   auto body = text(ctx, base + kSearchPath + "?" + *query, kSearchLimit);
//   if (!body) return std::unexpected(body.error());
//   return parseSearchResults(*body);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/error.h"
#include "library/store.h"

inline constexpr std::string_view kSearchPath = "/search";
inline constexpr std::size_t kSearchLimit = 8388608;  // bytes of a reply

// The form-encoded query (keys in ascending order, "+" for a space) for the
// trimmed text; nullopt when that text is empty or longer than 180 bytes, in
// which case no request is made and the answer is an empty list. A country
// other than exactly 2 bytes long is sent as "PT".
std::optional<std::string> searchQuery(std::string_view text, std::string_view country);

// The podcasts of a reply in the directory's order: only HTTPS feeds, one per
// feed address, none without a collection name. A reply that is not JSON of
// the expected shape fails with the reader's message.
Result<std::vector<Podcast>> parseSearchResults(std::string_view body);
