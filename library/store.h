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
#include <utility>
#include <vector>

#include "library/error.h"
#include "library/json_fields.h"

struct Podcast {
  std::string title;
  std::string feed;
  std::string artwork;
  std::string author;
};
void fields(Is<Podcast> auto& p, auto&& m) {
  m("title", p.title);
  m("feed", p.feed);
  m("artwork", p.artwork);
  m("author", p.author);
}

struct EpisodeChapter {
  double start = 0;
  std::string title;
};
void fields(Is<EpisodeChapter> auto& c, auto&& m) {
  m("start", c.start);
  m("title", c.title);
}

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
void fields(Is<Episode> auto& e, auto&& m) {
  m("id", e.id);
  m("title", e.title);
  m("url", e.url);
  m("date", e.date);
  m("link", e.link);
  m("duration", e.duration);
  m("description", e.description, omitEmpty);
  m("chapters", e.chapters, omitEmpty);
  m("chaptersUrl", e.chaptersUrl, omitEmpty);
}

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
void fields(Is<Entry> auto& e, auto&& m) {
  m("podcast", e.podcast);
  m("episode", e.episode);
  m("position", e.position);
  m("duration", e.duration);
  m("favorite", e.favorite);
  m("completed", e.completed);
  m("downloaded", e.downloaded);
  m("sharedDownload", e.sharedDownload, omitEmpty);
  m("downloadDismissed", e.downloadDismissed, omitEmpty);
  m("dismissed", e.dismissed, omitEmpty);
  m("updated", e.updated);
}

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
void fields(Is<Preferences> auto& p, auto&& m) {
  m("language", p.language);
  m("theme", p.theme);
  m("order", p.order);
  m("downloadOrder", p.downloadOrder);
  m("country", p.country);
  m("interests", p.interests);
  m("speed", p.speed);
  m("autoDownload", p.autoDownload);
  m("onboarded", p.onboarded);
  m("localScope", p.localScope);
  m("localOverrides", p.localOverrides);
}

// The whole catalogue row of a catalogue item; also the body of an exclusion.
struct CatalogEvent {
  std::string kind;
  std::string id;
  std::string value;
  Podcast podcast;
  std::optional<Episode> episode;  // omitted when absent
};
void fields(Is<CatalogEvent> auto& c, auto&& m) {
  m("kind", c.kind);
  m("id", c.id);
  m("value", c.value);
  m("podcast", c.podcast);
  m("episode", c.episode, omitEmpty);
}

struct PrefJournal {
  int64_t identity = 0;
  int64_t sequence = 0;
  std::optional<std::map<std::string, int64_t>> seen;     // absent is written as null
  std::optional<std::map<std::string, int64_t>> pending;  // absent is written as null
};
void fields(Is<PrefJournal> auto& j, auto&& m) {
  m("identity", j.identity);
  m("sequence", j.sequence);
  m("seen", j.seen);
  m("pending", j.pending);
}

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
void fields(Is<State> auto& s, auto&& m) {
  m("localExtras", s.localExtras, omitEmpty | rawJson);
  m("excludedPodcasts", s.excludedPodcasts, omitEmpty);
  m("excludedEpisodes", s.excludedEpisodes, omitEmpty);
  m("schema", s.schema);
  m("downloadIdentity", s.downloadIdentity, omitEmpty);
  m("preferenceSync", s.preferenceSync);
  m("subscriptions", s.subscriptions);
  m("entries", s.entries);
  m("last", s.last);
  m("settings", s.settings);
  m("orders", s.orders);
  m("seen", s.seen);
}

// The entry key: SHA-256 of the audio address, 64 lower-case hex digits.
std::string key(std::string_view url);
bool validKey(std::string_view key);  // exactly 64 hexadecimal digits

// https scheme (any case), a host, no user information, no fragment, port absent or 443.
bool isHTTPS(std::string_view address);

// The limits of stored records; the first failure in a fixed order, in the user's words.
Result<> validatePodcast(const Podcast& p);
Result<> validateEntry(const Podcast& p, const Episode& e);

// library.json as written: two-space indentation, members in order, no final newline.
Result<std::string> encodeLibrary(const State& s);
// Reads library.json over s (whose defaults stand for absent members).
Result<> decodeLibrary(std::string_view text, State& s);

int64_t nowMillis();

// The entry an action on this episode would store: the existing one (or a new
// one) with podcast, episode and updated refreshed. Stores nothing.
std::pair<std::string, Entry> touch(const Podcast& p, const Episode& e, const State& s);

// The change function of a finished download: fails with "episódio não
// encontrado" or "download removido", else marks the entry downloaded.
Result<> setDownloaded(State& s, std::string_view key);

class Store {
 public:
  State snapshot() const;  // a deep copy; read it without the lock
  std::optional<Entry> entry(std::string_view key) const;  // a copy of one entry, when there is one
  // Runs change on the live state and writes the file; on any failure memory
  // and disk stay as before the call. change must not call back into the store.
  Result<> mutate(const std::function<Result<>(State&)>& change);
  std::filesystem::path audio(std::string_view key) const;
  const std::filesystem::path& folder() const { return dir; }

  // Actions of the interface on an episode: "play", "select", "prepare",
  // "unheard", "favorite" (with on). Creates the entry when needed; returns its key.
  Result<std::string> upsert(const Podcast& p, const Episode& e, std::string_view action, bool on);
  // A listening position report; done marks the episode finished.
  Result<> progress(std::string_view key, bool done, double position, double duration);
  // Hides the episode, refuses its future downloads and removes its audio.
  Result<> dismissEpisode(std::string_view key);
  Result<> setDownloaded(std::string_view key);  // the change function above, through mutate
  // Deletes the audio file and clears downloaded; a missing file is no error.
  Result<> removeDownload(std::string_view key);
  // Deletes the audio of a dismissed, or finished and not favourite, entry. Never fails.
  void cleanupCompleted(std::string_view key);
  // Subscriptions by lower-cased title, byte order; equal titles in no fixed order.
  std::vector<Podcast> sortedSubscriptions() const;

  // The state as compact JSON for the page (markup escaped), with the version
  // it shows. Every change advances the version; the text is encoded once per
  // version and shared by every reader, so readers never copy the state.
  struct Encoded {
    uint64_t version = 0;
    std::shared_ptr<const std::string> text;
  };
  Result<Encoded> encoded() const;
  uint64_t version() const;

 private:
  friend Result<std::unique_ptr<Store>> loadStore(const std::filesystem::path& dir);
  Store() = default;
  Result<> saveLocked();  // caller holds mu
  mutable std::mutex mu;
  std::filesystem::path dir;
  State state;
  // library.json as encoded from state, while savedValid: the restore copy of
  // mutate. scratch keeps its capacity so that a save touches no fresh memory.
  std::string saved;
  bool savedValid = false;
  std::string scratch;
  uint64_t changes = 1;  // guarded by mu
  mutable Encoded encodedCache;  // guarded by mu
};

// Opens the library of the data folder dir (absolute), applying defaults and
// repairs; writes nothing until the first change.
Result<std::unique_ptr<Store>> loadStore(const std::filesystem::path& dir);
