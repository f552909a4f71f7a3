// The catalogue, shared-download and preference parts of an exchange, driven
// through the engine against a service played by the test.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <set>

#include "library/json_codec.h"
#include "pairing/pair_manager.h"
#include "secrets/base64.h"
#include "sources/fetcher.h"
#include "sync/catalog_sync.h"
#include "sync/download_sync.h"
#include "sync/preferences_sync.h"
#include "sync/progress_manager.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The account number goes into the label of each sealed row, so a row sealed for another number
// does not open.
constexpr int64_t kIdentity = 4821;
const std::string kLibraryKey(32, '\x5a');
// Points into the constant above and copies nothing, which is fine because that string lives as
// long as the program.
std::span<const uint8_t> keyBytes() { return {reinterpret_cast<const uint8_t*>(kLibraryKey.data()), 32}; }

// The number decides each address, so a test can rebuild the same item instead of keeping it.
Podcast podcastFor(int n) {
  return {"Programa " + std::to_string(n), "https://feeds.test/" + std::to_string(n) + ".xml",
          "https://img.test/" + std::to_string(n) + ".png", "Autora"};
}

// The duration is 1200 + n, which lets a test see that a value came from this episode: 1201 for
// the first, 1202 for the second.
Episode episodeFor(int n) {
  Episode e;
  e.id = "guid-" + std::to_string(n);
  e.title = "Episódio " + std::to_string(n);
  e.url = "https://audio.test/" + std::to_string(n) + ".mp3";
  e.date = 1700000000000 + n;
  e.link = "https://site.test/" + std::to_string(n);
  e.duration = 1200 + n;
  return e;
}

std::string catalogRowKey(const std::string& kind, const std::string& id) { return catalogKey(keyBytes(), kind, id).value(); }

// The id has to be the podcast's own feed, or the event would not validate.
CatalogEvent subscription(int n, const char* value) {
  return {"subscription", podcastFor(n).feed, value, podcastFor(n), std::nullopt};
}
// The id is the audio address, and the event carries the episode too, so a device that has not
// seen it can create an entry.
CatalogEvent favourite(int n, const char* value) {
  return {"favorite", episodeFor(n).url, value, podcastFor(n), episodeFor(n)};
}

// Rows as another device of the account stores them.
ProgressRow catalogRow(const CatalogEvent& ev, int64_t revision, int64_t identity = kIdentity) {
  // The key is derived first because the label contains it along with the account number. A
  // ciphertext moved to another key or another account therefore no longer opens.
  std::string k = catalogRowKey(ev.kind, ev.id);
  return {k, revision, seal(kLibraryKey, encodeJson(ev).value(), catalogLabel(identity, k)).value()};
}
// The same steps with the download key and label; there is no value in it, as the row's presence
// is the message.
ProgressRow downloadRow(int n, int64_t revision, int64_t identity = kIdentity) {
  DownloadEvent ev{podcastFor(n), episodeFor(n)};
  std::string k = downloadKey(kLibraryKey, ev.episode.url);
  return {k, revision, seal(kLibraryKey, encodeJson(ev).value(), downloadLabel(identity, k)).value()};
}
// Takes the plaintext as it is, so a test can seal content of the wrong shape. The row key is the
// setting's plain name, not a MAC.
ProgressRow preferenceRowText(const std::string& name, const std::string& plaintext, int64_t revision) {
  return {name, revision, seal(kLibraryKey, plaintext, preferenceLabel(kIdentity, name)).value()};
}
// Wraps the value as {"value": ...}, the form in which preferences travel.
ProgressRow preferenceRow(const std::string& name, const json& value, int64_t revision) {
  return preferenceRowText(name, json{{"value", value}}.dump(), revision);
}
// A listening row, used to show that progress is merged whatever happens to the other parts.
ProgressRow listenRow(int n, double position, int64_t revision) {
  ListenEvent ev;
  ev.podcast = {podcastFor(n).title, podcastFor(n).feed, "", ""};
  ev.episode = episodeFor(n);
  ev.position = position;
  std::string k = listenKey(kLibraryKey, ev.episode.url);
  return {k, revision, seal(kLibraryKey, encodeJson(ev).value(), listenLabel(kIdentity, k)).value()};
}

// Each part is present but empty: the service answered for it, accepted nothing and had no rows to
// give.
PairResponse allParts() {
  PairResponse r;
  r.catalog = CatalogResponse{};
  r.downloads = DownloadResponse{};
  r.preferences = PreferenceResponse{};
  return r;
}

