/*
 * Turns the library's catalogue state into events filed under keyed row names, and reads single
 * values back for comparison. catalogLocal passes each candidate through validCatalog and names it
 * with a RowKeyer over the prefix, kind, ":" and id. catalogKey joins the same pieces into one
 * message, so both give the same key. receiveCatalog recomputes that key from a decoded event, so
 * the pieces and their order must stay the same everywhere.
 */
#include "sync/catalog_sync.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "library/crypto.h"

namespace {

bool isFlag(std::string_view v) { return v == "1" || v == "0"; }

}  // namespace

Result<std::string> catalogKey(std::span<const uint8_t> libraryKey, std::string_view kind, std::string_view id) {
  std::string message(kCatalogIdPrefix);
  message.append(kind).append(":").append(id);
  std::string mac =
      hmacSha256(std::string_view(reinterpret_cast<const char*>(libraryKey.data()), libraryKey.size()), message);
  if (mac.empty()) return err("falha criptográfica");
  return hexLower(mac);
}

// Absence has a value too: prepareCatalog uses it to publish a removed item as "0" or "default",
// and applyCatalog compares two results to notice a change made during an exchange.
std::string catalogValue(const State& state, std::string_view kind, std::string_view id) {
  const std::string item(id);
  if (kind == "order") {
    auto it = state.orders.find(item);
    if (it != state.orders.end() && (it->second == "oldest" || it->second == "newest")) return it->second;
    return "default";
  }
  if (kind == "favorite") {
    // Entries are filed under key(id), the other collections under the id itself.
    auto it = state.entries.find(key(id));
    return it != state.entries.end() && it->second.favorite ? "1" : "0";
  }
  if (kind == "subscription") return state.subscriptions.contains(item) ? "1" : "0";
  if (kind == "excludeEpisode") return state.excludedEpisodes.contains(item) ? "1" : "0";
  if (kind == "excludePodcast") return state.excludedPodcasts.contains(item) ? "1" : "0";
  return "0";
}

bool validCatalog(const CatalogEvent& event) {
  if (event.id.size() > 4096 || !isHTTPS(event.id) || !validatePodcast(event.podcast)) return false;
  const std::string& kind = event.kind;
  if (kind == "order") {
    // The id must match the feed, or the episode's url for episode kinds, so the row key and the
    // podcast or episode carried cannot name different items.
    return event.id == event.podcast.feed &&
           (event.value == "oldest" || event.value == "newest" || event.value == "default");
  }
  if (kind == "subscription" || kind == "excludePodcast") {
    return event.id == event.podcast.feed && isFlag(event.value);
  }
  if (kind == "favorite" || kind == "excludeEpisode") {
    return event.episode && event.episode->url == event.id && validateEntry(event.podcast, *event.episode) &&
           isFlag(event.value);
  }
  return false;
}

// The same text must be rebuilt to unseal a row, so changing its format makes rows already sealed
// unreadable.
std::string catalogLabel(int64_t identity, std::string_view rowKey) {
  std::string label = "brivane-catalog-v1:" + std::to_string(identity) + ":";
  label.append(rowKey);
  return label;
}

// A failure at any step leaves keyed null, which operator() reports as an empty key.
RowKeyer::RowKeyer(std::string_view libraryKey) {
  mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return;
  keyed = EVP_MAC_CTX_new(mac);
  if (!keyed) return;
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  if (libraryKey.empty() ||
      !EVP_MAC_init(keyed, reinterpret_cast<const unsigned char*>(libraryKey.data()), libraryKey.size(), params)) {
    EVP_MAC_CTX_free(keyed);
    keyed = nullptr;
  }
}

RowKeyer::~RowKeyer() {
  // Both calls accept null, so a half-built object is released correctly; copying is deleted
  // because two owners would free the same handles.
  EVP_MAC_CTX_free(keyed);
  EVP_MAC_free(mac);
}

std::string RowKeyer::operator()(std::string_view a, std::string_view b, std::string_view c,
                                 std::string_view d) const {
  if (!keyed) return {};
  // Works on a copy because update and final consume the context; keyed stays as it was just after
  // keying, ready for the next call.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed);
  if (!ctx) return {};
  bool ok = true;
  for (std::string_view piece : {a, b, c, d}) {
    // Pieces run together with no separator, so callers pass ":" themselves.
    if (ok && !piece.empty())
      ok = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) == 1;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  ok = ok && EVP_MAC_final(ctx, out, &len, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) return {};
  return hexLower(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::map<std::string, CatalogEvent> catalogLocal(std::string_view libraryKey, const State& state) {
  std::map<std::string, CatalogEvent> local;
  RowKeyer rowKey(libraryKey);
  auto add = [&](CatalogEvent&& ev) {
    if (!validCatalog(ev)) return;
    std::string k = rowKey(kCatalogIdPrefix, ev.kind, ":", ev.id);
    if (!k.empty()) local.insert_or_assign(std::move(k), std::move(ev));
  };
  // The episode as a row carries it: no page data.
  auto bare = [](const Episode& e, bool withChapters) {
    // Fields are copied by name, so one added to Episode stays out of events until it is listed
    // here.
    Episode out;
    out.id = e.id;
    out.title = e.title;
    out.url = e.url;
    out.date = e.date;
    out.link = e.link;
    out.duration = e.duration;
    if (withChapters) {
      out.chapters = e.chapters;
      out.chaptersUrl = e.chaptersUrl;
    }
    return out;
  };

  for (const auto& [feed, p] : state.excludedPodcasts) add(CatalogEvent{"excludePodcast", feed, "1", p, std::nullopt});
  for (const auto& [_, stored] : state.excludedEpisodes) {
    CatalogEvent ev{stored.kind, stored.id, stored.value, stored.podcast, std::nullopt};
    if (stored.episode) ev.episode = bare(*stored.episode, false);
    add(std::move(ev));
  }
  for (const auto& [feed, p] : state.subscriptions) add(CatalogEvent{"subscription", feed, "1", p, std::nullopt});
  for (const auto& [_, e] : state.entries) {
    // Only favourites that are on are listed; prepareCatalog derives the "0" from a known row
    // missing here.
    if (e.favorite) add(CatalogEvent{"favorite", e.episode.url, "1", e.podcast, bare(e.episode, true)});
  }
  for (const auto& [feed, order] : state.orders) {
    auto sub = state.subscriptions.find(feed);
    // An order may exist without a subscription, and orders hold no podcast, so a minimal one is
    // built around the feed.
    Podcast p = sub != state.subscriptions.end() ? sub->second : Podcast{"Podcast RSS", feed, "", ""};
    add(CatalogEvent{"order", feed, order, std::move(p), std::nullopt});
  }
  return local;
}
