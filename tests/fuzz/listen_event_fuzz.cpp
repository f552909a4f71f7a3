// libFuzzer target: the plaintext of a listening row received from another
// device, sealed for its row as that device would and merged by an exchange
// into a small library: an episode dismissed here, one finished here, one
// playing here, one with a pending local change, and none of the input's own
// when its address is new. The row key is the one of the address the text
// names. For every input: no crash and no undefined behaviour; a text that
// decodes writes out and reads back to the same text; the exchange succeeds
// exactly when the text is a valid event, else fails with "estado remoto
// inválido" and changes neither the library nor the journal. After a merge:
// the row counts as seen and moves the cursor; the library writes and reads
// back; a finished entry is at position 0; a received dismissal dismisses;
// a dismissal made here stays unless the row brings the episode back; the
// episode playing here keeps its position unless finished elsewhere; a
// pending local change either stays (with the row's revision as its base)
// or gives way and leaves the outbox.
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
#include "sync/progress_manager.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kIdentity = 4821;
constexpr int64_t kSeen = 40;
const std::string kLibraryKey(32, '\x5a');
const std::string kFeed = "https://feeds.test/1.xml";

std::string urlOf(int n) { return "https://audio.test/" + std::to_string(n) + ".mp3"; }

Entry entryOf(int n, double position) {
  Entry e;
  e.podcast = {"Programa", kFeed, "https://img.test/p.png", "Autora"};
  e.episode = {"guid-" + std::to_string(n), "Episódio " + std::to_string(n), urlOf(n), 1700000000000 + n, "", 3600};
  e.position = position;
  e.duration = 3600;
  return e;
}

// 1 dismissed here, 2 finished here, 3 playing here, 4 with a pending change.
State baseLibrary() {
  State s;
  s.subscriptions[kFeed] = {"Programa", kFeed, "https://img.test/p.png", "Autora"};
  Entry dismissed = entryOf(1, 0);
  dismissed.dismissed = dismissed.downloadDismissed = true;
  Entry finished = entryOf(2, 0);
  finished.completed = true;
  s.entries[key(urlOf(1))] = dismissed;
  s.entries[key(urlOf(2))] = finished;
  s.entries[key(urlOf(3))] = entryOf(3, 900);
  s.entries[key(urlOf(4))] = entryOf(4, 1500);
  s.last = key(urlOf(3));
  return s;
}

ListenJournal baseJournal() {
  ListenJournal j;
  j.cursor = kSeen;
  j.sequence = 1;
  j.catalogKnown.emplace();
  j.downloadKnown.emplace();
  j.seen.emplace();
  j.pending.emplace();
  ListenEvent local;
  local.podcast = {"Programa", kFeed, "", ""};
  local.episode = entryOf(4, 0).episode;
  local.position = 1500;
  local.duration = 3600;
  std::string row = listenKey(kLibraryKey, urlOf(4));
  (*j.seen)[row] = kSeen - 10;
  (*j.pending)[row] = OutboxEvent{local, kSeen - 10, 1};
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
    std::string tmpl = base + "/listen-event-fuzz-XXXXXX";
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
    std::atexit([] { std::error_code ec; fs::remove_all(world().dir, ec); });
    return out;
  }();
  return *w;
}

std::string encoded(const auto& v) {
  auto text = encodeJson(v);
  FUZZ_CHECK(text.has_value());
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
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

  ListenEvent ev;
  const bool decodes = decodeJson(text, ev).has_value();
  if (decodes) fuzz::roundTrip(ev);
  const bool valid = decodes && validListen(ev);
  const std::string url = decodes ? ev.episode.url : urlOf(5);
  const std::string row = listenKey(kLibraryKey, url);
  FUZZ_CHECK(row.size() == 64);
  const int64_t revision = kSeen + 1 + static_cast<int64_t>(size % 7);
  auto sealed = seal(kLibraryKey, text, listenLabel(kIdentity, row));
  FUZZ_CHECK(sealed.has_value());
  w.reply = PairResponse{};
  w.reply.rows.push_back({row, revision, *sealed});

  const std::string journalBefore = encoded(engine.journal);
  const std::string entriesBefore = encoded(library.entries);
  const std::string playing = key(urlOf(3));
  auto summary = engine.exchange(Context{}, playing);
  State now = w.store->snapshot();

  std::lock_guard lock(engine.mu);
  if (!valid) {
    FUZZ_CHECK(!summary.has_value() && summary.error().message == kRemoteInvalid);
    FUZZ_CHECK(encoded(engine.journal) == journalBefore);
    FUZZ_CHECK(encoded(now.entries) == entriesBefore && now.last == library.last);
    return 0;
  }
  FUZZ_CHECK(summary.has_value());
  FUZZ_CHECK(engine.journal.seen->at(row) == revision);
  FUZZ_CHECK(engine.journal.cursor == revision);

  auto written = encodeLibrary(now);
  FUZZ_CHECK(written.has_value());
  State back;
  FUZZ_CHECK(decodeLibrary(*written, back).has_value());
  FUZZ_CHECK(encoded(back) == encoded(now));

  const std::string k = key(url);
  const auto was = library.entries.find(k);
  const bool hadLocal = journal.pending->count(row) > 0;
  if (hadLocal) {
    auto still = engine.journal.pending->find(row);
    if (still != engine.journal.pending->end()) {
      FUZZ_CHECK(still->second.base == revision);
      FUZZ_CHECK(encoded(now.entries.at(k)) == encoded(was->second));
      FUZZ_CHECK(!(*summary)["changed"].get<bool>());
      return 0;
    }
  }
  FUZZ_CHECK(engine.journal.pending->size() == (hadLocal ? 0u : 1u));

  const auto it = now.entries.find(k);
  FUZZ_CHECK(it != now.entries.end());
  const Entry& e = it->second;
  FUZZ_CHECK(!e.completed || e.position == 0);
  FUZZ_CHECK(e.position >= 0 && e.position <= 604800);
  if (ev.dismissed) {
    FUZZ_CHECK(e.dismissed && e.downloadDismissed && e.position == 0 && now.last != k);
  } else if (was != library.entries.end() && was->second.dismissed && !ev.reset) {
    FUZZ_CHECK(encoded(e) == encoded(was->second));
  } else {
    FUZZ_CHECK(!e.dismissed);
    if (ev.completed) FUZZ_CHECK(e.completed);
    if (was != library.entries.end() && was->second.completed && !ev.reset) FUZZ_CHECK(e.completed);
    if (k == playing && !ev.completed) FUZZ_CHECK(e.position == was->second.position);
    if (k != playing && !e.completed) FUZZ_CHECK(e.position == ev.position);
  }
  if (was == library.entries.end() && library.subscriptions.count(ev.podcast.feed))
    FUZZ_CHECK(encoded(e.podcast) == encoded(library.subscriptions.at(ev.podcast.feed)));
  return 0;
}