// Drives a real ProgressManager on a temporary library, with its network call replaced by a
// function of the test. A test changes the library, runs exchange(), then looks at the recorded
// request, the returned summary, the store and the engine's journal.
class ExchangeParts : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/exchange-parts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto s = loadStore(dir);
    ASSERT_TRUE(s) << s.error().message;
    store = std::move(*s);
    fetcher = newFetcher();
    pair = std::make_unique<PairManager>(*store, *fetcher);
    pairUp();
    // The engine is built last because it is given the store and the pair manager.
    engine = std::make_unique<ProgressManager>(
        *store, *pair, [this](const Context&, std::string_view, std::string_view, const std::string& body) {
          // The request is recorded first, then "during" runs, then the answer is chosen. A change
          // made in "during" thus falls after the request was built and before its reply is
          // merged. A set "service" takes precedence over queued replies, so a test has to clear
          // it before queueing one.
          sent.push_back(json::parse(body)["data"]);
          if (during) during();
          if (service) return Result<PairResponse>(service(sent.back()));
          if (replies.empty()) return Result<PairResponse>(allParts());
          auto r = std::move(replies.front());
          replies.pop_front();
          return r;
        });
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Writes the credentials directly, under the manager's lock, instead of going through pairing. A
  // second call with another number plays a change of account.
  void pairUp(int64_t identity = kIdentity) {
    std::lock_guard lock(pair->mu);
    pair->creds = Credentials{"bearer", base64Encode(kLibraryKey), identity, "marta", "desk-1"};
  }
  // Writes to the library directly and does not go through the preference journal, so settings
  // changed this way are not waiting to be sent.
  void change(const std::function<void(State&)>& f) {
    ASSERT_TRUE(store->mutate([&](State& s) -> Result<> {
      f(s);
      return {};
    }));
  }
  Result<ordered_json> exchange() { return engine->exchange(Context{}, ""); }
  // A failed exchange is recorded and gives an empty object, so the test goes on.
  ordered_json summary() {
    auto s = exchange();
    EXPECT_TRUE(s) << s.error().message;
    return s.value_or(ordered_json{});
  }
  // The catalogue changes of the last request, opened.
  std::vector<std::pair<json, CatalogEvent>> sentCatalog() {
    // Each raw change is kept next to its opened event. Opening it with the label of its own key
    // also proves that it was sealed for that key and this account.
    std::vector<std::pair<json, CatalogEvent>> out;
    for (const auto& c : sent.back()["catalog"]["changes"]) {
      std::string k = c["key"];
      CatalogEvent ev;
      EXPECT_TRUE(decodeJson(unseal(kLibraryKey, c["ciphertext"].get<std::string>(), catalogLabel(kIdentity, k)).value(), ev));
      out.emplace_back(c, ev);
    }
    return out;
  }
  // An absent entry comes back as a default one, so a false flag alone does not prove that the
  // entry exists.
  Entry entry(int n) { return store->entry(key(episodeFor(n).url)).value_or(Entry{}); }
  // Accepts every change of every part, as a service with no other device would.
  void acceptAll() {
    // Each acceptance gets the next revision, counting up from 101, and no ciphertext. The
    // function stays in force until a test replaces or clears it.
    service = [this](const json& data) {
      PairResponse r = allParts();
      for (const auto& c : data["catalog"]["changes"]) r.catalog->accepted.push_back({c["key"], ++revision, ""});
      for (const auto& c : data["downloads"]["changes"]) r.downloads->accepted.push_back({c["key"], ++revision, ""});
      for (const auto& c : data["preferences"]) r.preferences->accepted.push_back({c["key"], ++revision, ""});
      return r;
    };
  }

  fs::path dir;
  // Later members are given the earlier ones; members are destroyed in reverse order, so the
  // engine goes before the pair manager and the store.
  std::unique_ptr<Store> store;
  std::unique_ptr<Fetcher> fetcher;
  std::unique_ptr<PairManager> pair;
  std::unique_ptr<ProgressManager> engine;
  std::vector<json> sent;
  std::deque<Result<PairResponse>> replies;
  std::function<PairResponse(const json&)> service;
  std::function<void()> during;
  int64_t revision = 100;
};

// ---- catalogue

