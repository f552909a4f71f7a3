// The shared download queue: each device publishes the episodes it holds
// downloaded as rows that are only ever added; rows from the other devices mark
// the matching entries sharedDownload, and the marked entries are fetched here
// while automatic downloading is on. Also the library changes that manage the
// flags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "library/json_fields.h"
#include "library/store.h"

// The plaintext of a download row; the episode travels without its description.
struct DownloadEvent {
  Podcast podcast;
  Episode episode;
};
void fields(Is<DownloadEvent> auto& e, auto&& m) {
  m("podcast", e.podcast);
  m("episode", e.episode);
}

inline constexpr std::string_view kDownloadIdPrefix = "brivane-download-id-v1:";
inline constexpr std::string_view kDownloadsInvalid = "fila remota inválida";

// The download row key of an episode: lower-case hex HMAC-SHA256 under the
// library key of "brivane-download-id-v1:" and the audio address. Empty only
// when the cryptography fails.
std::string downloadKey(std::string_view libraryKey, std::string_view url);
// The associated data of a download row.
std::string downloadLabel(int64_t identity, std::string_view rowKey);

// Sets or clears downloadDismissed of the entry under key; no entry is no error.
Result<> dismissDownload(Store& store, std::string_view key, bool on);
// Forgets the account the shared-download flags belong to, and every flag.
Result<> clearSharedDownloads(Store& store);
