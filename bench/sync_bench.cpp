// The listening sync engine on a 10,000-entry library, against floors
// measured in the same run: one exchange that sends 8 changes and receives 500
// rows against sealing and opening the same rows plus one library save;
// recording a change against writing the journal it leads to; writing a
// journal of 10,000 seen rows against writing, flushing and renaming the same
// bytes. The service is a function that hands back a reply built beforehand.
// The library copy: sending a library whose copy is at the 510,000-byte bound
// against sealing the same bytes plus one library save; receiving a copy of
// 5,000 entries against opening it plus one library save.
// The account's other parts: preparing the catalogue of 5,000 subscriptions
// and 5,000 favourites, all agreed, against one snapshot of that library;
// choosing shared downloads among 10,000 marked entries (none to start)
// against one snapshot of the same library.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "library/crypto.h"
#include "library/json_codec.h"
#include "pairing/pair_manager.h"
#include "pairing/snapshot.h"
#include "secrets/base64.h"
#include "shell/app.h"
#include "sources/fetcher.h"
#include "sync/catalog_sync.h"
#include "sync/progress_manager.h"

namespace fs = std::filesystem;

namespace {

constexpr int kEntries = 10000;
constexpr int kRows = 500;
constexpr int64_t kIdentity = 4821;
// The engine gets this value base64-encoded through the credentials, while seal, unseal and
// listenKey get the raw bytes. Both must come from this one constant, or the rows built here would
// not open.
const std::string kLibraryKey(32, '\x2f');

// The address depends on n alone, so later steps can find entry n again with key(urlOf(n)).
std::string urlOf(int n) { return "https://media.example/audio/" + std::to_string(n) + "/episode.mp3"; }

// The seed is fixed, so the library is the same on each run. Its entries are reused by the later
// sections, which copy them before changing anything.
State generate() {
  std::mt19937 rng(11);
  State s;
  std::vector<Podcast> podcasts;
  for (int i = 0; i < 60; ++i) {
    std::string feed = "https://feeds.example/" + std::to_string(i) + "/rss.xml";
    Podcast p{words(rng, 30), feed, "https://img.example/" + std::to_string(i) + ".jpg", words(rng, 16)};
    podcasts.push_back(p);
    s.subscriptions[feed] = p;
  }
  for (int n = 0; n < kEntries; ++n) {
    Entry e;
    e.podcast = podcasts[n % podcasts.size()];
    e.episode = {"urn:guid:" + std::to_string(n),
                 words(rng, 50),
                 urlOf(n),
                 1600000000000 + n * 3600000LL,
                 "https://www.example/episode/" + std::to_string(n),
                 1800 + n % 3600};
    e.episode.description = words(rng, 1500);
    if (n % 5 == 0)
      for (int c = 0; c < 12; ++c) e.episode.chapters.push_back({c * 300.5, words(rng, 20)});
    // Where n is a multiple of 17 the position is 0: 589 of the 10,000 entries. The library copy
    // section splits entries on exactly this.
    e.position = (n % 17) * 61.25;
    e.duration = 1800 + n % 3600;
    e.updated = 1700000000000 + n;
    s.entries[key(urlOf(n))] = e;
  }
  return s;
}

// Keeps what an event carries: the podcast's title and feed, the episode without link and
// description, and the given position. Chapters stay, so one event in five is larger.
ListenEvent eventOf(const Entry& e, double position) {
  ListenEvent ev;
  ev.podcast = {e.podcast.title, e.podcast.feed, "", ""};
  ev.episode = e.episode;
  ev.episode.link.clear();
  ev.episode.description.clear();
  ev.position = position;
  ev.duration = e.duration;
  return ev;
}

// The floor for a durable save: all bytes to a temporary file, a flush to disk, then a rename
// within the same folder. The loop is there because write may take only part of the bytes.
void writeFsyncRename(const fs::path& dir, const std::string& bytes) {
  fs::path tmp = dir / ".floor.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), (dir / "floor.json").c_str());
}

// The median of f over runs, each run after its own untimed preparation.
double medianPreparedMs(int runs, const std::function<void(int)>& prepare, const std::function<void()>& f) {
  // As medianMs, but prepare runs before the clock starts, so work that sets up a run is not
  // counted. runs must be at least 1.
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    prepare(i);
    auto a = std::chrono::steady_clock::now();
    f();
    auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The ratio is the measured time over the floor, so 1.00 means the program adds nothing to it.
void row(const char* what, double ms, double floor) {
  std::printf("%-44s %10.2f %10.2f %8.2f\n", what, ms, floor, ms / floor);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/sync-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  State generated = generate();
  {
    // This store lives only in the block, so it is gone before the folder is loaded again.
    auto store = loadStore(dir);
    if (!store || !(*store)->mutate([&](State& s) -> Result<> {
          s = generated;
          return {};
        })) {
      std::fprintf(stderr, "could not write the library\n");
      return 1;
    }
  }
  auto loaded = loadStore(dir);
  if (!loaded) return 1;
  auto store = std::move(*loaded);
  auto fetcher = newFetcher();
  // store and fetcher are declared first, so they are destroyed after the pair manager and the
  // engine built on them.
  PairManager pair(*store, *fetcher);
  // The credentials are set by hand, so no pairing takes place.
  pair.creds = Credentials{"bench-token", base64Encode(kLibraryKey), kIdentity, "marta", "desk"};
  // The function given to the engine captures this by reference and returns a copy of what it
  // holds at that moment. Each preparation fills it with the reply for the coming run; copying it
  // is part of the exchange's time.
  PairResponse next;
  ProgressManager engine(*store, pair, [&](const Context&, std::string_view, std::string_view, const std::string&) {
    return Result<PairResponse>(next);
  });
  const std::string label0 = listenLabel(kIdentity, "");

  std::printf("%-44s %10s %10s %8s\n", "measure (10,000 entries)", "ms", "floor ms", "ratio");

  // ---- one exchange: 8 out, 500 in
  std::vector<std::string> received, sent;
  // Entries 0 to 499 come in and 9000 to 9007 go out. The two sets do not overlap, so no entry is
  // changed from both sides in one exchange.
  for (int n = 0; n < kRows; ++n) received.push_back(key(urlOf(n)));
  for (int n = 0; n < 8; ++n) sent.push_back(key(urlOf(9000 + n)));
  std::vector<std::string> plaintexts;
  std::vector<ProgressRow> rows;
  int64_t revision = 0;
  // Shared by the sections below and only ever raised, so each run brings positions that the store
  // has not yet seen.
  double position = 100;
  const int runs = 15;
  // Makes one exchange ready: records 8 local changes, then builds the reply with 500 sealed rows
  // and an acceptance for each of the 8. It runs before the floor too, so both timings start from
  // the same kind of data.
  auto prepareExchange = [&](int) {
    position += 5;
    {
      // recordLocked is called with engine.mu held. The block releases it before the timed
      // exchange starts.
      std::lock_guard lock(engine.mu);
      for (const auto& k : sent) {
        (void)store->progress(k, false, position, 0);
        (void)engine.recordLocked(k, false);
      }
    }
    // Starts from an empty reply; otherwise rows and acceptances of earlier runs would pile up.
    next = PairResponse{};
    rows.clear();
    plaintexts.clear();
    for (const auto& k : received) {
      ListenEvent ev = eventOf(generated.entries.at(k), position);
      std::string plain = encodeJson(ev).value();
      std::string rowKey = listenKey(kLibraryKey, ev.episode.url);
      // Each row is sealed under a label made from the identity and its own key, and the floor
      // must rebuild that label to open it. Revisions rise across runs: the first preparation
      // gives 1 to 500 to the rows and 501 to 508 to the acceptances, the second starts at 509.
      rows.push_back({rowKey, ++revision, seal(kLibraryKey, plain, listenLabel(kIdentity, rowKey)).value()});
      plaintexts.push_back(std::move(plain));
    }
    // A copy, because the floor still reads rows itself.
    next.rows = rows;
    for (const auto& k : sent)
      next.accepted.push_back({listenKey(kLibraryKey, generated.entries.at(k).episode.url), ++revision, ""});
  };
  // The reply accepts each change that was sent, so nothing may be left pending; any other count
  // is reported as a failure.
  double exchangeMs = medianPreparedMs(runs, prepareExchange, [&] {
    auto s = engine.exchange(Context{}, "");
    if (!s || (*s)["pending"] != 0) std::fprintf(stderr, "exchange failed\n");
  });
  double floorMs = medianPreparedMs(runs, prepareExchange, [&] {
    // The first 8 incoming texts stand in for the 8 outgoing ones, and label0, with its empty row
    // key, for their labels.
    for (int n = 0; n < 8; ++n) (void)seal(kLibraryKey, plaintexts[n], label0);
    for (const auto& r : rows) (void)unseal(kLibraryKey, r.ciphertext, listenLabel(kIdentity, r.key));
    (void)store->mutate([](State&) -> Result<> { return {}; });
  });
  row("exchange 8 out 500 in / seal+open+save", exchangeMs, floorMs);

  // ---- recording one change
  const std::string k = key(urlOf(4242));
  // The position is stored in the preparation, so the clock covers only recordLocked and taking
  // the lock.
  double recordMs = medianPreparedMs(
      runs * 2, [&](int) { (void)store->progress(k, false, position += 1, 0); },
      [&] {
        std::lock_guard lock(engine.mu);
        (void)engine.recordLocked(k, false);
      });
  // The floor for the row above: writing the journal alone, under the same lock.
  double persistMs = medianMs(runs * 2, [&] {
    std::lock_guard lock(engine.mu);
    (void)engine.persist();
  });
  row("recordLocked / persist", recordMs, persistMs);

  // ---- a journal of 10,000 seen rows
  {
    // Fills the journal with 10,000 further rows. Hashing the number gives distinct keys of 64 hex
    // digits each.
    std::lock_guard lock(engine.mu);
    for (int n = 0; n < kEntries; ++n) (*engine.journal.seen)[hexLower(sha256(std::to_string(n)))] = 1000000 + n;
  }
  // Encoded once, so that the floor writes the same content as persist without paying for the
  // encoding.
  std::string bytes = encodeJson(engine.journal).value();
  double bigPersistMs = medianMs(runs * 2, [&] {
    std::lock_guard lock(engine.mu);
    (void)engine.persist();
  });
  double writeMs = medianMs(runs * 2, [&] { writeFsyncRename(dir, bytes); });
  std::printf("%-44s %10.2f\n", "journal size (kB)", bytes.size() / 1e3);
  row("persist 10,000 seen / write+fsync+rename", bigPersistMs, writeMs);

  // ---- the library copy: a send at the bound, a receive of 5,000 entries
  {
    // A folder of its own, so the 10,000-entry store above stays as it is for the catalogue
    // section.
    fs::path copyDir = dir / "copy";
    auto opened = loadStore(copyDir);
    if (!opened) return 1;
    auto copyStore = std::move(*opened);
    // Sealing and receiving must use the same label, or the copy would not open.
    const std::string copyLabel = std::string(kLibraryLabel) + std::to_string(kIdentity);

    // The most started episodes whose copy stays within the bound, beside
    // downloads that a copy leaves out.
    std::vector<const Entry*> started, downloads;
    // Splits the library by position into 9,411 started entries and 589 others. The pointers refer
    // into generated, which must not change while they are used.
    for (const auto& [_, e] : generated.entries) (e.position > 0 ? started : downloads).push_back(&e);
    // Builds a library with the first n started entries and up to 2,000 downloads; with 589
    // available, it takes them all. The flag is set on a copy, so generated stays untouched.
    auto libraryOf = [&](size_t n) {
      State s;
      s.subscriptions = generated.subscriptions;
      for (size_t i = 0; i < n && i < started.size(); ++i) s.entries[key(started[i]->episode.url)] = *started[i];
      for (size_t i = 0; i < 2000 && i < downloads.size(); ++i) {
        Entry d = *downloads[i];
        d.downloaded = true;
        s.entries[key(d.episode.url)] = d;
      }
      return s;
    };
    // Binary search for the largest n whose copy snapshotText accepts, given that adding entries
    // never makes the copy smaller. mid rounds up: with low 4 and high 5 it tries 5, while
    // rounding down would try 4 for ever.
    size_t low = 0, high = started.size();
    while (low < high) {
      size_t mid = (low + high + 1) / 2;
      if (snapshotText(libraryOf(mid))) low = mid;
      else high = mid - 1;
    }
    State bound = libraryOf(low);
    if (!copyStore->mutate([&](State& s) -> Result<> {
          s = bound;
          return {};
        }))
      return 1;
    // Made once for the floor, which seals it without the cost of snapshot and encoding.
    std::string sendText = snapshotText(copyStore->snapshot()).value();
    double sendMs = medianMs(runs, [&] {
      auto text = snapshotText(copyStore->snapshot());
      if (!text || !seal(kLibraryKey, *text, copyLabel)) std::fprintf(stderr, "send failed\n");
    });
    double sendFloorMs = medianMs(runs, [&] {
      (void)seal(kLibraryKey, sendText, copyLabel);
      (void)copyStore->mutate([](State&) -> Result<> { return {}; });
    });
    std::printf("%-44s %10.2f\n", "copy sent (kB)", sendText.size() / 1e3);
    row("send at the bound / seal+save", sendMs, sendFloorMs);

    // Put together by hand and encoded directly, without snapshotText, so the bound on a sent copy
    // does not limit its 5,000 entries.
    SyncSnapshot big;
    big.schema = 1;
    big.order = big.downloadOrder = "oldest";
    big.speed = 1;
    for (const auto& [_, p] : generated.subscriptions) big.subscriptions.push_back(p);
    for (int n = 0; n < 5000; ++n) {
      // A copy of the entry, without description, chapters and link, which would otherwise make up
      // most of its size.
      Entry e = generated.entries.at(key(urlOf(n)));
      e.episode.description.clear();
      e.episode.chapters.clear();
      e.episode.link.clear();
      big.entries.push_back(std::move(e));
    }
    std::string sealedCopy = seal(kLibraryKey, encodeJson(big).value(), copyLabel).value();
    // Each run receives the same sealed copy, so from the second run on the store has already
    // taken in these entries once.
    double receiveMs = medianMs(runs, [&] {
      if (!receiveSnapshot(*copyStore, kLibraryKey, sealedCopy, copyLabel)) std::fprintf(stderr, "receive failed\n");
    });
    double receiveFloorMs = medianMs(runs, [&] {
      (void)unseal(kLibraryKey, sealedCopy, copyLabel);
      (void)copyStore->mutate([](State&) -> Result<> { return {}; });
    });
    std::printf("%-44s %10.2f\n", "copy received, sealed (kB)", sealedCopy.size() / 1e3);
    row("receive 5,000 entries / open+save", receiveMs, receiveFloorMs);
  }

  // ---- the catalogue, all agreed: nothing to send
  {
    // Replaces the 60 subscriptions with 5,000 and marks the first 5,000 entries in map order as
    // favourites, clearing the mark on the others. That makes the 10,000 items of the row's name.
    if (!store->mutate([&](State& s) -> Result<> {
          s.subscriptions.clear();
          for (int i = 0; i < 5000; ++i) {
            std::string feed = "https://feeds.example/catalogue/" + std::to_string(i) + "/rss.xml";
            s.subscriptions[feed] = Podcast{"Programa " + std::to_string(i), feed,
                                            "https://img.example/c" + std::to_string(i) + ".jpg", "Autora"};
          }
          int n = 0;
          for (auto& [_, e] : s.entries) e.favorite = n++ < 5000;
          return {};
        }))
      return 1;
    // One snapshot serves both as the agreed state and as the input of each timed call, so the two
    // cannot differ.
    State catalogue = store->snapshot();
    size_t changes = 0;
    {
      std::lock_guard lock(engine.mu);
      // emplace leaves an empty map, which is then filled from the snapshot with revisions from 1
      // up. Anything left out here would look like a change still to be sent.
      engine.journal.catalogKnown.emplace();
      int64_t rev = 0;
      for (auto& [k, ev] : catalogLocal(kLibraryKey, catalogue)) (*engine.journal.catalogKnown)[k] = {++rev, std::move(ev)};
    }
    double prepareMs = medianMs(runs, [&] {
      std::lock_guard lock(engine.mu);
      // Summed over the runs, so a change found in any one of them shows in the check below.
      changes += engine.prepareCatalog(kIdentity, kLibraryKey, catalogue).changes.size();
    });
    double snapshotMs = medianMs(runs, [&] { (void)store->snapshot(); });
    if (changes != 0) std::fprintf(stderr, "the agreed catalogue sent changes\n");
    row("prepareCatalog 10,000 agreed / snapshot", prepareMs, snapshotMs);
  }

  // ---- shared downloads among 10,000 marked entries
  {
    fs::path appDir = dir / "shared";
    State marked = generated;
    // Builds a JSON object with one member per feed, each with auto set to false. The comma
    // depends on the length: at 1 there is only the opening brace, so the first member gets none.
    // The feeds contain no quotes, so they need no escaping.
    std::string options = "{";
    for (const auto& [feed, _] : marked.subscriptions) options += (options.size() > 1 ? "," : "") + ("\"" + feed + "\":{\"auto\":false}");
    options += "}";
    marked.localExtras["podcast-options"] = options;
    // With each entry marked, the scheduler has the full 10,000 to look through.
    for (auto& [_, e] : marked.entries) e.sharedDownload = true;
    {
      auto opened = loadStore(appDir);
      if (!opened || !(*opened)->mutate([&](State& s) -> Result<> {
            s = marked;
            return {};
          }))
        return 1;
    }
    auto opened = loadStore(appDir);
    if (!opened) return 1;
    auto app = newApp(std::move(*opened), newFetcher(), "127.0.0.1:1");
    {
      // Gives one entry in a hundred a failed job, 100 in all, so the scheduler also meets entries
      // whose job has ended in an error. The jobs are written under jobMu.
      std::lock_guard lock(app->jobMu);
      int n = 0;
      for (const auto& [k, _] : marked.entries)
        if (n++ % 100 == 0) app->jobs[k] = Job{"error", 0, 0, "falhou", nullptr};
    }
    double scheduleMs = medianMs(runs, [&] { app->scheduleSharedDownloads(); });
    double snapshotMs = medianMs(runs, [&] { (void)app->store->snapshot(); });
    // The 100 failed jobs must be the only ones; a different number means that the timed calls did
    // more than choose.
    if (app->jobSnapshot().size() != 100) std::fprintf(stderr, "a shared download started\n");
    row("scheduleSharedDownloads 10,000 / snapshot", scheduleMs, snapshotMs);
  }

  std::error_code ec;
  // With the error code a failed clean-up is ignored instead of thrown, so it cannot spoil a
  // finished report.
  fs::remove_all(dir, ec);
  return 0;
}
