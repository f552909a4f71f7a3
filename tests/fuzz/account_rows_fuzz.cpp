// libFuzzer target: the plaintext of a catalogue, shared-download or
// preference row received from another device, sealed for its row as that
// device would and merged by an exchange into a small library (a podcast
// subscribed with an order, a favourite, a downloaded episode, a setting
// pending here and one kept local). The first byte picks the kind and, for a
// preference, the setting's name (the seven synced ones and one that is not);
// the rest is the plaintext. A catalogue or download row is filed under the
// key of the item its text names.
//
// For every input: no crash and no undefined behaviour; the exchange itself
// succeeds; the part reports success exactly when the row is valid. A refused
// part changes neither its journal members nor the library. An accepted one:
// the row is known at its revision and the cursor follows; the library writes
// and reads back; a catalogue item holds the received value; a download marks
// its entry; a preference updates its setting unless it is pending or local.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "library/store.h"
#include "pairing/pair_manager.h"
#include "secrets/base64.h"
#include "sources/fetcher.h"
#include "sync/catalog_sync.h"
#include "sync/download_sync.h"
#include "sync/preferences_sync.h"
#include "sync/progress_manager.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kIdentity = 4821;
constexpr int64_t kRevision = 9;
const std::string kLibraryKey(32, '\x5a');
const std::string kFeed = "https://feeds.test/1.xml";
constexpr std::string_view kNames[] = {"theme",     "order", "downloadOrder", "autoDownload",
                                       "interests", "speed", "language",      "country"};

std::span<const uint8_t> keyBytes() { return {reinterpret_cast<const uint8_t*>(kLibraryKey.data()), 32}; }

Entry entryOf(int n) {
  Entry e;
  e.podcast = {"Programa", kFeed, "https://img.test/p.png", "Autora"};
  e.episode = {"guid-" + std::to_string(n), "Episódio " + std::to_string(n),
               "https://audio.test/" + std::to_string(n) + ".mp3", 1700000000000 + n, "", 3600};
  e.duration = 3600;
  return e;
}

State baseLibrary() {
  State s;
  s.subscriptions[kFeed] = {"Programa", kFeed, "https://img.test/p.png", "Autora"};
  s.orders[kFeed] = "newest";
  s.seen[kFeed] = 1700000000000;
  Entry favourite = entryOf(1);
  favourite.favorite = true;
  Entry downloaded = entryOf(2);
  downloaded.downloaded = true;
  s.entries[key(favourite.episode.url)] = favourite;
  s.entries[key(downloaded.episode.url)] = downloaded;
  s.downloadIdentity = kIdentity;
  s.settings.localOverrides = std::vector<std::string>{"language"};
  s.preferenceSync = PrefJournal{kIdentity, 1, std::map<std::string, int64_t>{}, std::map<std::string, int64_t>{{"order", 1}}};
  return s;
}

ListenJournal baseJournal() {
  ListenJournal j;
  j.catalogCursor = 3;
  j.catalogKnown.emplace();
  j.downloadCursor = 3;
  j.downloadKnown.emplace();
  j.seen.emplace();
  j.pending.emplace();
  return j;
}

struct World {
  fs::path dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Fetcher> fetcher;
  std::unique_ptr<PairManager> pair;
  std::unique_ptr<ProgressManager> engine;
  PairResponse reply;
};

World& world() {
  static World* w = [] {
    auto* out = new World;
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/account-rows-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    out->dir = tmpl;
    auto s = loadStore(out->dir);
    FUZZ_CHECK(s.has_value());
    out->store = std::move(*s);
    out->fetcher = newFetcher();
    out->pair = std::make_unique<PairManager>(*out->store, *out->fetcher);
    out->pair->creds = Credentials{"bearer", base64Encode(kLibraryKey), kIdentity, "marta", "desk-1"};
    out->engine = std::make_unique<ProgressManager>(
        *out->store, *out->pair,
        [out](const Context&, std::string_view, std::string_view, const std::string&) -> Result<PairResponse> {
          return out->reply;
        });
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(world().dir, ec);
    });
    return out;
  }();
  return *w;
}

std::string encoded(const auto& v) {
  auto text = encodeJson(v);
  FUZZ_CHECK(text.has_value());
  return *text;
}

// The catalogue members of the library, as one text.
std::string catalogueOf(const State& s) {
  return encoded(s.subscriptions) + encoded(s.orders) + encoded(s.seen) + encoded(s.excludedPodcasts) +
         encoded(s.excludedEpisodes) + encoded(s.entries);
}

