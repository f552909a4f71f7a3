// libFuzzer target: parseFeed on arbitrary bytes. It must return, and what it
// accepts must already respect the limits that its header promises.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz_support.h"
#include "sources/feed.h"
#include "library/text.h"

namespace {

constexpr std::string_view kAddress = "https://feeds.test/show.rss";

bool trimmed(std::string_view s) { return trimSpace(s) == s; }

bool optionalHTTPS(std::string_view s) { return s.empty() || (isHTTPS(s) && trimmed(s)); }

// Trimmed, then cut: a cut may end in white space, nothing else may.
void checkText(std::string_view s, std::size_t limit) {
  std::size_t n = fuzz::codePoints(s);
  FUZZ_CHECK(n <= limit);
  FUZZ_CHECK(trimSpace(s).data() == s.data() || s.empty());
  if (n < limit) FUZZ_CHECK(trimmed(s));
  // expat hands over UTF-8 only, and a cut writes U+FFFD for what is not.
  FUZZ_CHECK(fuzz::validUtf8(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto feed = parseFeed(kAddress, body);
  if (!feed) {
    FUZZ_CHECK(!feed.error().message.empty());
    return 0;
  }
  const Podcast& p = feed->podcast;
  FUZZ_CHECK(p.feed == kAddress);
  FUZZ_CHECK(!p.title.empty());
  checkText(p.title, 500);
  checkText(p.author, 500);
  FUZZ_CHECK(optionalHTTPS(p.artwork));

  FUZZ_CHECK(feed->episodes.size() <= 10000);
  FUZZ_CHECK(feed->insecureEpisodes >= 0);
  std::set<std::string_view> urls;
  for (const Episode& e : feed->episodes) {
    FUZZ_CHECK(isHTTPS(e.url));
    FUZZ_CHECK(urls.insert(e.url).second);
    FUZZ_CHECK(!e.title.empty());
    checkText(e.title, 1000);
    FUZZ_CHECK(!e.id.empty());
    if (e.id != e.url) checkText(e.id, 2048);
    FUZZ_CHECK(optionalHTTPS(e.link));
    FUZZ_CHECK(optionalHTTPS(e.chaptersUrl));
    FUZZ_CHECK(e.date >= 0);
    FUZZ_CHECK(e.duration >= 0 && e.duration <= 604800);
    checkText(e.description, 4000);
    FUZZ_CHECK(e.chapters.size() <= 300);
    for (const auto& c : e.chapters) {
      FUZZ_CHECK(std::isfinite(c.start) && c.start >= 0 && c.start <= 604800);
      FUZZ_CHECK(!c.title.empty());
      checkText(c.title, 200);
    }
  }
  // The feed route answers with this record as JSON.
  fuzz::roundTrip(*feed);
  return 0;
}