TEST_F(ExchangeParts, ReceivedCatalogueRowsApplyByKind) {
  // "before" prepares the library, the event arrives as a row, and "check" looks at the result;
  // "changed" is what the engine has to report.
  struct Case {
    const char* what;
    std::function<void(State&)> before;
    CatalogEvent event;
    bool changed;
    std::function<void(const State&)> check;
  };
  const std::string feed1 = podcastFor(1).feed;
  const std::string audio1 = episodeFor(1).url;
  // Several cases guard what a row must leave alone: an existing subscription keeps its local
  // title, a removed favourite keeps its position of 33, and "not a favourite" for an unknown
  // episode creates no entry.
  const std::vector<Case> cases = {
      {"subscribe", [](State&) {}, subscription(1, "1"), true,
       [&](const State& s) { EXPECT_EQ(s.subscriptions.at(feed1).artwork, podcastFor(1).artwork); }},
      {"unsubscribe forgets what was seen of the feed",
       [&](State& s) {
         s.subscriptions[feed1] = podcastFor(1);
         s.seen[feed1] = 77;
       },
       subscription(1, "0"), true,
       [&](const State& s) {
         EXPECT_FALSE(s.subscriptions.contains(feed1));
         EXPECT_FALSE(s.seen.contains(feed1));
       }},
      {"already subscribed", [&](State& s) { s.subscriptions[feed1] = {"Antigo", feed1, "", ""}; },
       subscription(1, "1"), false, [&](const State& s) { EXPECT_EQ(s.subscriptions.at(feed1).title, "Antigo"); }},
      {"order", [](State&) {}, CatalogEvent{"order", feed1, "newest", podcastFor(1), std::nullopt}, true,
       [&](const State& s) { EXPECT_EQ(s.orders.at(feed1), "newest"); }},
      {"order back to default", [&](State& s) { s.orders[feed1] = "oldest"; },
       CatalogEvent{"order", feed1, "default", podcastFor(1), std::nullopt}, true,
       [&](const State& s) { EXPECT_FALSE(s.orders.contains(feed1)); }},
      {"favourite of an unknown episode", [](State&) {}, favourite(1, "1"), true,
       [&](const State& s) {
         const Entry& e = s.entries.at(key(audio1));
         EXPECT_TRUE(e.favorite);
         // The entry is new, so its duration is filled from the episode: 1200 + 1.
         EXPECT_EQ(e.duration, 1201);
         EXPECT_EQ(e.episode.title, "Episódio 1");
         EXPECT_FALSE(e.completed || e.downloaded);
       }},
      {"favourite taken away",
       [&](State& s) {
         Entry e;
         e.podcast = podcastFor(1);
         e.episode = episodeFor(1);
         e.favorite = true;
         e.position = 33;
         s.entries[key(audio1)] = e;
       },
       favourite(1, "0"), true,
       [&](const State& s) {
         EXPECT_FALSE(s.entries.at(key(audio1)).favorite);
         EXPECT_EQ(s.entries.at(key(audio1)).position, 33);
       }},
      {"not a favourite of an unknown episode", [](State&) {}, favourite(1, "0"), false,
       [&](const State& s) { EXPECT_FALSE(s.entries.contains(key(audio1))); }},
      {"podcast excluded", [](State&) {}, CatalogEvent{"excludePodcast", feed1, "1", podcastFor(1), std::nullopt},
       true, [&](const State& s) { EXPECT_EQ(s.excludedPodcasts.at(feed1).title, "Programa 1"); }},
      {"podcast no longer excluded", [&](State& s) { s.excludedPodcasts[feed1] = podcastFor(1); },
       CatalogEvent{"excludePodcast", feed1, "0", podcastFor(1), std::nullopt}, true,
       [&](const State& s) { EXPECT_TRUE(s.excludedPodcasts.empty()); }},
      {"episode excluded keeps the whole event", [](State&) {},
       CatalogEvent{"excludeEpisode", audio1, "1", podcastFor(1), episodeFor(1)}, true,
       [&](const State& s) {
         const CatalogEvent& stored = s.excludedEpisodes.at(audio1);
         EXPECT_EQ(encodeJson(stored).value(),
                   encodeJson(CatalogEvent{"excludeEpisode", audio1, "1", podcastFor(1), episodeFor(1)}).value());
       }},
      {"episode no longer excluded",
       [&](State& s) { s.excludedEpisodes[audio1] = {"excludeEpisode", audio1, "1", podcastFor(1), episodeFor(1)}; },
       CatalogEvent{"excludeEpisode", audio1, "0", podcastFor(1), episodeFor(1)}, true,
       [&](const State& s) { EXPECT_TRUE(s.excludedEpisodes.empty()); }},
  };
  int64_t rev = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    change([](State& s) { s = State{}; });
    change(c.before);
    // receiveCatalog is called directly here, so the test itself holds the engine's lock for the
    // call and for the look at the journal.
    std::lock_guard lock(engine->mu);
    engine->activate(kIdentity);
    // The cases share one engine, so the journal starts afresh each time. Two optional parts are
    // made present but empty.
    engine->journal = ListenJournal{};
    engine->journal.seen.emplace();
    engine->journal.pending.emplace();
    CatalogResponse reply;
    reply.rows.push_back(catalogRow(c.event, ++rev));
    // Stands for the library as it was when the request was built. The engine compares it with the
    // current one to find items changed during the call; here the two are equal.
    State prepared = store->snapshot();
    auto got = engine->receiveCatalog(kIdentity, kLibraryKey, {}, reply, prepared);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->changed, c.changed);
    EXPECT_FALSE(got->more);
    c.check(store->snapshot());
    // The cursor and the known revision advance even when the row changed nothing, so it is not
    // read again.
    EXPECT_EQ(engine->journal.catalogCursor, rev);
    const CatalogKnown& known = engine->journal.catalogKnown->at(catalogRowKey(c.event.kind, c.event.id));
    EXPECT_EQ(known.revision, rev);
    EXPECT_EQ(known.event.value, c.event.value);
  }
}

