// Per-computer extras that the server itself reads: the per-podcast automatic
// download override, and the cleaning of chapter lists from outside.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "library/json_fields.h"
#include "library/store.h"

// One podcast's options in the local extra "podcast-options"; absent or null
// members follow the general setting.
struct PodcastOverride {
  std::optional<double> speed;
  std::optional<bool> automatic;
  std::optional<bool> silence;
};

void fields(Is<PodcastOverride> auto& o, auto&& m) {
  m("speed", o.speed);
  m("auto", o.automatic);
  m("silence", o.silence);
}

// Whether new episodes of the feed download automatically: its override,
// else the autoDownload setting (also when the options do not decode).
bool autoFor(std::string_view feed, const State& s);

// At most 300 chapters, finite starts within a week, non-blank titles trimmed
// and cut to 200 characters, the first of equal starts kept, sorted by start.
std::vector<EpisodeChapter> normalizeChapters(const std::vector<EpisodeChapter>& chapters);

// 1 to 120 of A-Z a-z 0-9 _ : -
bool validExtraKey(std::string_view key);
