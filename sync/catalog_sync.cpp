#include "sync/catalog_sync.h"

#include "library/crypto.h"

namespace {

bool isFlag(std::string_view v) { return v == "1" || v == "0"; }

}  // namespace

Result<std::string> catalogKey(std::span<const uint8_t> libraryKey, std::string_view kind, std::string_view id) {
  std::string message = "brivane-catalog-id-v1:";
  message.append(kind).append(":").append(id);
  std::string mac =
      hmacSha256(std::string_view(reinterpret_cast<const char*>(libraryKey.data()), libraryKey.size()), message);
  if (mac.empty()) return err("falha criptográfica");
  return hexLower(mac);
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
