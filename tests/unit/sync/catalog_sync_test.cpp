/*
 * Covers the catalogue side of syncing without a service: how a row key is derived, what value the
 * library holds for an item, which events are acceptable, and which rows a library yields. The
 * tests build a State by hand, with feed addresses or audio addresses as item ids. The last test
 * joins the pieces, since catalogLocal has to produce events whose keys match catalogKey. Two
 * independent ways of deriving a key are compared, because rows are found by key and a mismatch
 * would make one item look like two.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "library/crypto.h"
#include "sync/catalog_sync.h"

namespace {

const std::string feed = "https://a.example/feed.xml";
const std::string audio = "https://a.example/ep1.mp3";

// The fields are title, feed, artwork and author; the artwork is left empty.
Podcast podcast() { return {"Um podcast", feed, "", "Alguém"}; }
// The address is the same one that episode events use as their id, which the validity rules
// require.
Episode episode() {
  Episode e;
  e.id = "ep1";
  e.title = "Episódio 1";
  e.url = audio;
  e.duration = 60;
  return e;
}

TEST(CatalogKey, IsTheHmacOfKindAndIdUnderTheLibraryKey) {
  std::vector<uint8_t> k(32);
  // The key is the bytes 0 to 31, easy to enter in an outside tool.
  std::iota(k.begin(), k.end(), 0);
  // Reference values from an independent HMAC-SHA256 tool.
  EXPECT_EQ(catalogKey(k, "subscription", feed).value(),
            "0595cdeb5ccef8626646344bc6d249fc5e61a8181f95608bdb332b0ec010ca5d");
  EXPECT_EQ(catalogKey(k, "favorite", audio).value(),
            "ef4068f3d0bf0c8e533dd0cdd64f28e3c43cd54dfaa310ba6556f340fee07552");
  // An empty key is still a legal HMAC key and gives a value here, whereas RowKeyer treats it as
  // no key.
  EXPECT_EQ(catalogKey({}, "order", feed).value(),
            "f4aafc789a0d6b6171cc83d2c3e971df86ccda8fbf7e0d35e9395348d3762a2b");
}

TEST(CatalogValue, ReadsEachKindFromTheLibrary) {
  State s;
  s.subscriptions[feed] = podcast();
  s.orders[feed] = "newest";
  s.orders["https://b.example/feed"] = "sideways";  // not an order the catalogue knows
  s.excludedPodcasts["https://c.example/feed"] = podcast();
  s.excludedEpisodes[audio] = CatalogEvent{"excludeEpisode", audio, "1", podcast(), episode()};
  Entry fav, plain;
  fav.favorite = true;
  // Entries are stored under key(address), while the other maps use the plain address, so a lookup
  // by audio address has to derive the key first.
  s.entries[key(audio)] = fav;
  s.entries[key("https://a.example/ep2.mp3")] = plain;

  struct Case {
    const char* kind;
    std::string id;
    const char* want;
  };
  // An order the catalogue does not know reads the same as no order at all. Kinds are matched with
  // their letter case, and an unknown kind reads as "0" instead of failing.
  const Case cases[] = {
      {"subscription", feed, "1"},
      {"subscription", "https://b.example/feed", "0"},
      {"order", feed, "newest"},
      {"order", "https://b.example/feed", "default"},
      {"order", "https://z.example/feed", "default"},
      {"favorite", audio, "1"},
      {"favorite", "https://a.example/ep2.mp3", "0"},
      {"favorite", "https://a.example/ep3.mp3", "0"},
      {"excludePodcast", "https://c.example/feed", "1"},
      {"excludePodcast", feed, "0"},
      {"excludeEpisode", audio, "1"},
      {"excludeEpisode", "https://a.example/ep2.mp3", "0"},
      {"Subscription", feed, "0"},
      {"", feed, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalogValue(s, c.kind, c.id), c.want) << c.kind << " " << c.id;
}

TEST(ValidCatalog, EachKindWantsItsIdValueAndEpisode) {
  using Change = std::function<void(CatalogEvent&)>;
  // Starts from a podcast whose feed equals the id, so a case that fails does so for its value or
  // for the one change it makes.
  auto podcastEvent = [](const char* kind, const char* value) {
    return CatalogEvent{kind, feed, value, podcast(), std::nullopt};
  };
  // The id here is the audio address, and the event carries the episode as well as its podcast.
  auto episodeEvent = [](const char* kind, const char* value) {
    return CatalogEvent{kind, audio, value, podcast(), episode()};
  };
  struct Case {
    CatalogEvent event;
    Change change;
    bool want;
    const char* what;
  };
  // Every case calls its change, and calling an empty std::function would throw, so the cases
  // without one need a function that does nothing.
  const Change none = [](CatalogEvent&) {};
  // Where the address itself is under test, id and feed change together; otherwise the mismatch
  // between them would be enough to fail the event. The long address is 18 + 4090 = 4108 bytes. A
  // duration of 604801 seconds is one more than seven days.
  const std::vector<Case> cases = {
      {podcastEvent("subscription", "1"), none, true, "subscribed"},
      {podcastEvent("subscription", "0"), none, true, "unsubscribed"},
      {podcastEvent("subscription", "2"), none, false, "value 2"},
      {podcastEvent("subscription", ""), none, false, "empty value"},
      {podcastEvent("subscription", "1"), [](CatalogEvent& e) { e.id = "https://b.example/feed"; }, false,
       "id not the feed"},
      {podcastEvent("subscription", "1"), [](CatalogEvent& e) { e.podcast.title = "  "; }, false,
       "blank title"},
      {podcastEvent("subscription", "1"),
       [](CatalogEvent& e) { e.id = e.podcast.feed = "http://a.example/feed.xml"; }, false, "plain HTTP"},
      {podcastEvent("subscription", "1"),
       [](CatalogEvent& e) { e.id = e.podcast.feed = "https://a.example/" + std::string(4090, 'x'); }, false,
       "id over 4096 bytes"},
      {podcastEvent("excludePodcast", "1"), none, true, "excluded podcast"},
      {podcastEvent("excludePodcast", "0"), none, true, "podcast no longer excluded"},
      {podcastEvent("excludePodcast", "yes"), none, false, "exclusion value yes"},
      {podcastEvent("order", "oldest"), none, true, "oldest"},
      {podcastEvent("order", "newest"), none, true, "newest"},
      {podcastEvent("order", "default"), none, true, "default"},
      {podcastEvent("order", "1"), none, false, "order 1"},
      {podcastEvent("order", "newest"), [](CatalogEvent& e) { e.id = audio; }, false, "order of another id"},
      {episodeEvent("favorite", "1"), none, true, "favourite"},
      {episodeEvent("favorite", "0"), none, true, "not favourite"},
      {episodeEvent("favorite", "oldest"), none, false, "favourite oldest"},
      {episodeEvent("favorite", "1"), [](CatalogEvent& e) { e.episode.reset(); }, false, "no episode"},
      {episodeEvent("favorite", "1"), [](CatalogEvent& e) { e.id = feed; }, false, "id not the audio"},
      {episodeEvent("favorite", "1"), [](CatalogEvent& e) { e.episode->title.clear(); }, false,
       "untitled episode"},
      {episodeEvent("favorite", "1"), [](CatalogEvent& e) { e.episode->chapters.resize(301); }, false,
       "too many chapters"},
      {episodeEvent("favorite", "1"), [](CatalogEvent& e) { e.podcast.feed = "ftp://a.example/"; }, false,
       "invalid podcast"},
      {episodeEvent("excludeEpisode", "1"), none, true, "excluded episode"},
      {episodeEvent("excludeEpisode", "0"), none, true, "episode no longer excluded"},
      {episodeEvent("excludeEpisode", "1"), [](CatalogEvent& e) { e.episode->duration = 604801; }, false,
       "episode too long"},
      {podcastEvent("excludeEpisode", "1"), none, false, "episode exclusion without an episode"},
      {podcastEvent("Subscription", "1"), none, false, "unknown kind"},
      {episodeEvent("episode", "1"), none, false, "unknown episode kind"},
  };
  // Copied on purpose: the change edits the event, and the table is const.
  for (auto c : cases) {
    c.change(c.event);
    EXPECT_EQ(validCatalog(c.event), c.want) << c.what;
  }
}

TEST(RowKeyer, GivesTheSameKeysAsTheOneShotMac) {
  std::vector<uint8_t> k(32);
  std::iota(k.begin(), k.end(), 0);
  // RowKeyer takes its key as text and catalogKey as bytes, so the same 32 bytes are viewed as
  // characters here.
  RowKeyer rowKey(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  // The pieces are hashed as if joined, so passing prefix, kind, colon and id separately has to
  // equal the MAC of the one string. The progress prefix below checks this again with the joined
  // text written out.
  EXPECT_EQ(rowKey(kCatalogIdPrefix, "subscription", ":", feed), catalogKey(k, "subscription", feed).value());
  EXPECT_EQ(rowKey("brivane-progress-id-v1:", audio), hexLower(hmacSha256(std::string(k.begin(), k.end()),
                                                                          "brivane-progress-id-v1:" + audio)));
  EXPECT_EQ(RowKeyer("")("x"), "") << "no key, no row keys";
}

TEST(CatalogLocal, TakesEveryItemOfTheFiveSourcesWithoutPageData) {
  // This local name hides the function key(), which is why the calls below are written ::key.
  const std::string key(32, '\x11');
  const std::string feed2 = "https://b.example/feed.xml", feed3 = "https://c.example/feed.xml";
  // Fills the longer fields, so the test can tell which of them each kind of row leaves out.
  Episode full = episode();
  full.description = "Notas longas";
  full.link = "https://a.example/ep1";
  full.chapters = {{0, "Início"}};
  full.chaptersUrl = "https://a.example/ep1.json";

  State s;
  s.excludedPodcasts[feed3] = {"Excluído", feed3, "", ""};
  s.excludedEpisodes[audio] = CatalogEvent{"excludeEpisode", audio, "1", podcast(), full};
  s.subscriptions[feed] = podcast();
  s.subscriptions["http://plain.example/feed"] = {"Sem TLS", "http://plain.example/feed", "", ""};  // not valid
  Entry fav;
  fav.podcast = podcast();
  fav.episode = full;
  fav.favorite = true;
  s.entries[::key(audio)] = fav;
  // The same entry under another address and without the favourite mark, which must yield no row.
  Entry plain = fav;
  plain.episode.url = "https://a.example/ep2.mp3";
  plain.favorite = false;
  s.entries[::key(plain.episode.url)] = plain;
  s.orders[feed] = "newest";
  // This feed is ordered but not subscribed, so the library has no podcast details for it.
  s.orders[feed2] = "oldest";
  s.orders[feed3] = "sideways";  // not an order: no row

  auto local = catalogLocal(key, s);
  // Row keys are MACs and have no readable order, so the rows are indexed again by kind and id,
  // which std::map keeps sorted.
  std::map<std::string, CatalogEvent> byItem;
  for (const auto& [k, ev] : local) {
    EXPECT_EQ(k, catalogKey({reinterpret_cast<const uint8_t*>(key.data()), key.size()}, ev.kind, ev.id).value());
    // emplace reports false for an item already present, which catches one that produced two rows.
    EXPECT_TRUE(byItem.emplace(ev.kind + " " + ev.id, ev).second);
  }
  std::vector<std::string> items;
  for (const auto& [item, _] : byItem) items.push_back(item);
  // Six rows remain. The plain HTTP subscription, the unmarked episode and the unknown order are
  // missing, and the list is sorted as text, so exclusions come before favourites.
  EXPECT_EQ(items, (std::vector<std::string>{"excludeEpisode " + audio, "excludePodcast " + feed3, "favorite " + audio,
                                             "order " + feed, "order " + feed2, "subscription " + feed}));

  // An excluded episode travels without notes or chapters. A favourite loses only the notes of
  // these and keeps its chapters, as the checks below show.
  const auto& excluded = byItem.at("excludeEpisode " + audio).episode.value();
  EXPECT_TRUE(excluded.description.empty() && excluded.chapters.empty() && excluded.chaptersUrl.empty());
  EXPECT_EQ(excluded.link, full.link);
  const auto& favourite = byItem.at("favorite " + audio);
  EXPECT_EQ(favourite.value, "1");
  EXPECT_TRUE(favourite.episode->description.empty());
  EXPECT_EQ(favourite.episode->chapters.size(), 1u);
  EXPECT_EQ(favourite.episode->chaptersUrl, full.chaptersUrl);
  EXPECT_EQ(byItem.at("order " + feed).podcast.title, "Um podcast");
  EXPECT_EQ(byItem.at("order " + feed2).podcast.title, "Podcast RSS");
  EXPECT_EQ(byItem.at("order " + feed2).podcast.feed, feed2);
  EXPECT_EQ(byItem.at("order " + feed2).value, "oldest");
  EXPECT_EQ(byItem.at("excludePodcast " + feed3).podcast.title, "Excluído");
}

}  // namespace
