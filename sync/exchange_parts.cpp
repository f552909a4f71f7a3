// The catalogue, shared-download and preference parts of an exchange, as far
// as this computer takes part in them for now: it sends no changes of its own
// (the request carries the journal's cursors and empty lists) and merges no
// received row; the exchange reads the reply parts only for its summary flags.
#include "sync/progress_manager.h"

ProgressManager::CatalogOutgoing ProgressManager::prepareCatalog(int64_t, std::string_view, const State&) { return {}; }

Result<ProgressManager::CatalogIncoming> ProgressManager::receiveCatalog(int64_t, std::string_view,
                                                                         const std::map<std::string, CatalogEvent>&,
                                                                         const std::optional<CatalogResponse>&,
                                                                         const State&) {
  return CatalogIncoming{};
}

Result<std::vector<ProgressChange>> ProgressManager::prepareDownloads(int64_t, std::string_view) {
  return std::vector<ProgressChange>{};
}

Result<bool> ProgressManager::receiveDownloads(int64_t, std::string_view, const std::optional<DownloadResponse>&) {
  return false;
}

Result<ProgressManager::PreferencesOutgoing> ProgressManager::preparePreferences(Store&, int64_t, std::string_view) {
  return PreferencesOutgoing{};
}

Result<ProgressManager::PreferencesIncoming> ProgressManager::receivePreferences(
    Store&, int64_t, std::string_view, const std::map<std::string, int64_t>&,
    const std::optional<PreferenceResponse>&) {
  return PreferencesIncoming{};
}