TEST_F(ExchangeParts, RemovedItemsAreSentWithTheValueThatMeansAbsentAndTheKnownBase) {
  acceptAll();
  change([](State& s) {
    s.subscriptions[podcastFor(1).feed] = podcastFor(1);
    s.orders[podcastFor(1).feed] = "newest";
    s.orders[podcastFor(2).feed] = "oldest";  // a podcast not subscribed
  });
  summary();
  auto first = sentCatalog();
  // One subscription and two orders. Base 0 tells the service that no earlier revision is known
  // here.
  ASSERT_EQ(first.size(), 3u);
  for (const auto& [c, ev] : first) {
    EXPECT_EQ(c["base"], 0);
    if (ev.kind == "order" && ev.id == podcastFor(2).feed) EXPECT_EQ(ev.podcast.title, "Podcast RSS");
  }
  // A copy, because the next exchanges rewrite the journal.
  const auto known = *engine->journal.catalogKnown;
  ASSERT_EQ(known.size(), 3u);
  summary();
  EXPECT_TRUE(sent.back()["catalog"]["changes"].empty()) << "agreed rows are not sent again";

  // The subscription and one order go; the order of podcast 2 stays, so two changes are expected.
  change([](State& s) {
    s.subscriptions.clear();
    s.orders.erase(podcastFor(1).feed);
  });
  summary();
  auto second = sentCatalog();
  ASSERT_EQ(second.size(), 2u);
  for (const auto& [c, ev] : second) {
    // Each removal names the revision it builds on, which lets the service tell it from a change
    // made without knowing the latest row. The removal is written as a value, because an item
    // merely left out would say nothing to other devices.
    EXPECT_EQ(c["base"], known.at(c["key"]).revision);
    EXPECT_EQ(ev.value, ev.kind == "order" ? "default" : "0");
  }
  // The rows stay known with their new value; nothing more to send.
  summary();
  EXPECT_TRUE(sent.back()["catalog"]["changes"].empty());
  EXPECT_EQ(engine->journal.catalogKnown->size(), 3u);
}

TEST_F(ExchangeParts, TwentyChangedRowsGoEightPerExchangeInKeyOrder) {
  acceptAll();
  change([](State& s) {
    for (int n = 1; n <= 20; n++) s.subscriptions[podcastFor(n).feed] = podcastFor(n);
  });
  std::vector<std::string> keys;
  std::vector<bool> more;
  // 20 rows go as 8 + 8 + 4, and the fourth exchange finds nothing to send. "more" is true just
  // for the first two, while rows are still waiting.
  for (int i = 0; i < 4; i++) {
    more.push_back(summary()["more"]);
    for (const auto& c : sent.back()["catalog"]["changes"]) keys.push_back(c["key"]);
  }
  EXPECT_EQ(more, (std::vector<bool>{true, true, false, false}));
  ASSERT_EQ(keys.size(), 20u);
  // Holds across exchanges too: accepted rows drop out, so each batch starts with the lowest key
  // still unsent.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(sent[0]["catalog"]["changes"].size(), 8u);
  EXPECT_EQ(sent[2]["catalog"]["changes"].size(), 4u);
  // Acceptances carry revisions above 100, yet they do not move the read cursor.
  EXPECT_EQ(sent[3]["catalog"]["after"], 0) << "no rows came back";
}

TEST_F(ExchangeParts, AnOversizedEventLosesArtworkAndLinkOrIsNotSent) {
  acceptAll();
  change([](State& s) {
    for (int n : {1, 2}) {
      Entry e;
      e.podcast = podcastFor(n);
      e.episode = episodeFor(n);
      e.episode.description = std::string(20000, 'd');  // never travels
      e.favorite = true;
      s.entries[key(e.episode.url)] = e;
    }
    // Episode 1 fits once its link and the artwork are gone; episode 2 never does.
    auto& one = s.entries[key(episodeFor(1).url)];
    // Artwork and link add more than 6000 bytes. Without them the event still holds a title of
    // 1000 bytes and 200 x 28 = 5600 bytes of chapter titles, which fits.
    one.podcast.artwork = "https://img.test/" + std::string(3000, 'a');
    one.episode.link = "https://site.test/" + std::string(3000, 'l');
    one.episode.title = std::string(1000, 't');
    one.episode.chapters.assign(200, EpisodeChapter{0, std::string(28, 'c')});
    auto& two = s.entries[key(episodeFor(2).url)];
    // 300 x 40 = 12000 bytes of chapter titles alone. Chapters are not shortened, so dropping
    // artwork and link does not help.
    two.episode.chapters.assign(300, EpisodeChapter{0, std::string(40, 'c')});
  });
  summary();
  auto got = sentCatalog();
  // The event that cannot fit is left out, and the exchange still succeeds.
  ASSERT_EQ(got.size(), 1u);
  const CatalogEvent& ev = got[0].second;
  EXPECT_EQ(ev.episode->url, episodeFor(1).url);
  EXPECT_TRUE(ev.podcast.artwork.empty());
  EXPECT_TRUE(ev.episode->link.empty());
  EXPECT_TRUE(ev.episode->description.empty());
  EXPECT_EQ(ev.episode->chapters.size(), 200u);
  // The address is 18 bytes before the filler, so the full length shows that only the copy being
  // sent was trimmed.
  EXPECT_EQ(entry(1).episode.link.size(), 3000u + 18) << "the library keeps its own copy";
}

