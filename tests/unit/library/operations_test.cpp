/*
 * Runs the store's operations on a real store in a temporary folder and checks what each leaves
 * behind: the entry's flags, the audio file and the message of a refusal. A test usually seeds one
 * entry straight through mutate, calls one operation and reads the entry back from a new snapshot.
 * The tables reuse one store for many cases, so their loops clear what seeding does not reset. The
 * last test needs no store, since it works on a State of its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "library/store.h"

namespace fs = std::filesystem;

namespace {

// The part of an entry that the operations switch. Cases name only the members that are set and
// the rest stay at their defaults, so comparing whole values also catches a flag that changed
// without being expected.
struct Flags {
  bool favorite = false, completed = false, downloaded = false, dismissed = false, downloadDismissed = false;
  double position = 0;
  bool operator==(const Flags&) const = default;
};

// Lets the test library print readable flags when a comparison fails; CleanupCompleted also uses
// it to label its cases.
std::ostream& operator<<(std::ostream& o, const Flags& f) {
  return o << "{fav " << f.favorite << " done " << f.completed << " dl " << f.downloaded << " dis " << f.dismissed
           << " dldis " << f.downloadDismissed << " pos " << f.position << "}";
}

Flags flagsOf(const Entry& e) {
  // Filled by position, so this order must follow the declaration of Flags: two swapped booleans
  // would still compile.
  return {e.favorite, e.completed, e.downloaded, e.dismissed, e.downloadDismissed, e.position};
}

// Each test gets its own fixture object, and with it its own folder, store and single episode.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ops-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto s = loadStore(dir);
    ASSERT_TRUE(s) << s.error().message;
    store = std::move(*s);
    // The key is derived from the audio address, as upsert does, so tests can find the entry
    // without using the value upsert returns.
    k = key(episode.url);
  }
  void TearDown() override {
    // With an error code, remove_all reports failure without throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Puts the entry in place with these flags, and its audio file when downloaded.
  void seed(const Flags& f, bool withLast = false) {
    // Going through mutate allows any mix of flags without depending on the operations under test.
    // The entry is replaced whole, so nothing of an earlier case survives in it.
    ASSERT_TRUE(store->mutate([&](State& s) -> Result<> {
      Entry e;
      e.podcast = podcast;
      e.episode = episode;
      // Differs from the 1800 announced by the episode, so a test can tell a stored duration from
      // an announced one.
      e.duration = 100;
      e.favorite = f.favorite;
      e.completed = f.completed;
      e.downloaded = f.downloaded;
      e.dismissed = f.dismissed;
      e.downloadDismissed = f.downloadDismissed;
      e.position = f.position;
      s.entries[k] = e;
      // Without withLast the previous value of last stays; it is not cleared here.
      if (withLast) s.last = k;
      return {};
    }));
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the operation runs. A file left by an earlier case is not deleted when downloaded is false.
    if (f.downloaded) std::ofstream(store->audio(k)) << "audio";
  }
  // Copies the entry out of a new snapshot, so a value read earlier does not follow later changes.
  // A missing entry makes at() throw, which fails the test.
  Entry stored() { return store->snapshot().entries.at(k); }
  bool fileThere() { return fs::exists(store->audio(k)); }

  fs::path dir;
  std::unique_ptr<Store> store;
  Podcast podcast{"Podcast", "https://f.example/rss", "", ""};
  Episode episode{"g", "Episódio", "https://f.example/e.mp3", 10, "", 1800};
  std::string k;
};

// Nothing is seeded, so the entry can only come from upsert itself, which also returns its key.
TEST_F(OperationsTest, PlayCreatesTheEntry) {
  int64_t before = nowMillis();
  auto r = store->upsert(podcast, episode, "play", false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, k);
  State s = store->snapshot();
  EXPECT_EQ(s.last, k);
  const Entry& e = s.entries.at(k);
  EXPECT_EQ(flagsOf(e), Flags{});
  EXPECT_EQ(e.duration, 1800);  // the announced duration while none is known
  EXPECT_GE(e.updated, before);
  EXPECT_LE(e.updated, nowMillis());
  EXPECT_EQ(e.episode.title, "Episódio");
}

// Checks three effects of each action together: the flags, whether the episode becomes the last
// one, and whether the audio file survives.
TEST_F(OperationsTest, UpsertActions) {
  struct Case {
    const char* action;
    bool on;
    Flags before;
    Flags after;
    bool setsLast;
    bool file;  // the audio file afterwards
  };
  // Play restarts a finished episode, so position 50 becomes 0, but it resumes an unfinished one
  // at 40. Select only lifts the dismissal and keeps the finished state and the position. Prepare
  // also lifts the dismissal, yet leaves the download one in place and does not touch last.
  const Case cases[] = {
      {"play", false, {.completed = true}, {}, true, false},
      {"play", false, {.completed = true, .dismissed = true, .position = 50}, {}, true, false},
      {"play", false, {.position = 40}, {.position = 40}, true, false},
      {"select", false, {.completed = true, .downloaded = true, .dismissed = true, .position = 3},
       {.completed = true, .downloaded = true, .position = 3}, true, true},
      {"prepare", false, {.dismissed = true, .downloadDismissed = true}, {.downloadDismissed = true}, false, false},
      {"unheard", false, {.completed = true, .dismissed = true, .position = 70}, {}, false, false},
      {"favorite", true, {.completed = true, .downloaded = true}, {.favorite = true, .completed = true, .downloaded = true},
       false, true},
      // unstarring a finished download removes it; an unfinished one keeps it
      {"favorite", false, {.favorite = true, .completed = true, .downloaded = true}, {.completed = true}, false, false},
      {"favorite", false, {.favorite = true, .downloaded = true, .position = 5}, {.downloaded = true, .position = 5},
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.on ? " on" : ""));
    seed(c.before);
    ASSERT_TRUE(store->upsert(podcast, episode, c.action, c.on));
    EXPECT_EQ(flagsOf(stored()), c.after);
    // Compared with the expected boolean, so an action that sets last when it should not fails
    // too.
    EXPECT_EQ(store->snapshot().last == k, c.setsLast);
    EXPECT_EQ(fileThere(), c.file);
    // Seeding neither deletes audio nor clears last, so both are undone here; otherwise a play
    // would make the next case look as if it had set last.
    fs::remove(store->audio(k));
    ASSERT_TRUE(store->mutate([](State& s) -> Result<> {
      s.last.clear();
      return {};
    }));
  }
}

// Two refusals, an unknown action and an episode that fails validation, must both leave the seeded
// entry as it was.
TEST_F(OperationsTest, UpsertRefusesWithoutChanging) {
  seed({.position = 9});
  State before = store->snapshot();
  auto bad = store->upsert(podcast, episode, "download", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "ação inválida");
  Episode plain = episode;
  plain.url = "http://f.example/e.mp3";
  auto invalid = store->upsert(podcast, plain, "play", false);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "episódio inválido");
  // Comparing the encoded libraries covers every member that is written, including the time of the
  // update, and not just the flags.
  EXPECT_EQ(encodeLibrary(store->snapshot()).value(), encodeLibrary(before).value());
}

// Finishing stores position 0 whatever position was reported, and deletes the audio unless the
// episode is a favourite.
TEST_F(OperationsTest, ProgressRules) {
  struct Case {
    const char* what;
    Flags before;
    bool done;
    double position, duration;
    Flags after;
    double storedDuration;
    bool file;
  };
  // Reports to a dismissed episode are dropped whole, even when done is set. On a finished episode
  // only another done report counts: it takes the new duration of 300, while the late report
  // leaves it at 100.
  const Case cases[] = {
      {"a position", {.position = 1}, false, 30, 200, {.position = 30}, 200, false},
      {"a duration of 0 keeps the stored one", {}, false, 30, 0, {.position = 30}, 100, false},
      {"done finishes and removes the audio", {.downloaded = true, .position = 5}, true, 99, 0, {.completed = true}, 100,
       false},
      {"done keeps a favourite's audio", {.favorite = true, .downloaded = true}, true, 99, 0,
       {.favorite = true, .completed = true, .downloaded = true}, 100, true},
      {"a late report on a finished episode", {.completed = true}, false, 40, 300, {.completed = true}, 100, false},
      {"a report on a dismissed episode", {.dismissed = true, .downloadDismissed = true}, true, 40, 300,
       {.dismissed = true, .downloadDismissed = true}, 100, false},
      {"done again on a finished episode", {.completed = true}, true, 40, 300, {.completed = true}, 300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed(c.before);
    int64_t updatedBefore = stored().updated;
    ASSERT_TRUE(store->progress(k, c.done, c.position, c.duration));
    Entry e = stored();
    EXPECT_EQ(flagsOf(e), c.after);
    EXPECT_EQ(e.duration, c.storedDuration);
    EXPECT_EQ(fileThere(), c.file);
    bool ignored = c.before.dismissed || (c.before.completed && !c.done);
    // An applied report stamps the current time and an ignored one must not. The seeded entry
    // keeps the default time, so the two differ however fast the case runs.
    EXPECT_EQ(e.updated == updatedBefore, ignored);
    fs::remove(store->audio(k));
  }
}

// Position and duration must be finite and lie between 0 and 604800.
TEST_F(OperationsTest, ProgressRefusals) {
  seed({});
  struct Case {
    std::string key;
    double position, duration;
    const char* message;
  };
  // A malformed key gets the same message as a bad position, whether its digits or its length are
  // at fault. Only a well-formed key with no entry is reported as not found.
  const Case cases[] = {
      {k, -1, 0, "posição inválida"},
      {k, 604801, 0, "posição inválida"},
      {k, 1, -1, "posição inválida"},
      {k, std::nan(""), 0, "posição inválida"},
      {k, 1, INFINITY, "posição inválida"},
      {"zz" + k.substr(2), 1, 1, "posição inválida"},
      {"abc", 1, 1, "posição inválida"},
      {key("other"), 1, 1, "episódio não encontrado"},
  };
  for (const auto& c : cases) {
    auto r = store->progress(c.key, false, c.position, c.duration);
    ASSERT_FALSE(r) << c.key << " " << c.position;
    EXPECT_EQ(r.error().message, c.message);
  }
  // The upper bound is inclusive for both numbers.
  EXPECT_TRUE(store->progress(k, false, 604800, 604800));
}

TEST_F(OperationsTest, DismissEmptiesLastRemovesAudioAndBlocksTheDownload) {
  seed({.downloaded = true, .position = 33}, true);
  ASSERT_TRUE(store->dismissEpisode(k));
  // Comparing all the flags also shows that the position went from 33 back to 0 and that
  // downloaded was cleared.
  EXPECT_EQ(flagsOf(stored()), (Flags{.dismissed = true, .downloadDismissed = true}));
  EXPECT_EQ(store->snapshot().last, "");
  EXPECT_FALSE(fileThere());
  // A download that ends after the dismissal must not mark the entry again, so it is refused with
  // a message of its own.
  auto r = store->setDownloaded(k);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "download removido");
  EXPECT_FALSE(stored().downloaded);

  auto missing = store->dismissEpisode(key("other"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "episódio não encontrado");
}

TEST_F(OperationsTest, DismissKeepsAnotherLast) {
  seed({});
  ASSERT_TRUE(store->mutate([](State& s) -> Result<> {
    // This key has no entry; last only has to differ from the dismissed key to be kept.
    s.last = key("another");
    return {};
  }));
  ASSERT_TRUE(store->dismissEpisode(k));
  EXPECT_EQ(store->snapshot().last, key("another"));
}

TEST_F(OperationsTest, SetDownloaded) {
  seed({});
  ASSERT_TRUE(store->setDownloaded(k));
  EXPECT_TRUE(stored().downloaded);
  // Reads the file and decodes it, since a snapshot would show only what is in memory.
  std::ifstream in(dir / "library.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  State onDisk;
  ASSERT_TRUE(decodeLibrary(text, onDisk));
  EXPECT_TRUE(onDisk.entries.at(k).downloaded);
  auto r = store->setDownloaded(key("other"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "episódio não encontrado");
}

// The flag may be cleared only once the audio is gone, because an entry must not lose track of a
// file that is still there.
TEST_F(OperationsTest, RemoveDownload) {
  seed({.downloaded = true});
  ASSERT_TRUE(store->removeDownload(k));
  EXPECT_FALSE(stored().downloaded);
  EXPECT_FALSE(fileThere());
  seed({.downloaded = true});
  fs::remove(store->audio(k));
  ASSERT_TRUE(store->removeDownload(k));  // already gone: still cleared
  EXPECT_FALSE(stored().downloaded);

  seed({.downloaded = true});
  fs::remove(store->audio(k));
  // The inner folder is needed: an empty one could be removed by fs::remove, and the failure being
  // tested would not happen.
  fs::create_directories(store->audio(k) / "x");  // cannot be deleted as a file
  auto r = store->removeDownload(k);
  EXPECT_FALSE(r);
  EXPECT_TRUE(stored().downloaded);
  fs::remove_all(store->audio(k));

  // A malformed key and a well-formed one without an entry are told apart by their messages.
  auto bad = store->removeDownload("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "episódio inválido");
  auto missing = store->removeDownload(key("other"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "episódio não encontrado");
}

// Audio is dropped when the entry is dismissed, favourite or not, or when it is finished and not a
// favourite. An unfinished download stays.
TEST_F(OperationsTest, CleanupCompleted) {
  struct Case {
    Flags before;
    bool keeps;
  };
  const Case cases[] = {
      {{.completed = true, .downloaded = true}, false},
      {{.downloaded = true, .dismissed = true}, false},
      {{.favorite = true, .downloaded = true, .dismissed = true}, false},
      {{.favorite = true, .completed = true, .downloaded = true}, true},
      {{.downloaded = true, .position = 4}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.before));
    seed(c.before);
    store->cleanupCompleted(k);
    EXPECT_EQ(fileThere(), c.keeps);
    EXPECT_EQ(stored().downloaded, c.keeps);
    auto reloaded = loadStore(dir);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ((*reloaded)->snapshot().entries.at(k).downloaded, c.keeps);  // saved, not just in memory
    fs::remove(store->audio(k));
  }
  // An unknown key is simply ignored; the call returns nothing to check, so the test only shows
  // that it comes back.
  store->cleanupCompleted(key("nothing here"));
}

// The titles are inserted in mixed case and with accents, so neither insertion order nor a plain
// comparison of capitals gives the expected list.
TEST_F(OperationsTest, SortedSubscriptions) {
  ASSERT_TRUE(store->mutate([](State& s) -> Result<> {
    for (const char* title : {"cherry", "Banana", "apple", "Épico", "zebra", "ÁGUA"})
      s.subscriptions[std::string("https://f.example/") + title] = {title, std::string("https://f.example/") + title, "", ""};
    return {};
  }));
  std::vector<std::string> titles;
  for (const auto& p : store->sortedSubscriptions()) titles.push_back(p.title);
  // lower-cased, then compared byte by byte: "á" and "é" come after ASCII letters
  EXPECT_EQ(titles, (std::vector<std::string>{"apple", "Banana", "cherry", "zebra", "ÁGUA", "Épico"}));
}

// touch returns the key and a prepared entry and leaves the State alone; the caller has to store
// the entry for it to count.
TEST(Touch, PreparesWithoutStoring) {
  State s;
  Podcast p{"P", "https://f.example/rss", "", ""};
  Episode e{"g", "E", "https://f.example/e.mp3", 0, "", 120};
  auto [k, fresh] = touch(p, e, s);
  EXPECT_EQ(k, key(e.url));
  // No entry is known yet, so the duration announced by the episode is taken.
  EXPECT_EQ(fresh.duration, 120);
  EXPECT_TRUE(s.entries.empty());

  Entry known;
  known.duration = 99.5;
  known.position = 12;
  known.favorite = true;
  known.podcast.title = "old";
  s.entries[k] = known;
  auto [_, again] = touch(p, e, s);
  // A known duration beats the announced 120, and the position and the favourite flag are carried
  // over too.
  EXPECT_EQ(again.duration, 99.5);
  EXPECT_EQ(again.position, 12);
  EXPECT_TRUE(again.favorite);
  // The descriptive data comes from the arguments, so a renamed podcast is picked up in the
  // returned entry.
  EXPECT_EQ(again.podcast.title, "P");
  // The stored entry still has the old title, which proves that touch changed a copy.
  EXPECT_EQ(s.entries.at(k).podcast.title, "old");
}

}  // namespace
