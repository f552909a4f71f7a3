#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "sync/catalog_sync.h"

namespace {

const std::string feed = "https://a.example/feed.xml";
const std::string audio = "https://a.example/ep1.mp3";

Podcast podcast() { return {"Um podcast", feed, "", "Alguém"}; }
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
  std::iota(k.begin(), k.end(), 0);
  // Reference values from an independent HMAC-SHA256 tool.
  EXPECT_EQ(catalogKey(k, "subscription", feed).value(),
            "0595cdeb5ccef8626646344bc6d249fc5e61a8181f95608bdb332b0ec010ca5d");
  EXPECT_EQ(catalogKey(k, "favorite", audio).value(),
            "ef4068f3d0bf0c8e533dd0cdd64f28e3c43cd54dfaa310ba6556f340fee07552");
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
  s.entries[key(audio)] = fav;
  s.entries[key("https://a.example/ep2.mp3")] = plain;

  struct Case {
    const char* kind;
    std::string id;
    const char* want;
  };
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
  auto podcastEvent = [](const char* kind, const char* value) {
    return CatalogEvent{kind, feed, value, podcast(), std::nullopt};
  };
  auto episodeEvent = [](const char* kind, const char* value) {
    return CatalogEvent{kind, audio, value, podcast(), episode()};
  };
  struct Case {
    CatalogEvent event;
    Change change;
    bool want;
    const char* what;
  };
  const Change none = [](CatalogEvent&) {};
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
  for (auto c : cases) {
    c.change(c.event);
    EXPECT_EQ(validCatalog(c.event), c.want) << c.what;
  }
}

}  // namespace