TEST_F(ExchangeParts, AnItemChangedHereDuringTheCallKeepsItsLocalValue) {
  acceptAll();
  change([](State& s) { s.subscriptions[podcastFor(1).feed] = podcastFor(1); });
  summary();
  int64_t agreed = engine->journal.catalogKnown->at(catalogRowKey("subscription", podcastFor(1).feed)).revision;

  // Another device wrote the row again meanwhile; the user unsubscribes while the call is out.
  service = nullptr;
  PairResponse reply = allParts();
  reply.catalog->rows.push_back(catalogRow(subscription(1, "1"), 300));
  reply.catalog->rows.push_back(catalogRow(subscription(2, "1"), 301));
  replies.push_back(reply);
  // The request is already recorded when this runs: it was built with podcast 1 subscribed, and
  // the reply meets a library without it. The row at 300 must not bring the subscription back.
  during = [&] { change([](State& s) { s.subscriptions.erase(podcastFor(1).feed); }); };
  auto s = summary();
  during = nullptr;
  // Comes from podcast 2, which nobody touched during the call and which is therefore applied.
  EXPECT_EQ(s["catalogChanged"], true);
  State now = store->snapshot();
  EXPECT_FALSE(now.subscriptions.contains(podcastFor(1).feed));
  EXPECT_TRUE(now.subscriptions.contains(podcastFor(2).feed));
  // Makes sure the row was newer than the agreed one; at or below that revision it would have been
  // skipped for another reason.
  EXPECT_GT(300, agreed);

  acceptAll();
  summary();
  auto next = sentCatalog();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].second.value, "0");
  // The row at 300 was not applied, but its revision was noted. The removal builds on 300 and so
  // is not turned down as based on an older row.
  EXPECT_EQ(next[0].first["base"], 300);
}

TEST_F(ExchangeParts, ConflictsReplaceTheChangeMadeHereAndKnownOnesAreNotOpened) {
  acceptAll();
  change([](State& s) { s.orders[podcastFor(1).feed] = "newest"; });
  summary();
  const std::string k = catalogRowKey("order", podcastFor(1).feed);
  int64_t agreed = engine->journal.catalogKnown->at(k).revision;

  change([](State& s) { s.orders[podcastFor(1).feed] = "oldest"; });
  service = nullptr;
  PairResponse reply = allParts();
  // At the known revision: skipped without being opened.
  reply.catalog->conflicts.push_back({k, agreed, "not even base64"});
  // Revision 500 is newer than the agreed one, so this row is opened. Its value "default" removes
  // the "oldest" set here, because the service did not take the local change.
  reply.catalog->conflicts.push_back(
      catalogRow({"order", podcastFor(1).feed, "default", podcastFor(1), std::nullopt}, 500));
  replies.push_back(reply);
  auto s = summary();
  EXPECT_EQ(s["catalogOK"], true);
  // The request was built before the conflict arrived, so it still names the older revision.
  EXPECT_EQ(sent.back()["catalog"]["changes"][0]["base"], agreed);
  EXPECT_FALSE(store->snapshot().orders.contains(podcastFor(1).feed));
  EXPECT_EQ(engine->journal.catalogKnown->at(k).revision, 500);
  EXPECT_EQ(engine->journal.catalogCursor, 0) << "conflicts do not move the cursor";
}

// ---- each part with a bad row

