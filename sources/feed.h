// RSS feeds read into library records that already respect the library's
// limits. Pure: no network; `feed` of Fetcher fetches and then calls parseFeed.
//
//   Result<FeedResult> parseFeed(std::string_view address, std::string_view body);
//
// address is the feed address exactly as requested (it becomes podcast.feed);
// body is the document's bytes (UTF-8, or ISO-8859-1 when it declares so);
// white space and byte-order marks before the document are passed over.
// Errors: the XML reader's message for a malformed document (any entity beyond
// the five predefined ones included), a text ending in "codificação RSS não
// suportada" for another declared encoding, "RSS sem título de canal".
// Everything else degrades: unusable values become 0 or "", unusable chapters
// and enclosures are dropped, items without a usable enclosure are skipped.
// At most 10000 episodes, in document order, each with at most 300 chapters.
// Of an item's transcripts the first HTTPS one of the most useful type wins:
// WebVTT, then SRT, then plain text, then HTML; other types are passed over.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "library/error.h"
#include "library/store.h"
#include "sources/feed_values.h"

// The transcript an item offers (podcast:transcript), on HTTPS only.
struct FeedTranscript {
  std::string url;
  std::string type;      // the media type as written
  std::string language;  // omitted when empty
  std::string rel;       // omitted when empty
};
void fields(Is<FeedTranscript> auto& t, auto&& m) {
  m("url", t.url);
  m("type", t.type);
  m("language", t.language, omitEmpty);
  m("rel", t.rel, omitEmpty);
}

// insecureEpisodes counts the items left out only because their audio is on
// plain HTTP (each address once), so that the listener can be told why.
// description is the channel's own text and transcripts the best transcript of
// each episode that offers one, by the episode's audio address; videos the
// media type of each video enclosure, by the same address. These belong to the
// feed route's reply only: the library records never hold them.
struct FeedResult {
  Podcast podcast;
  std::vector<Episode> episodes;
  int64_t insecureEpisodes = 0;
  std::string description;
  std::map<std::string, FeedTranscript> transcripts;
  std::map<std::string, std::string> videos;
};
// The feed route's reply.
void fields(Is<FeedResult> auto& f, auto&& m) {
  m("podcast", f.podcast);
  m("episodes", f.episodes);
  m("insecureEpisodes", f.insecureEpisodes);
  m("description", f.description, omitEmpty);
  m("transcripts", f.transcripts, omitEmpty);
  m("videos", f.videos, omitEmpty);
}

Result<FeedResult> parseFeed(std::string_view address, std::string_view body);
