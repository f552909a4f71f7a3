// The library of this computer: one State in memory, mirrored in library.json.
// Every change runs through mutate() under mu; it reaches the disk before anyone
// can read it, and a failed change or a failed write leaves memory and disk as before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/error.h"

struct Podcast {
  std::string title;
  std::string feed;
  std::string artwork;
  std::string author;
};

struct EpisodeChapter {
  double start = 0;
  std::string title;
};

struct Episode {
  std::string id;
  std::string title;
  std::string url;
  int64_t date = 0;
  std::string link;
  int64_t duration = 0;
  std::string description;              // omitted when empty
  std::vector<EpisodeChapter> chapters;  // omitted when empty
  std::string chaptersUrl;              // omitted when empty
};

struct Entry {
  Podcast podcast;
  Episode episode;
  double position = 0;
  double duration = 0;
  bool favorite = false;
  bool completed = false;
  bool downloaded = false;
  bool sharedDownload = false;     // omitted when false
  bool downloadDismissed = false;  // omitted when false
  bool dismissed = false;          // omitted when false
  int64_t updated = 0;
};

struct Preferences {
  std::string language = "system";
  std::string theme = "system";
  std::string order = "oldest";
  std::string downloadOrder = "oldest";
  std::string country = "PT";
  std::vector<std::string> interests = {"História", "Ciência", "Tecnologia"};
  double speed = 1;
  bool autoDownload = true;
  bool onboarded = false;
  bool localScope = false;
  std::optional<std::vector<std::string>> localOverrides;  // absent is written as null
};

// The whole catalogue row of a catalogue item; also the body of an exclusion.
struct CatalogEvent {
  std::string kind;
  std::string id;
  std::string value;
  Podcast podcast;
  std::optional<Episode> episode;  // omitted when absent
};

struct PrefJournal {
  int64_t identity = 0;
  int64_t sequence = 0;
  std::optional<std::map<std::string, int64_t>> seen;     // absent is written as null
  std::optional<std::map<std::string, int64_t>> pending;  // absent is written as null
};

struct State {
  std::map<std::string, std::string> localExtras;  // value: raw JSON text; omitted when empty
  std::map<std::string, Podcast> excludedPodcasts;  // omitted when empty
  std::map<std::string, CatalogEvent> excludedEpisodes;  // omitted when empty
  int64_t schema = 1;
  int64_t downloadIdentity = 0;  // omitted when 0
  PrefJournal preferenceSync;
  std::map<std::string, Podcast> subscriptions;
  std::map<std::string, Entry> entries;
  std::string last;
  Preferences settings;
  std::map<std::string, std::string> orders;
  std::map<std::string, int64_t> seen;
};

// The entry key: SHA-256 of the audio address, 64 lower-case hex digits.
std::string key(std::string_view url);
bool validKey(std::string_view key);

// https scheme (any case), a host, no user information, no fragment, port absent or 443.
bool isHTTPS(std::string_view address);

Result<> validatePodcast(const Podcast& p);
Result<> validateEntry(const Podcast& p, const Episode& e);

class Store {
 public:
  State snapshot() const;  // a deep copy; read it without the lock
  Result<> mutate(const std::function<Result<>(State&)>& change);
  std::filesystem::path audio(std::string_view key) const;
  const std::filesystem::path& folder() const { return dir; }

 private:
  friend Result<std::unique_ptr<Store>> loadStore(const std::filesystem::path& dir);
  Result<> saveLocked();  // caller holds mu
  mutable std::mutex mu;
  std::filesystem::path dir;
  State state;
};

Result<std::unique_ptr<Store>> loadStore(const std::filesystem::path& dir);