TEST_F(ExchangeParts, ABadRowDropsItsOwnPartAndTheOthersAreMerged) {
  // "spoil" adds one bad row to a reply that also holds a good row for every part; "part" names
  // the one expected to fail.
  struct Case {
    const char* what;
    const char* part;
    std::function<void(PairResponse&)> spoil;
  };
  const std::string feed = podcastFor(3).feed;
  // Apart from the revision of 0, the bad rows carry revision 9, above the 7 of the good ones, so
  // they are not passed over as already known. Each breaks a single rule: key length, account,
  // match of key and content, validity or form.
  const std::vector<Case> cases = {
      {"catalogue key of 63 characters", "catalog",
       [&](PairResponse& r) {
         auto row = catalogRow(subscription(3, "1"), 9);
         // Shortened after sealing, so the key no longer has the 64 hex characters of a MAC.
         row.key.pop_back();
         r.catalog->rows.push_back(row);
       }},
      {"catalogue row of another account", "catalog",
       [&](PairResponse& r) { r.catalog->rows.push_back(catalogRow(subscription(3, "1"), 9, kIdentity + 1)); }},
      {"catalogue row under another item's key", "catalog",
       [&](PairResponse& r) {
         auto other = catalogRowKey("subscription", podcastFor(4).feed);
         // Sealed correctly for the other key, so it opens without trouble. The mismatch shows
         // only when the key is derived again from the event inside.
         r.catalog->rows.push_back(
             {other, 9, seal(kLibraryKey, encodeJson(subscription(3, "1")).value(), catalogLabel(kIdentity, other)).value()});
       }},
      {"catalogue conflict that does not validate", "catalog",
       [&](PairResponse& r) { r.catalog->conflicts.push_back(catalogRow(subscription(3, "2"), 9)); }},
      {"download row that opens to nothing", "downloads",
       [&](PairResponse& r) {
         std::string k = downloadKey(kLibraryKey, episodeFor(3).url);
         // The seal is sound but the JSON inside breaks off, so the row fails at decoding and not
         // at opening.
         r.downloads->rows.push_back({k, 9, seal(kLibraryKey, "{\"podcast\":", downloadLabel(kIdentity, k)).value()});
       }},
      {"download row of another account", "downloads",
       [&](PairResponse& r) { r.downloads->rows.push_back(downloadRow(3, 9, kIdentity + 1)); }},
      {"download row under another episode's key", "downloads",
       [&](PairResponse& r) {
         auto row = downloadRow(3, 9);
         row.key = downloadKey(kLibraryKey, episodeFor(4).url);
         // Sealed again for the changed key; otherwise it would fail to open and the comparison of
         // key and episode would go untested.
         row.ciphertext = seal(kLibraryKey, encodeJson(DownloadEvent{podcastFor(3), episodeFor(3)}).value(),
                               downloadLabel(kIdentity, row.key))
                              .value();
         r.downloads->rows.push_back(row);
       }},
      {"speed of 3.5", "preferences", [&](PairResponse& r) { r.preferences->rows.push_back(preferenceRow("speed", 3.5, 9)); }},
      {"an unknown interest", "preferences",
       [&](PairResponse& r) { r.preferences->rows.push_back(preferenceRow("interests", json{"tech", "knitting"}, 9)); }},
      {"a setting that is not synced", "preferences",
       [&](PairResponse& r) { r.preferences->rows.push_back(preferenceRow("country", "FR", 9)); }},
      {"a row without its value", "preferences",
       [&](PairResponse& r) { r.preferences->rows.push_back(preferenceRowText("speed", R"({"valor":2})", 9)); }},
      {"a preference revision of 0", "preferences",
       [&](PairResponse& r) { r.preferences->rows.push_back(preferenceRow("speed", 2, 0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh library and engine per case.
    TearDown();
    SetUp();
    sent.clear();
    replies.clear();
    // Set without the preference journal, so the received "dark" is free to replace it.
    change([](State& s) { s.settings.theme = "light"; });
    {
      // activate needs the engine's lock, and the braces release it before the exchange below.
      std::lock_guard lock(engine->mu);
      engine->activate(kIdentity);
    }
    summary();  // the first exchange settles the account's journals
    // A copy to compare with, since the exchange changes the journal in place.
    const ListenJournal journalBefore = engine->journal;
    PairResponse r = allParts();
    // One good row for listening and one for each part, so every part that is not spoiled has
    // something to show for it.
    r.rows.push_back(listenRow(1, 61, 5));
    r.catalog->rows.push_back(catalogRow(subscription(2, "1"), 7));
    r.downloads->rows.push_back(downloadRow(2, 7));
    r.preferences->rows.push_back(preferenceRow("theme", "dark", 7));
    c.spoil(r);
    replies.push_back(r);
    auto s = summary();
    const std::string part = c.part;
    // The exchange as a whole succeeds, and the failing part is named by its own flag.
    EXPECT_EQ(s["catalogOK"], part != "catalog");
    EXPECT_EQ(s["downloadsOK"], part != "downloads");
    EXPECT_EQ(s["preferencesOK"], part != "preferences");
    EXPECT_EQ(entry(1).position, 61) << "the listening rows are merged";

    State now = store->snapshot();
    // A part is taken whole or not at all: one bad row keeps out the good row next to it as well.
    EXPECT_EQ(now.subscriptions.contains(podcastFor(2).feed), part != "catalog");
    EXPECT_FALSE(now.subscriptions.contains(feed));
    EXPECT_EQ(entry(2).sharedDownload, part != "downloads");
    EXPECT_EQ(now.settings.theme, part != "preferences" ? "dark" : "light");
    EXPECT_EQ(now.preferenceSync.seen->contains("theme"), part != "preferences");
    // With cursor and known rows unchanged, the next exchange asks for the same rows again. Had
    // the cursor moved, the good row would be lost here.
    if (part == "catalog") {
      EXPECT_EQ(engine->journal.catalogCursor, journalBefore.catalogCursor);
      EXPECT_EQ(encodeJson(engine->journal.catalogKnown).value(), encodeJson(journalBefore.catalogKnown).value());
    } else {
      EXPECT_EQ(engine->journal.catalogCursor, 7);
    }
    if (part == "downloads") {
      EXPECT_EQ(engine->journal.downloadCursor, journalBefore.downloadCursor);
      EXPECT_EQ(encodeJson(engine->journal.downloadKnown).value(), encodeJson(journalBefore.downloadKnown).value());
    } else {
      EXPECT_EQ(engine->journal.downloadCursor, 7);
    }
  }
}

// ---- shared downloads

TEST_F(ExchangeParts, DownloadedEntriesArePublishedEightAtATimeUntilAccepted) {
  // Eleven qualify: 1 to 10 and 14. 11 is finished, 12's download was removed, 13 is not downloaded.
  change([](State& s) {
    // 14 entries less the three special ones leave 11, which is more than one batch of eight.
    for (int n = 1; n <= 14; n++) {
      Entry e;
      e.podcast = podcastFor(n);
      e.episode = episodeFor(n);
      e.episode.description = "notas";
      e.downloaded = n != 13;
      e.completed = n == 11;
      e.downloadDismissed = n == 12;
      s.entries[key(e.episode.url)] = e;
    }
  });
  // Checks each change on the way: base 0, no notes, and a key that matches the episode inside. It
  // returns a set of addresses, so batches are compared without regard to order.
  auto published = [&] {
    std::set<std::string> urls;
    for (const auto& c : sent.back()["downloads"]["changes"]) {
      EXPECT_EQ(c["base"], 0);
      std::string k = c["key"];
      DownloadEvent ev;
      EXPECT_TRUE(decodeJson(unseal(kLibraryKey, c["ciphertext"].get<std::string>(), downloadLabel(kIdentity, k)).value(), ev));
      EXPECT_TRUE(ev.episode.description.empty());
      EXPECT_EQ(downloadKey(kLibraryKey, ev.episode.url), k);
      urls.insert(ev.episode.url);
    }
    return urls;
  };
  // Not accepted: the same rows again.
  summary();
  auto first = published();
  EXPECT_EQ(first.size(), 8u);
  summary();
  EXPECT_EQ(published(), first);

  // So far the replies accepted nothing, so the eight rows have stayed unpublished.
  acceptAll();
  summary();
  // This request is still built from the old journal; its acceptance takes effect in the next one.
  EXPECT_EQ(published(), first);
  summary();
  auto rest = published();
  // 11 less the eight accepted.
  EXPECT_EQ(rest.size(), 3u);
  for (int n : {11, 12, 13}) EXPECT_FALSE(rest.contains(episodeFor(n).url) || first.contains(episodeFor(n).url)) << n;
  summary();
  EXPECT_TRUE(published().empty());
}

TEST_F(ExchangeParts, ReceivedDownloadRowsMarkEntriesOnceAndOtherAccountsFlagsAreForgotten) {
  change([](State& s) {
    Entry e;
    e.podcast = podcastFor(1);
    e.episode = episodeFor(1);
    e.downloaded = true;
    s.entries[key(e.episode.url)] = e;
    Entry foreign = e;
    foreign.episode = episodeFor(5);
    foreign.downloaded = false;
    foreign.sharedDownload = true;  // from the account paired before
    s.entries[key(foreign.episode.url)] = foreign;
    // The marks in this library belong to account 77, not to the one paired now, so the exchange
    // has to drop them before it merges.
    s.downloadIdentity = 77;
  });
  {
    std::lock_guard lock(engine->mu);
    engine->activate(kIdentity);
    engine->journal.downloadCursor = 40;  // read before the flags belonged to this account
  }
  PairResponse r = allParts();
  r.downloads->rows = {downloadRow(2, 3), downloadRow(1, 4)};
  // The second key does not have the form of a row key. It is passed over, as the count of known
  // rows below shows, and the part does not fail.
  r.downloads->accepted = {{downloadKey(kLibraryKey, episodeFor(1).url), 5, ""}, {"short", 6, ""}};
  replies.push_back(r);
  auto s = summary();
  // The cursor of 40 is given up with the foreign marks. Keeping it would skip rows 3 and 4, and
  // their entries would stay unmarked.
  EXPECT_EQ(sent.back()["downloads"]["after"], 0);
  EXPECT_EQ(s["changed"], true);
  EXPECT_EQ(store->snapshot().downloadIdentity, kIdentity);
  EXPECT_FALSE(entry(5).sharedDownload);
  // The row alone creates this entry, as shared but not downloaded; receiving a row fetches no
  // audio.
  Entry created = entry(2);
  EXPECT_TRUE(created.sharedDownload);
  EXPECT_EQ(created.duration, 1202);
  EXPECT_FALSE(created.downloaded);
  EXPECT_TRUE(entry(1).sharedDownload);
  // The highest row received, not the 5 or 6 of the acceptances. Another device's row between them
  // could otherwise be missed.
  EXPECT_EQ(engine->journal.downloadCursor, 4);
  // Episode 2 from its row, and episode 1 from both its row and its acceptance.
  EXPECT_EQ(engine->journal.downloadKnown->size(), 2u);

  // Known rows again, and one at the cursor that is not even opened: nothing changes.
  r = allParts();
  r.downloads->rows = {downloadRow(2, 3), {downloadKey(kLibraryKey, episodeFor(7).url), 4, "garbage"}};
  replies.push_back(r);
  s = summary();
  EXPECT_EQ(s["changed"], false);
  EXPECT_EQ(s["downloadsOK"], true);
  EXPECT_TRUE(sent.back()["downloads"]["changes"].empty()) << "episode 1 is known";
}

// ---- preferences

TEST_F(ExchangeParts, PreferencesAreSentBySequenceAndAcceptedOnlyForWhatWasSent) {
  acceptAll();
  auto patch = [&](std::map<std::string, json> members) {
    // The engine's lock is taken around each patch. Since this also runs from inside the call, the
    // exchange must not hold the lock while it waits for the service, or the test would hang.
    std::lock_guard lock(engine->mu);
    ASSERT_TRUE(store->mutate([&](State& s) { return updatePreferencePatch(s, members, kIdentity); }));
  };
  patch({{"speed", 1.5}});
  // The second speed replaces the first, so one change is sent for it. The country is not a synced
  // setting and stays on this device.
  patch({{"speed", 2}, {"interests", json{"Cinema", "Tecnologia"}}, {"country", "FR"}});
  // Changed again while the call is out: the acceptance leaves it pending.
  during = [&] { patch({{"speed", 2.5}}); };
  auto s = summary();
  during = nullptr;
  // Refers into "sent", so it is valid only until the next exchange adds a request.
  const json& prefs = sent.back()["preferences"];
  ASSERT_EQ(prefs.size(), 2u);
  EXPECT_EQ(prefs[0]["key"], "interests");  // the order of the synced settings
  EXPECT_EQ(prefs[1]["key"], "speed");
  auto open = [](const json& c) {
    return json::parse(unseal(kLibraryKey, c["ciphertext"].get<std::string>(), preferenceLabel(kIdentity, c["key"].get<std::string>())).value());
  };
  // Interests are kept here by their Portuguese names and travel as fixed identifiers: "Cinema"
  // becomes "culture" and "Tecnologia" becomes "tech".
  EXPECT_EQ(open(prefs[0]), (json{{"value", {"culture", "tech"}}}));
  EXPECT_EQ(open(prefs[1]).dump(), R"({"value":2})");
  // The request carried 2, and 2.5 was set afterwards under a later sequence number. The
  // acceptance answers the earlier one, so speed stays pending while interests are done.
  EXPECT_EQ(s["preferencesPending"], true);
  EXPECT_EQ(store->snapshot().preferenceSync.pending->size(), 1u);

  s = summary();
  ASSERT_EQ(sent.back()["preferences"].size(), 1u);
  EXPECT_EQ(open(sent.back()["preferences"][0]).dump(), R"({"value":2.5})");
  EXPECT_EQ(s["preferencesPending"], false);
  EXPECT_EQ(s["preferencesOK"], true);
}

TEST_F(ExchangeParts, ReceivedPreferencesSkipPendingAndLocalSettings) {
  {
    std::lock_guard lock(engine->mu);
    // Theme is set as an override for this device and order, in the next patch, as a change for
    // the account. The first must hold against received rows without being sent; the second holds
    // because it is still waiting to go out.
    ASSERT_TRUE(store->mutate([](State& s) {
      return updatePreferencePatch(s, {{"localScope", true}, {"theme", "light"}}, kIdentity);
    }));
    ASSERT_TRUE(store->mutate([](State& s) {
      return updatePreferencePatch(s, {{"localScope", false}, {"order", "newest"}}, kIdentity);
    }));
  }
  PairResponse r = allParts();
  // The first two rows meet those local settings, and the last two meet nothing in their way.
  r.preferences->rows = {preferenceRow("theme", "dark", 3), preferenceRow("order", "oldest", 4),
                         preferenceRow("interests", json{"music", "history"}, 5), preferenceRow("speed", 1.25, 6)};
  replies.push_back(r);
  auto s = summary();
  EXPECT_TRUE(sent.back()["preferences"].size() == 1 && sent.back()["preferences"][0]["key"] == "order")
      << "a local override is not sent";
  EXPECT_EQ(s["preferencesChanged"], true);
  State now = store->snapshot();
  EXPECT_EQ(now.settings.theme, "light");
  EXPECT_EQ(now.settings.order, "newest");
  // The identifiers turn back into local names, in the order of the known interests and not that
  // of the row.
  EXPECT_EQ(now.settings.interests, (std::vector<std::string>{"História", "Música"}));
  EXPECT_EQ(now.settings.speed, 1.25);
  // Revisions are noted for the skipped rows as well, so a later change can name the one it
  // replaces.
  EXPECT_EQ(*now.preferenceSync.seen,
            (std::map<std::string, int64_t>{{"interests", 5}, {"order", 4}, {"speed", 6}, {"theme", 3}}));

  // The pending order goes out with the revision it replaces; the same rows again change nothing and write nothing.
  replies.push_back(r);
  // Taken just before the exchange; an equal time afterwards shows that the library file was not
  // written again for nothing.
  auto written = fs::last_write_time(dir / "library.json");
  s = summary();
  EXPECT_EQ(sent.back()["preferences"][0]["base"], 4);
  EXPECT_EQ(s["preferencesChanged"], false);
  EXPECT_EQ(fs::last_write_time(dir / "library.json"), written);

  // Back to the account's settings: the next rows overwrite the theme again.
  {
    std::lock_guard lock(engine->mu);
    ASSERT_TRUE(store->mutate([](State& s) { return updatePreferencePatch(s, {{"resetOverrides", true}}, kIdentity); }));
  }
  replies.push_back(r);
  s = summary();
  // The row still has revision 3, which was noted before. Clearing the overrides has to let it
  // apply again, or the account's theme would not return until someone changed it.
  EXPECT_EQ(store->snapshot().settings.theme, "dark");
  EXPECT_EQ(s["preferencesChanged"], true);
}

TEST_F(ExchangeParts, ThePreferenceJournalFollowsTheAccountWhenTheRequestIsBuilt) {
  // Account 0 stands for no account, so this change waits for whichever one is paired first.
  change([](State& s) {
    // Changed before the first pairing.
    ASSERT_TRUE(updatePreferencePatch(s, {{"theme", "dark"}}, 0));
  });
  summary();
  // The first account takes over the waiting change. The reply accepts nothing, so the change is
  // still pending when the account is switched below.
  ASSERT_EQ(sent.back()["preferences"].size(), 1u);
  EXPECT_EQ(store->snapshot().preferenceSync.identity, kIdentity);

  pairUp(kIdentity + 1);
  summary();
  EXPECT_TRUE(sent.back()["preferences"].empty()) << "another account starts afresh";
  State now = store->snapshot();
  EXPECT_EQ(now.preferenceSync.identity, kIdentity + 1);
  // The journal is replaced, not relabelled: a setting meant for the first account must not reach
  // the second, and numbering starts again at 0.
  EXPECT_EQ(now.preferenceSync.sequence, 0);
}

}  // namespace
