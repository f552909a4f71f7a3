/*
 * Checks the rules that decide what may enter the library, calling the key, address and validation
 * functions directly, with no store and no files. Most tests are tables: a case holds an input, or
 * a change to a valid object, next to the expected verdict, and a loop runs them. The podcast and
 * episode helpers build objects that pass, so a case fails only through what it changes. Refusals
 * are compared by their exact message, which also shows which rule spoke first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "library/store.h"

namespace {

// The address is hashed byte by byte, with no folding of case: Ep.mp3 and ep.mp3 on the same host
// are two episodes.
TEST(Model, KeyIsTheLowerCaseSha256OfTheAddress) {
  // A known digest pins both the algorithm and the lower-case digits. Keys name the entries in
  // library.json and the audio files, so a different result would cut stored data off from its
  // episodes.
  EXPECT_EQ(key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(key("https://a.example/Ep.mp3"), key("https://a.example/Ep.mp3"));
  EXPECT_NE(key("https://a.example/Ep.mp3"), key("https://a.example/ep.mp3"));
  // Even an empty address hashes to 64 digits, so validKey judges the shape of a key and says
  // nothing about the address behind it.
  EXPECT_TRUE(validKey(key("")));
}

// Length and digits are tested apart: some bad keys have the wrong length, others have 64
// characters of which some are not hex digits.
TEST(Model, ValidKeyWantsExactly64HexDigits) {
  std::string k = key("x");
  EXPECT_TRUE(validKey(k));
  std::string upper = k;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Upper case passes although key() writes lower case, so a valid key is not necessarily one that
  // key() would return.
  EXPECT_TRUE(validKey(upper));
  EXPECT_FALSE(validKey("abc"));
  EXPECT_FALSE(validKey(k + "0"));
  EXPECT_FALSE(validKey(k.substr(1)));
  EXPECT_FALSE(validKey("g" + k.substr(1)));
  // Three characters are swapped for three, so the length is still 64 and only the digit check can
  // refuse it. This matters because the key becomes part of a file path in Store::audio.
  EXPECT_FALSE(validKey("../" + k.substr(3)));
}

// Accepts an absolute https address with a host, no user part, no fragment text and no port other
// than 443.
TEST(Model, IsHTTPS) {
  struct Case {
    const char* address;
    bool want;
  };
  // Near pairs mark the edges. The port is compared as text, so 443 passes and 0443 does not. A
  // bare # passes but #frag fails, and an empty user part before @ is refused like a full one. A
  // broken %zz is accepted in the query but not in the path, and a host may hold raw UTF-8 but not
  // %41.
  const Case cases[] = {
      {"https://a.example/feed.xml", true},
      {"HTTPS://a.example", true},
      {"hTtPs://a.example/x?y=1&z=%zz", true},
      {"https://a.example:443/x", true},
      {"https://a.example/x#", true},
      {"https://[2001:db8::1]:443/x", true},
      {"https://[2001:db8::1]/x", true},
      {"https://ação.example/", true},
      {"https://a.example:/x", true},  // an empty port is no port
      {"https://a.example:8443/x", false},
      {"https://a.example:0443/x", false},
      {"https://a.example:80", false},
      {"https://user@a.example/", false},
      {"https://user:pw@a.example/", false},
      {"https://@a.example/", false},
      {"https://a.example/x#frag", false},
      {"http://a.example/", false},
      {"ftp://a.example/", false},
      {"//a.example/x", false},
      {"/relative/path", false},
      {"a.example/x", false},
      {"https:a.example", false},
      {"https:///x", false},
      {"https://:443/x", false},
      {"https://[]:443/", false},
      {"https://", false},
      {"", false},
      {"https://a b.example/", false},
      {"https://a.example/x\n", false},
      {"https://a.example/%zz", false},
      {"https://a.example/%e2%82%ac", true},
      {"https://a%41.example/", false},
      {"https://[::1/x", false},
      {"https://a.example:44a/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHTTPS(c.address), c.want) << c.address;
}

// The artwork is plain http on purpose: it shows that only the feed address has to be HTTPS.
Podcast goodPodcast() { return {"Podcast", "https://f.example/rss", "http://f.example/a.png", "Autor"}; }
// The second chapter sits on two limits at once, a start of 604800 and a title of 800 bytes, so
// the unchanged episode already proves that both are inclusive.
Episode goodEpisode() {
  Episode e{"guid", "Episódio", "https://f.example/e.mp3", 1700000000000, "https://f.example/e", 3600};
  e.description = "d";
  e.chapters = {{0, "a"}, {604800, std::string(800, 'c')}};
  e.chaptersUrl = "https://f.example/ch.json";
  return e;
}

// Limits count bytes, and each is tried on or just past its edge. Every refusal carries the same
// message, so the label of the case is what tells which rule broke.
TEST(Model, ValidatePodcast) {
  struct Case {
    const char* what;
    std::function<void(Podcast&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"as given (artwork may be plain http)", [](Podcast&) {}, true},
      {"title of 500 bytes", [](Podcast& p) { p.title = std::string(500, 't'); }, true},
      {"title of 501 bytes", [](Podcast& p) { p.title = std::string(501, 't'); }, false},
      {"title blank", [](Podcast& p) { p.title = " \t\n"; }, false},
      {"title of Unicode spaces", [](Podcast& p) { p.title = "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"; }, false},
      {"title empty", [](Podcast& p) { p.title.clear(); }, false},
      {"title a malformed byte", [](Podcast& p) { p.title = " \xFF "; }, true},
      {"feed not HTTPS", [](Podcast& p) { p.feed = "http://f.example/rss"; }, false},
      {"feed with port 8443", [](Podcast& p) { p.feed = "https://f.example:8443/rss"; }, false},
      {"feed of 4096 bytes", [](Podcast& p) { p.feed = "https://f.example/" + std::string(4096 - 18, 'x'); }, true},
      {"feed of 4097 bytes", [](Podcast& p) { p.feed = "https://f.example/" + std::string(4097 - 18, 'x'); }, false},
      {"artwork of 4097 bytes", [](Podcast& p) { p.artwork = std::string(4097, 'a'); }, false},
      {"author of 501 bytes", [](Podcast& p) { p.author = std::string(501, 'a'); }, false},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps one change from leaking into the next.
    Podcast p = goodPodcast();
    c.change(p);
    auto r = validatePodcast(p);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    // The expectation above does not stop the test, so the error is read only if there is one.
    if (!r) {
      EXPECT_EQ(r.error().message, "podcast inválido") << c.what;
    }
  }
}

// Fixes the order of the checks: the podcast, then the chapter list as a whole, then the single
// chapters, then the episode. Cases with several faults show which message wins.
TEST(Model, ValidateEntryChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(Podcast&, Episode&)> change;
    const char* message;  // nullptr: valid
  };
  // Unlike a podcast title, an episode title may be a single space; only an empty one is refused.
  // The chapter messages differ by number: the plural is for the list (over 300 chapters, or too
  // long an address), the singular for one chapter.
  const Case cases[] = {
      {"as given", [](Podcast&, Episode&) {}, nullptr},
      {"title of a space", [](Podcast&, Episode& e) { e.title = " "; }, nullptr},
      {"300 chapters", [](Podcast&, Episode& e) { e.chapters.resize(300); }, nullptr},
      {"limits reached", [](Podcast&, Episode& e) {
         // All these fields stand at their limits together, so the case fails if any of the bounds
         // becomes exclusive.
         e.title = std::string(1000, 't');
         e.id = std::string(2048, 'i');
         e.description = std::string(10000, 'd');
         e.link = std::string(4096, 'l');
         e.duration = 604800;
         e.date = 0;
       }, nullptr},
      {"bad podcast before everything",
       [](Podcast& p, Episode& e) {
         // Port 444 breaks the podcast, and the two lines below break the chapter list and the
         // episode, yet the podcast message must be the one returned.
         p.feed = "https://f.example:444/";
         e.chapters.resize(301);
         e.url = "http://x";
       },
       "podcast inválido"},
      {"301 chapters before a bad chapter and a bad episode",
       [](Podcast&, Episode& e) {
         // The count is checked before the chapters are looked at, so the negative start below
         // must not turn the message into the singular one.
         e.chapters.resize(301);
         e.chapters[0].start = -1;
         e.url = "http://x";
       },
       "capítulos inválidos"},
      {"chapters address of 4097 bytes", [](Podcast&, Episode& e) { e.chaptersUrl = std::string(4097, 'c'); },
       "capítulos inválidos"},
      {"chapter at 604800.5 before a bad episode",
       [](Podcast&, Episode& e) {
         // Half a unit over the limit: the start is compared as a fraction, since cutting it to
         // 604800 would let it pass.
         e.chapters[1].start = 604800.5;
         e.url = "http://x";
       },
       "capítulo inválido"},
      {"chapter below 0", [](Podcast&, Episode& e) { e.chapters[0].start = -0.001; }, "capítulo inválido"},
      {"chapter NaN", [](Podcast&, Episode& e) { e.chapters[0].start = std::nan(""); }, "capítulo inválido"},
      {"chapter infinite", [](Podcast&, Episode& e) { e.chapters[0].start = INFINITY; }, "capítulo inválido"},
      {"chapter title of 801 bytes", [](Podcast&, Episode& e) { e.chapters[0].title = std::string(801, 'c'); },
       "capítulo inválido"},
      {"plain HTTP audio", [](Podcast&, Episode& e) { e.url = "http://f.example/e.mp3"; }, "episódio inválido"},
      {"audio address of 4097 bytes",
       [](Podcast&, Episode& e) { e.url = "https://f.example/" + std::string(4097 - 18, 'x'); }, "episódio inválido"},
      {"empty title", [](Podcast&, Episode& e) { e.title.clear(); }, "episódio inválido"},
      {"title of 1001 bytes", [](Podcast&, Episode& e) { e.title = std::string(1001, 't'); }, "episódio inválido"},
      {"id of 2049 bytes", [](Podcast&, Episode& e) { e.id = std::string(2049, 'i'); }, "episódio inválido"},
      {"description of 10001 bytes", [](Podcast&, Episode& e) { e.description = std::string(10001, 'd'); },
       "episódio inválido"},
      {"link of 4097 bytes", [](Podcast&, Episode& e) { e.link = std::string(4097, 'l'); }, "episódio inválido"},
      {"negative date", [](Podcast&, Episode& e) { e.date = -1; }, "episódio inválido"},
      {"duration 604801", [](Podcast&, Episode& e) { e.duration = 604801; }, "episódio inválido"},
      {"duration -1", [](Podcast&, Episode& e) { e.duration = -1; }, "episódio inválido"},
  };
  for (const auto& c : cases) {
    Podcast p = goodPodcast();
    Episode e = goodEpisode();
    c.change(p, e);
    auto r = validateEntry(p, e);
    if (!c.message) {
      // The message is streamed only when the expectation fails, which is when there is an error
      // to read.
      EXPECT_TRUE(r) << c.what << ": " << r.error().message;
    } else {
      // An assertion rather than an expectation, because the next line reads the error and needs a
      // refusal.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message, c.message) << c.what;
    }
  }
}

}  // namespace
