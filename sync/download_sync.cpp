#include "sync/download_sync.h"

Result<> dismissDownload(Store& store, std::string_view key, bool on) {
  return store.mutate([&](State& s) -> Result<> {
    auto it = s.entries.find(std::string(key));
    if (it != s.entries.end()) it->second.downloadDismissed = on;
    return {};
  });
}

Result<> clearSharedDownloads(Store& store) {
  return store.mutate([](State& s) -> Result<> {
    s.downloadIdentity = 0;
    for (auto& [k, e] : s.entries) e.sharedDownload = false;
    return {};
  });
}
