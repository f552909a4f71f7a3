/*
 * Decides automatic downloads from the state's settings and local extras, and brings chapter lists
 * and extra keys within fixed bounds, without changing its arguments.
 */
#include "library/extras_v1.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "library/json_codec.h"
#include "library/text.h"

bool autoFor(std::string_view feed, const State& s) {
  auto it = s.localExtras.find("podcast-options");
  if (it == s.localExtras.end()) return s.settings.autoDownload;
  std::map<std::string, PodcastOverride> options;
  if (!decodeJson(it->second, options)) return s.settings.autoDownload;
  auto o = options.find(std::string(feed));
  // An override of false still wins; only a missing feed or an unset member falls through to the
  // general setting.
  if (o != options.end() && o->second.automatic) return *o->second.automatic;
  return s.settings.autoDownload;
}

std::vector<EpisodeChapter> normalizeChapters(const std::vector<EpisodeChapter>& chapters) {
  std::vector<EpisodeChapter> kept;
  for (const auto& c : chapters) {
    // The limit counts kept chapters, so rejected ones use up no room. It applies in input order,
    // before the sort, so an early start listed late can be left out.
    if (kept.size() >= 300) break;
    if (!std::isfinite(c.start) || c.start < 0 || c.start > 604800) continue;
    std::string_view title = trimSpace(c.title);
    if (title.empty()) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const EpisodeChapter& k) { return k.start == c.start; })) continue;
    kept.push_back(EpisodeChapter{c.start, cutChars(title, 200)});
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return kept;
}

bool validExtraKey(std::string_view key) {
  if (key.empty() || key.size() > 120) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-';
  });
}
