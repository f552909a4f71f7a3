/*
 * Names and labels the rows of the shared download queue, and changes the library's download flags
 * through Store::mutate.
 */
#include "sync/download_sync.h"

#include "library/crypto.h"

std::string downloadKey(std::string_view libraryKey, std::string_view url) {
  std::string message(kDownloadIdPrefix);
  message.append(url);
  std::string mac = hmacSha256(libraryKey, message);
  return mac.empty() ? std::string() : hexLower(mac);
}

std::string downloadLabel(int64_t identity, std::string_view rowKey) {
  std::string label = "brivane-download-v1:" + std::to_string(identity) + ":";
  label.append(rowKey);
  return label;
}

Result<> dismissDownload(Store& store, std::string_view key, bool on) {
  return store.mutate([&](State& s) -> Result<> {
    // Uses find because operator[] would create an empty entry for an unknown key.
    auto it = s.entries.find(std::string(key));
    if (it != s.entries.end()) it->second.downloadDismissed = on;
    return {};
  });
}

Result<> clearSharedDownloads(Store& store) {
  return store.mutate([](State& s) -> Result<> {
    // With 0 here, prepareDownloads sees a mismatch for any other id and resets the journal's
    // download cursor and known rows.
    s.downloadIdentity = 0;
    for (auto& [k, e] : s.entries) e.sharedDownload = false;
    return {};
  });
}
