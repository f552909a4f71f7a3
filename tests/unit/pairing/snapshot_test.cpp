/*
 * Tests the library copy that devices exchange: its validation, opening a sealed one, making one
 * from the local State, merging one into it, and receiving one into a Store. The small builders
 * show(), entry() and goodCopy() give predictable data, and a case usually changes one thing in
 * it. On the receiving side a copy is unsealed, decoded and validated before it is merged, and the
 * tests hold that a refusal at any of the steps they try leaves the library untouched.
 * MergeFixture supplies a local library and a copy that overlap in part, for both the merge and
 * the store tests.
 */
#include "pairing/snapshot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "library/json_codec.h"
#include "pairing/pair.h"

namespace fs = std::filesystem;

namespace {

const std::string kKey(32, '\x5a');
const std::string kLabel = std::string(kLibraryLabel) + "4821";

// Binary mode keeps the bytes as they are on disk, which the before-and-after comparisons of
// library.json rely on.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The feed differs for each n, and the feed is the key of the subscriptions and orders maps, so
// two calls with the same n stand for the same podcast.
Podcast show(int n) {
  return {"Programa " + std::to_string(n), "https://feeds.example/" + std::to_string(n) + ".xml", "", "Autora"};
}

// n alone decides the audio address and with it the key in State::entries. entry(1) and entry(1,
// 1) therefore name different podcasts but collide as one library entry.
Entry entry(int n, int podcast = 0) {
  Entry e;
  e.podcast = show(podcast);
  e.episode = {"ep-" + std::to_string(n), "Episódio " + std::to_string(n),
               "https://audio.example/" + std::to_string(n) + ".mp3", 1700000000000 + n, "", 1800};
  e.duration = 1800;
  e.updated = 1700000000000;
  return e;
}

// A copy that passes every rule, one of each thing.
SyncSnapshot goodCopy() {
  SyncSnapshot s;
  s.schema = 1;
  s.subscriptions = {show(1)};
  Entry e = entry(1, 1);
  e.position = 12.5;
  s.entries = {e};
  s.order = "newest";
  s.downloadOrder = "oldest";
  s.orders = {{show(1).feed, "newest"}};
  // The validation cases below depend on the shape of this key: 64 hexadecimal digits, so removing
  // one or writing a g into it must be refused.
  s.last = key(e.episode.url);
  s.speed = 1.25;
  return s;
}

// Validation stops at the first broken rule, in the order settings and list sizes, subscriptions,
// entries, orders, last. Rows named "before" or "fails before" break two rules at once, and the
// expected text tells which check ran first. The bounds are inclusive: a speed of 0.5 or 3 and a
// position of 604800 pass.
TEST(SnapshotValidate, EachRuleAndItsTextInOrder) {
  std::string invalid = "biblioteca inválida";
  struct Case {
    const char* what;
    std::function<void(SyncSnapshot&)> change;
    std::string error;  // empty: valid
  } cases[] = {
      {"as made", [](SyncSnapshot&) {}, ""},
      {"schema 0 (absent)", [](SyncSnapshot& s) { s.schema = 0; }, invalid},
      {"schema 2", [](SyncSnapshot& s) { s.schema = 2; }, invalid},
      {"5001 subscriptions", [](SyncSnapshot& s) { s.subscriptions.assign(5001, show(1)); }, invalid},
      {"5001 entries", [](SyncSnapshot& s) { s.entries.assign(5001, s.entries[0]); }, invalid},
      {"5001 orders",
       [](SyncSnapshot& s) {
         // orders is a map, so the feeds must differ to reach 5001 members; a repeated feed would
         // only overwrite its own value.
         for (int i = 0; i < 5001; ++i) s.orders[show(i).feed] = "oldest";
       },
       invalid},
      {"order random", [](SyncSnapshot& s) { s.order = "random"; }, invalid},
      {"order default", [](SyncSnapshot& s) { s.order = "default"; }, invalid},
      {"downloadOrder absent", [](SyncSnapshot& s) { s.downloadOrder = ""; }, invalid},
      {"speed 0.49", [](SyncSnapshot& s) { s.speed = 0.49; }, invalid},
      {"speed 3.5", [](SyncSnapshot& s) { s.speed = 3.5; }, invalid},
      {"speed 0.5", [](SyncSnapshot& s) { s.speed = 0.5; }, ""},
      {"speed 3", [](SyncSnapshot& s) { s.speed = 3; }, ""},
      {"a subscription on plain http", [](SyncSnapshot& s) { s.subscriptions[0].feed = "http://feeds.example/1.xml"; },
       "podcast inválido"},
      {"the settings fail before a subscription",
       [](SyncSnapshot& s) {
         // Both changes are wrong by themselves. The blank title would give "podcast inválido", so
         // the settings text shows that the speed was looked at first.
         s.speed = 9;
         s.subscriptions[0].title = " ";
       },
       invalid},
      {"an entry of a bad podcast", [](SyncSnapshot& s) { s.entries[0].podcast.title = ""; }, "podcast inválido"},
      {"an entry without a title", [](SyncSnapshot& s) { s.entries[0].episode.title = ""; }, "episódio inválido"},
      {"a subscription fails before an entry",
       [](SyncSnapshot& s) {
         s.subscriptions[0].feed = "ftp://x";
         s.entries[0].episode.url = "http://audio.example/1.mp3";
       },
       "podcast inválido"},
      {"position 604801", [](SyncSnapshot& s) { s.entries[0].position = 604801; }, "posição inválida"},
      {"position 604800", [](SyncSnapshot& s) { s.entries[0].position = 604800; }, ""},
      {"position below 0", [](SyncSnapshot& s) { s.entries[0].position = -0.5; }, "posição inválida"},
      {"duration 604801", [](SyncSnapshot& s) { s.entries[0].duration = 604801; }, "posição inválida"},
      {"an entry's own rules before its position",
       [](SyncSnapshot& s) {
         // The position alone would give "posição inválida"; the episode's own negative duration
         // has to be reported instead.
         s.entries[0].position = -1;
         s.entries[0].episode.duration = -1;
       },
       "episódio inválido"},
      {"an order keyed by a plain-http feed", [](SyncSnapshot& s) { s.orders = {{"http://feeds.example/1.xml", "newest"}}; },
       "ordenação inválida"},
      {"an order default", [](SyncSnapshot& s) { s.orders = {{show(1).feed, "default"}}; }, "ordenação inválida"},
      {"an entry fails before an order",
       [](SyncSnapshot& s) {
         s.entries[0].position = 604801;
         s.orders = {{"http://x", "newest"}};
       },
       "posição inválida"},
      {"last of 63 digits", [](SyncSnapshot& s) { s.last.pop_back(); }, "último episódio inválido"},
      {"last not hexadecimal", [](SyncSnapshot& s) { s.last[5] = 'g'; }, "último episódio inválido"},
      {"last empty", [](SyncSnapshot& s) { s.last.clear(); }, ""},
      {"an order fails before last",
       [](SyncSnapshot& s) {
         s.orders = {{"nonsense", "newest"}};
         s.last = "x";
       },
       "ordenação inválida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, so a change made by one case cannot reach the next.
    SyncSnapshot s = goodCopy();
    c.change(s);
    auto r = s.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(SnapshotOpen, SealedUnderTheAccountOnlyAndDecodedOverAFreshCopy) {
  // Seals arbitrary text under the right key, so a case can get past unsealing and fail at
  // decoding or validation instead.
  auto sealedText = [](std::string_view plain, std::string_view label = kLabel) {
    return seal(kKey, plain, label).value();
  };
  auto good = openSnapshot(kKey, sealedText(encodeJson(goodCopy()).value()), kLabel);
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->last, goodCopy().last);
  EXPECT_EQ(good->speed, 1.25);

  // A wrong label, a wrong key and text that was not sealed share one error. The last row opens
  // and decodes, but its missing speed reads as 0, below the minimum of 0.5, so validation refuses
  // it.
  struct Case {
    const char* what;
    std::string sealed;
    std::string error;
  } cases[] = {
      {"another identity", sealedText(encodeJson(goodCopy()).value(), std::string(kLibraryLabel) + "4822"),
       std::string(kSnapshotSealed)},
      {"another key", seal(std::string(32, '\x01'), encodeJson(goodCopy()).value(), kLabel).value(),
       std::string(kSnapshotSealed)},
      {"not a sealed text", "bm90IHNlYWxlZA==", std::string(kSnapshotSealed)},
      // Zero values where the members are missing.
      {"no speed", sealedText(R"({"schema":1,"subscriptions":[],"entries":[],"order":"oldest","downloadOrder":"oldest"})"),
       "biblioteca inválida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = openSnapshot(kKey, c.sealed, kLabel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // A decoding error comes back as the reader gives it, not as a sealing failure.
  for (std::string_view plain : {"not json", R"({"schema":"1"})", "[]"}) {
    SCOPED_TRACE(plain);
    auto r = openSnapshot(kKey, sealedText(plain), kLabel);
    ASSERT_FALSE(r);
    // The expected text is taken from decodeJson() on the same input, so this holds the two
    // together without fixing the decoder's wording.
    SyncSnapshot fresh;
    EXPECT_EQ(r.error().message, decodeJson(plain, fresh).error().message);
  }
}

TEST(SnapshotMake, CarriesTheEntriesWorthCarryingWithoutLocalFlags) {
  State s;
  s.subscriptions = {{show(1).feed, show(1)}, {show(2).feed, show(2)}};
  s.settings.order = "newest";
  s.settings.downloadOrder = "newest";
  s.settings.speed = 1.75;
  s.orders = {{show(2).feed, "oldest"}};
  // Adds entry n with a description and one chapter, lets the case set its flags, and returns the
  // key. The address is left alone by the setters here, so the key still matches entry(n).
  auto put = [&](int n, const std::function<void(Entry&)>& set) {
    Entry e = entry(n);
    e.episode.description = "<p>longa descrição</p>";
    e.episode.chapters = {{0, "Início"}};
    set(e);
    s.entries[key(e.episode.url)] = e;
    return key(e.episode.url);
  };
  // Nothing is set on this entry; it is carried only because s.last points to it further down.
  std::string last = put(1, [](Entry&) {});
  put(2, [](Entry& e) {
    e.favorite = true;
    e.downloaded = true;
  });
  put(3, [](Entry& e) {
    e.completed = true;
    e.sharedDownload = true;
  });
  put(4, [](Entry& e) {
    e.position = 0.25;
    e.downloadDismissed = true;
  });
  // Entries 5 and 6 have only local download or dismissal flags, which are no reason to carry
  // them. Entry 4 is carried for a position of just 0.25.
  put(5, [](Entry& e) { e.downloaded = true; });
  put(6, [](Entry& e) {
    e.downloadDismissed = true;
    e.dismissed = true;
  });
  s.last = last;

  SyncSnapshot copy = makeSnapshot(s);
  EXPECT_EQ(copy.schema, 1);
  EXPECT_EQ(copy.order, "newest");
  EXPECT_EQ(copy.downloadOrder, "newest");
  EXPECT_EQ(copy.speed, 1.75);
  EXPECT_EQ(copy.orders, s.orders);
  EXPECT_EQ(copy.last, last);
  EXPECT_EQ(copy.subscriptions.size(), 2u);
  std::set<std::string> carried;
  for (const auto& e : copy.entries) {
    carried.insert(e.episode.id);
    EXPECT_FALSE(e.downloaded || e.sharedDownload || e.downloadDismissed) << e.episode.id;
    EXPECT_EQ(e.episode.description, "") << e.episode.id;
    // Only the description is cut from the episode; the chapters travel with it.
    EXPECT_EQ(e.episode.chapters.size(), 1u) << e.episode.id;
  }
  EXPECT_EQ(carried, (std::set<std::string>{"ep-1", "ep-2", "ep-3", "ep-4"}));

  auto text = snapshotText(s).value();
  EXPECT_EQ(text.find("descrição"), std::string::npos);
  // The flag's name must be missing from the text altogether, not written as false.
  EXPECT_EQ(text.find("sharedDownload"), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"schema":1,"subscriptions":[{)")) << text.substr(0, 60);
  // The search string includes the bracket that closes the entries list, so the tail starts there
  // and can be compared whole, member order included. The closing quote after order keeps it from
  // matching "orders".
  auto tail = text.substr(text.find("],\"order\""));
  EXPECT_EQ(tail, R"(],"order":"newest","downloadOrder":"newest","orders":{")" + show(2).feed +
                      R"(":"oldest"},"last":")" + last + R"(","speed":1.75})");

  // Only downloads: nothing worth carrying, and still lists rather than null.
  State downloads;
  Entry d = entry(9);
  d.downloaded = true;
  downloads.entries[key(d.episode.url)] = d;
  EXPECT_EQ(snapshotText(downloads).value(),
            R"({"schema":1,"subscriptions":[],"entries":[],"order":"oldest","downloadOrder":"oldest",)"
            R"("orders":{},"last":"","speed":1})");
}

TEST(SnapshotMake, TheBoundOnWhatIsSent) {
  State s;
  Podcast big = show(1);
  s.subscriptions[big.feed] = big;
  // Measures the copy with its normal title first. Each added x takes one byte in JSON, so
  // appending kSnapshotLimit - base of them gives a text of exactly the limit, which is accepted;
  // the next x takes it over.
  size_t base = encodeJson(makeSnapshot(s)).value().size();
  s.subscriptions[big.feed].title.append(kSnapshotLimit - base, 'x');
  auto at = snapshotText(s);
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(at->size(), kSnapshotLimit);
  s.subscriptions[big.feed].title += 'x';
  auto over = snapshotText(s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, kSnapshotTooLarge);
}

// Gives each test its own folder and a Store loaded from it, so versions and file contents do not
// carry over between tests.
class SnapshotStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/snapshot-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto s = loadStore(dir);
    ASSERT_TRUE(s) << s.error().message;
    store = std::move(*s);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Seals without validating, which lets the tests deliver copies that break the rules.
  std::string sealedCopy(const SyncSnapshot& copy) { return seal(kKey, encodeJson(copy).value(), kLabel).value(); }

  fs::path dir;
  std::unique_ptr<Store> store;
};

// The local library the merge cases start from, and the copy received.
struct MergeFixture {
  State local;
  SyncSnapshot copy;
  std::string listedDownload, unlistedFavourite, localOnly, copyOnly;

  // Sets up one entry for each merge case: in both libraries, a favourite only here, another only
  // here, and one only in the copy. Values that must not be mixed up differ on the two sides, such
  // as position 5 against 900 and speed 2 against 0.5.
  MergeFixture() {
    local.subscriptions = {{show(1).feed, show(1)}, {show(9).feed, show(9)}};
    local.settings.speed = 2;
    local.settings.order = "oldest";
    local.excludedPodcasts = {{show(7).feed, show(7)}};
    local.orders = {{show(9).feed, "newest"}};

    Entry downloaded = entry(1);
    downloaded.downloaded = true;
    downloaded.sharedDownload = true;
    downloaded.position = 5;
    listedDownload = key(downloaded.episode.url);
    Entry favourite = entry(2);
    favourite.favorite = true;
    favourite.position = 40;
    unlistedFavourite = key(favourite.episode.url);
    Entry other = entry(3);
    other.downloadDismissed = true;
    localOnly = key(other.episode.url);
    local.entries = {{listedDownload, downloaded}, {unlistedFavourite, favourite}, {localOnly, other}};
    local.last = unlistedFavourite;

    copy = goodCopy();
    // show(2) comes twice with the same feed, so the three podcasts become two subscriptions and
    // the title tells which one won.
    copy.subscriptions = {show(1), show(2), {"Renomeado", show(2).feed, "", ""}};
    Entry listed = entry(1);
    listed.position = 900;
    listed.favorite = true;
    listed.completed = true;
    listed.downloaded = false;  // the copy's flags never count here
    // Set here but not in the local entry, so it would show up after the merge if the copy's flags
    // were taken.
    listed.downloadDismissed = true;
    Entry fresh = entry(4);
    // There is no local entry to take flags from, so this true must turn into false on arrival.
    fresh.downloaded = true;
    fresh.favorite = true;
    copyOnly = key(fresh.episode.url);
    copy.entries = {listed, fresh};
    copy.orders = {{show(2).feed, "oldest"}};
    copy.last = copyOnly;
    copy.speed = 0.5;
    copy.order = "newest";
  }
};

TEST(SnapshotMerge, WhatTheCopyReplacesAndWhatStays) {
  MergeFixture f;
  State s = f.local;
  mergeSnapshot(s, f.copy);

  // Subscriptions: the copy's alone, a later podcast of the same feed winning.
  ASSERT_EQ(s.subscriptions.size(), 2u);
  EXPECT_FALSE(s.subscriptions.contains(show(9).feed));
  EXPECT_EQ(s.subscriptions.at(show(2).feed).title, "Renomeado");

  // Downloaded here and listed: local flags kept, the rest from the copy.
  const Entry& listed = s.entries.at(f.listedDownload);
  EXPECT_TRUE(listed.downloaded);
  EXPECT_TRUE(listed.sharedDownload);
  EXPECT_FALSE(listed.downloadDismissed);
  EXPECT_EQ(listed.position, 900);
  EXPECT_TRUE(listed.favorite);
  EXPECT_TRUE(listed.completed);

  // A favourite the copy does not list stays, no longer a favourite.
  ASSERT_TRUE(s.entries.contains(f.unlistedFavourite));
  // Only the favourite mark is withdrawn. The entry and its position of 40 remain, since absence
  // from the copy does not delete anything from entries.
  EXPECT_FALSE(s.entries.at(f.unlistedFavourite).favorite);
  EXPECT_EQ(s.entries.at(f.unlistedFavourite).position, 40);
  EXPECT_TRUE(s.entries.at(f.localOnly).downloadDismissed);

  // New here: no download flags, whatever the copy said.
  const Entry& fresh = s.entries.at(f.copyOnly);
  EXPECT_FALSE(fresh.downloaded);
  EXPECT_TRUE(fresh.favorite);

  EXPECT_EQ(s.orders, f.copy.orders);
  EXPECT_EQ(s.last, f.copyOnly);
  // The settings are only checked, never taken; exclusions are not the copy's.
  EXPECT_EQ(s.settings.speed, 2);
  EXPECT_EQ(s.settings.order, "oldest");
  EXPECT_EQ(s.excludedPodcasts.size(), 1u);
}

// The key is looked up in the merged library, so one found only in the local entries is still
// accepted. A key found nowhere empties last; the earlier local value is not kept as a fallback.
TEST(SnapshotMerge, LastOnlyWhenItsEntryExists) {
  MergeFixture f;
  struct Case {
    const char* what;
    std::string last;
    std::string expected;
  } cases[] = {
      {"in the copy", f.copyOnly, f.copyOnly},
      {"only here, not in the copy", f.localOnly, f.localOnly},
      {"nowhere", std::string(64, 'a'), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    State s = f.local;
    SyncSnapshot copy = f.copy;
    copy.last = c.last;
    mergeSnapshot(s, copy);
    EXPECT_EQ(s.last, c.expected);
  }
  State s = f.local;
  SyncSnapshot copy = f.copy;
  // An empty map in the copy removes the local orders too: they are replaced as a whole, not
  // joined.
  copy.orders.clear();
  mergeSnapshot(s, copy);
  EXPECT_TRUE(s.orders.empty());
}

TEST_F(SnapshotStore, ACopyAtEveryLimitInOneChangeAndOneOverChangesNothing) {
  MergeFixture f;
  ASSERT_TRUE(store->mutate([&](State& s) -> Result<> {
    s = f.local;
    return {};
  }));
  SyncSnapshot full = goodCopy();
  full.subscriptions.clear();
  full.entries.clear();
  // Fills the three lists to exactly 5000 with distinct feeds and addresses. Positions run from 0
  // to 599, well inside their bound, so only the sizes are at a limit.
  for (int i = 0; i < 5000; ++i) {
    full.subscriptions.push_back(show(i));
    full.orders[show(i).feed] = i % 2 ? "oldest" : "newest";
    Entry e = entry(i, i);
    e.position = i % 600;
    full.entries.push_back(e);
  }
  ASSERT_EQ(full.orders.size(), 5000u);
  full.last = key(full.entries[4999].episode.url);

  // The version must rise by exactly one, however many entries the merge touches.
  uint64_t before = store->version();
  auto applied = receiveSnapshot(*store, kKey, sealedCopy(full), kLabel);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(store->version(), before + 1) << "one change of the library";
  State now = store->snapshot();
  EXPECT_EQ(now.subscriptions.size(), 5000u);
  EXPECT_EQ(now.orders.size(), 5000u);
  EXPECT_EQ(now.entries.size(), 5000u);  // the three entries here are among the copy's
  // The copy replaces entry 1, yet the local download flag survives among the 5000.
  EXPECT_TRUE(now.entries.at(f.listedDownload).downloaded);
  EXPECT_EQ(now.last, full.last);
  State onDisk;
  ASSERT_TRUE(decodeLibrary(readFile(dir / "library.json"), onDisk));
  EXPECT_EQ(onDisk.entries.size(), 5000u);

  // The bytes and the version after the accepted copy are the baseline that the four refusals
  // below must leave unchanged.
  std::string file = readFile(dir / "library.json");
  uint64_t settled = store->version();
  // Each function adds one new item to a different list. Number 5000 is unused, as the loop above
  // stopped at 4999, so even the orders map grows to 5001.
  for (auto over : std::initializer_list<std::function<void(SyncSnapshot&)>>{
           [](SyncSnapshot& s) { s.subscriptions.push_back(show(5000)); },
           [](SyncSnapshot& s) { s.entries.push_back(entry(5000)); },
           [](SyncSnapshot& s) { s.orders[show(5000).feed] = "oldest"; },
       }) {
    SyncSnapshot copy = full;
    over(copy);
    auto refused = receiveSnapshot(*store, kKey, sealedCopy(copy), kLabel);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "biblioteca inválida");
  }
  // A copy whose last entry fails, after 4999 good ones, applies none of them.
  SyncSnapshot late = f.copy;
  // The total is again 5000, so the size rule passes and validation really walks to the last
  // entry. Its duration is one over 604800, and merging entries as they are checked would already
  // have changed the library by then.
  late.entries.assign(4999, entry(7));
  late.entries.push_back(entry(8));
  late.entries.back().duration = 604801;
  auto refused = receiveSnapshot(*store, kKey, sealedCopy(late), kLabel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "posição inválida");
  EXPECT_EQ(store->version(), settled);
  EXPECT_EQ(readFile(dir / "library.json"), file);
}

TEST_F(SnapshotStore, AFailedWriteLeavesTheLibraryAsItWas) {
  MergeFixture f;
  ASSERT_TRUE(store->mutate([&](State& s) -> Result<> {
    s = f.local;
    return {};
  }));
  // A folder in the place of the file: the rename at the end of the save fails.
  fs::remove(dir / "library.json");
  fs::create_directories(dir / "library.json" / "inside");
  auto r = receiveSnapshot(*store, kKey, sealedCopy(f.copy), kLabel);
  ASSERT_FALSE(r);
  State now = store->snapshot();
  EXPECT_EQ(now.subscriptions.size(), 2u);
  // The merged library would also have two subscriptions, so the size alone proves nothing. Feed
  // 9, the favourite mark and last are what a merge would have changed, and they show that the
  // state in memory was kept along with the failed save.
  EXPECT_TRUE(now.subscriptions.contains(show(9).feed));
  EXPECT_TRUE(now.entries.at(f.unlistedFavourite).favorite);
  EXPECT_EQ(now.last, f.unlistedFavourite);
}

}  // namespace
