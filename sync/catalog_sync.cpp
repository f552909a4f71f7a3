#include "sync/catalog_sync.h"

#include <openssl/evp.h>

namespace {

bool isFlag(std::string_view v) { return v == "1" || v == "0"; }

}  // namespace

Result<std::string> catalogKey(std::span<const uint8_t> libraryKey, std::string_view kind, std::string_view id) {
  std::string message = "brivane-catalog-id-v1:";
  message.append(kind).append(":").append(id);
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t length = 0;
  // An empty key is still a key to HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char none = 0;
  const unsigned char* keyData = libraryKey.empty() ? &none : libraryKey.data();
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, keyData, libraryKey.size(),
                 reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, sizeof mac,
                 &length)) {
    return err("falha criptográfica");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; i++) {
    out.push_back(hex[mac[i] >> 4]);
    out.push_back(hex[mac[i] & 15]);
  }
  return out;
}

std::string catalogValue(const State& state, std::string_view kind, std::string_view id) {
  const std::string item(id);
  if (kind == "order") {
    auto it = state.orders.find(item);
    if (it != state.orders.end() && (it->second == "oldest" || it->second == "newest")) return it->second;
    return "default";
  }
  if (kind == "favorite") {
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