struct PreferenceRow {
  std::optional<nlohmann::json> value;
};
void fields(Is<PreferenceRow> auto& r, auto&& m) { m("value", r.value); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int kind = data[0] % 3;
  const std::string name(kNames[(data[0] / 3) % std::size(kNames)]);
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  World& w = world();
  ProgressManager& engine = *w.engine;

  static const State library = baseLibrary();
  static const ListenJournal journal = baseJournal();
  FUZZ_CHECK(w.store->mutate([](State& s) -> Result<> {
                      s = library;
                      return {};
                    })
                 .has_value());
  {
    std::lock_guard lock(engine.mu);
    engine.identity = kIdentity;
    engine.journal = journal;
  }

  w.reply = PairResponse{};
  w.reply.catalog = CatalogResponse{};
  w.reply.downloads = DownloadResponse{};
  w.reply.preferences = PreferenceResponse{};
  bool valid = false;
  std::string row;
  CatalogEvent item;
  DownloadEvent download;
  nlohmann::json value;
  if (kind == 0) {
    const bool decodes = decodeJson(text, item).has_value();
    if (decodes) fuzz::roundTrip(item);
    valid = decodes && validCatalog(item);
    row = decodes ? catalogKey(keyBytes(), item.kind, item.id).value() : catalogKey(keyBytes(), "order", kFeed).value();
    w.reply.catalog->rows.push_back({row, kRevision, seal(kLibraryKey, text, catalogLabel(kIdentity, row)).value()});
  } else if (kind == 1) {
    const bool decodes = decodeJson(text, download).has_value();
    if (decodes) fuzz::roundTrip(download);
    valid = decodes && validateEntry(download.podcast, download.episode).has_value();
    row = downloadKey(kLibraryKey, decodes ? download.episode.url : "https://audio.test/3.mp3");
    FUZZ_CHECK(row.size() == 64);
    w.reply.downloads->rows.push_back({row, kRevision, seal(kLibraryKey, text, downloadLabel(kIdentity, row)).value()});
  } else {
    PreferenceRow decoded;
    Preferences scratch = library.settings;
    valid = isSyncedPreference(name) && decodeJson(text, decoded).has_value() && decoded.value &&
            putValue(scratch, name, *decoded.value, true).has_value();
    if (valid) value = *decoded.value;
    w.reply.preferences->rows.push_back({name, kRevision, seal(kLibraryKey, text, preferenceLabel(kIdentity, name)).value()});
  }

  const std::string catalogueBefore = catalogueOf(library);
  auto summary = engine.exchange(Context{}, "");
  FUZZ_CHECK(summary.has_value());
  const char* flag = kind == 0 ? "catalogOK" : kind == 1 ? "downloadsOK" : "preferencesOK";
  FUZZ_CHECK((*summary)[flag].get<bool>() == valid);
  for (const char* other : {"catalogOK", "downloadsOK", "preferencesOK"})
    if (std::string_view(other) != flag) FUZZ_CHECK((*summary)[other].get<bool>());
  State now = w.store->snapshot();

  std::lock_guard lock(engine.mu);
  const ListenJournal& j = engine.journal;
  if (!valid) {
    if (kind == 0) {
      FUZZ_CHECK(j.catalogCursor == journal.catalogCursor && j.catalogKnown->empty());
      FUZZ_CHECK(catalogueOf(now) == catalogueBefore);
    } else if (kind == 1) {
      FUZZ_CHECK(j.downloadCursor == journal.downloadCursor && j.downloadKnown->empty());
      FUZZ_CHECK(encoded(now.entries) == encoded(library.entries));
    } else {
      FUZZ_CHECK(encoded(now.settings) == encoded(library.settings));
      FUZZ_CHECK(encoded(now.preferenceSync) == encoded(library.preferenceSync));
    }
    return 0;
  }

  auto written = encodeLibrary(now);
  FUZZ_CHECK(written.has_value());
  State back;
  FUZZ_CHECK(decodeLibrary(*written, back).has_value());
  FUZZ_CHECK(encoded(back) == encoded(now));

  if (kind == 0) {
    FUZZ_CHECK(j.catalogCursor == kRevision && j.catalogKnown->at(row).revision == kRevision);
    FUZZ_CHECK(catalogValue(now, item.kind, item.id) == item.value);
    if (item.kind == "subscription" && item.value == "0") FUZZ_CHECK(!now.seen.contains(item.id));
    if (item.kind == "favorite" && item.value == "1") FUZZ_CHECK(now.entries.at(key(item.id)).favorite);
  } else if (kind == 1) {
    FUZZ_CHECK(j.downloadCursor == kRevision && j.downloadKnown->contains(row));
    FUZZ_CHECK(now.entries.at(key(download.episode.url)).sharedDownload);
  } else {
    FUZZ_CHECK(now.preferenceSync.seen->at(name) == kRevision);
    Preferences expected = library.settings;
    if (name != "order" && name != "language") FUZZ_CHECK(putValue(expected, name, value, true).has_value());
    FUZZ_CHECK(accountValue(name, now.settings) == accountValue(name, expected));
    FUZZ_CHECK(now.preferenceSync.pending->contains("order"));
  }
  return 0;
}
