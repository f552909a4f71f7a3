/*
 * Feeds whole RSS documents to parseFeed and checks the podcast, the episodes and the extra maps
 * that come back, or the error message. Most documents are built in place by wrapping channel
 * content in a root element with the usual namespaces; the others are read from fixture files. Two
 * helpers split the outcomes: one expects a result and hands it over, the other expects an error
 * and returns its text. The tests go from field rules, through size limits, encodings and
 * malformed input, to documents built to exhaust the parser.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "library/json_codec.h"
#include "sources/feed.h"

namespace {

// The capital letter and the query are deliberate test data: the podcast's feed field must give
// this address back unchanged.
const std::string kAddress = "https://Feeds.example/show.xml?x=1";

// Declares the itunes, dc, psc and podcast prefixes on the root, so that channel content can use
// them freely; a prefix without a declaration makes the document malformed. An empty prolog leaves
// out the XML declaration.
std::string rss(const std::string& channel, const std::string& prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>") {
  return prolog +
         "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\""
         " xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:psc=\"http://podlove.org/simple-chapters\""
         " xmlns:podcast=\"https://podcastindex.org/namespace/1.0\"><channel>" +
         channel + "</channel></rss>";
}

// The arguments go in as raw markup without escaping, so a caller can pass entities or broken
// text. The extra elements come after the title and enclosure, which matters where the last
// occurrence wins.
std::string item(const std::string& title, const std::string& url, const std::string& more = "") {
  return "<item><title>" + title + "</title><enclosure url=\"" + url + "\" type=\"audio/mpeg\"/>" + more + "</item>";
}

// An unexpected error is recorded without stopping the test, and an empty result is returned.
// Callers therefore check the number of episodes with ASSERT before they index into them.
FeedResult parsed(const std::string& body) {
  auto r = parseFeed(kAddress, body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : FeedResult{};
}

// The counterpart for documents that must be refused. If one parses after all, the check fails
// here and the empty string then fails the caller's comparison too.
std::string failure(const std::string& body) {
  auto r = parseFeed(kAddress, body);
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().message;
}

// A feed document kept as real feeds write it, byte for byte.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(DIZUDOR_SOURCE_DIR) + "/tests/unit/sources/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reserves the full length first, as some callers ask for millions of characters.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(Feed, ReadsEveryMemberOfChannelAndItem) {
  auto f = parsed(rss(
      "<title>  O Mundo  </title><itunes:author>Rádio A</itunes:author>"
      "<image><url>https://img.example/a.jpg</url></image>"
      "<item><title>Episódio 1</title><guid> ep-1 </guid><link> https://show.example/1 </link>"
      "<pubDate>Wed, 03 Jan 2024 10:00:00 +0000</pubDate><itunes:duration>1:02:03</itunes:duration>"
      "<description><![CDATA[<p>Olá &amp; adeus</p>]]> &lt;b&gt;x&lt;/b&gt; &#233;</description>"
      "<psc:chapters version=\"1.2\"><psc:chapter start=\"00:00:00\" title=\"Início\"/>"
      "<psc:chapter start=\"5:00\" title=\"  Meio  \"/></psc:chapters>"
      "<podcast:chapters url=\" https://show.example/1.json \" type=\"application/json+chapters\"/>"
      "<enclosure url=\"https://cdn.example/1.mp3\" length=\"1\" type=\"audio/mpeg\"/></item>"));
  EXPECT_EQ(f.podcast.title, "O Mundo");
  EXPECT_EQ(f.podcast.feed, kAddress);
  EXPECT_EQ(f.podcast.artwork, "https://img.example/a.jpg");
  EXPECT_EQ(f.podcast.author, "Rádio A");
  ASSERT_EQ(f.episodes.size(), 1u);
  const auto& e = f.episodes[0];
  EXPECT_EQ(e.id, "ep-1");
  EXPECT_EQ(e.title, "Episódio 1");
  EXPECT_EQ(e.url, "https://cdn.example/1.mp3");
  // Dates are milliseconds since 1970 in UTC: 10:00 on 3 January 2024 is 1704276000 seconds, times
  // 1000.
  EXPECT_EQ(e.date, 1704276000000);
  EXPECT_EQ(e.link, "https://show.example/1");
  // Durations are seconds: 1:02:03 is 3600 + 120 + 3 = 3723.
  EXPECT_EQ(e.duration, 3723);
  // Inside CDATA the markup is literal, so &amp; stays as written. Outside it the escapes are
  // decoded once: &lt;b&gt; becomes <b> and &#233; becomes é. The two stretches of text are joined
  // into one description.
  EXPECT_EQ(e.description, "<p>Olá &amp; adeus</p> <b>x</b> é");
  ASSERT_EQ(e.chapters.size(), 2u);
  EXPECT_EQ(e.chapters[0].start, 0);
  EXPECT_EQ(e.chapters[0].title, "Início");
  // With two parts the start is read as minutes and seconds, so 5:00 is 300.
  EXPECT_EQ(e.chapters[1].start, 300);
  EXPECT_EQ(e.chapters[1].title, "Meio");
  EXPECT_EQ(e.chaptersUrl, "https://show.example/1.json");
}

// The player plays video enclosures in a video element; the records stay as
// they are, so the reply names the videos beside them.
TEST(Feed, NamesTheVideoEnclosuresBesideTheEpisodes) {
  // Each pair holds the type on the enclosure and the type expected in the videos map. Parameters
  // after the semicolon are dropped, and a type that is not video leaves the map empty, though the
  // episode itself is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"audio/mpeg", ""},
      {"video/mp4; codecs='avc1'", "video/mp4"},
      {"video/x-m4v", "video/x-m4v"},
      {"application/octet-stream", ""},
      {"", ""},
  };
  for (const auto& [given, kept] : cases) {
    auto f = parsed(rss("<title>T</title><item><title>E</title><enclosure url=\"https://c.example/e\" type=\"" + given +
                        "\"/></item>"));
    ASSERT_EQ(f.episodes.size(), 1u) << given;
    if (kept.empty()) {
      EXPECT_TRUE(f.videos.empty()) << given;
    } else {
      // The map is keyed by the enclosure address, the same text as the episode's url, which is
      // how a video is matched to its episode.
      EXPECT_EQ(f.videos, (std::map<std::string, std::string>{{"https://c.example/e", kept}})) << given;
    }
  }
}

// A title made only of white space, here a tab and a no-break space, counts as missing. The title
// inside the channel's image does not stand in for it.
TEST(Feed, ChannelTitleIsRequired) {
  EXPECT_EQ(failure(rss("<title> \t\xC2\xA0</title>" + item("a", "https://c.example/a.mp3"))), "RSS sem título de canal");
  EXPECT_EQ(failure(rss("<image><title>Só na imagem</title></image>")), "RSS sem título de canal");
  // Only the channel under the root counts, whatever the root is called.
  EXPECT_EQ(failure("<channel><title>T</title></channel>"), "RSS sem título de canal");
  // The root may have another name, as long as the channel is its direct child.
  EXPECT_EQ(parsed("<feed><channel><title>T</title></channel></feed>").podcast.title, "T");
}

// The creator is used only when the author is absent or blank. Document order does not decide: in
// the last case the creator comes first and the author still wins.
TEST(Feed, AuthorFallsBackToCreator) {
  EXPECT_EQ(parsed(rss("<title>T</title><dc:creator> Ana </dc:creator>")).podcast.author, "Ana");
  EXPECT_EQ(parsed(rss("<title>T</title><author>  </author><dc:creator>Ana</dc:creator>")).podcast.author, "Ana");
  EXPECT_EQ(parsed(rss("<title>T</title><dc:creator>Ana</dc:creator><itunes:author>Rui</itunes:author>")).podcast.author,
            "Rui");
}

// An href on the image beats a url element inside it, even when the href comes later. Within one
// form the first HTTPS address wins, so an http address is passed over in favour of the next, and
// artwork is empty when none is left.
TEST(Feed, ArtworkPrefersTheFirstUsableHref) {
  struct Case {
    const char* images;
    const char* want;
  };
  const Case cases[] = {
      {"<image><url>https://i.example/rss.jpg</url></image><itunes:image href=\"https://i.example/it.jpg\"/>",
       "https://i.example/it.jpg"},
      {"<image><url> https://i.example/rss.jpg </url></image>", "https://i.example/rss.jpg"},
      {"<itunes:image href=\"http://i.example/it.jpg\"/>", ""},
      {"<image><url>http://i.example/a.jpg</url></image><image><url>https://i.example/b.jpg</url></image>",
       "https://i.example/b.jpg"},
      {"<image><url>https://i.example/a.jpg</url></image><image><url>https://i.example/b.jpg</url></image>",
       "https://i.example/a.jpg"},
      {"<itunes:image href=\"https://i.example/1.jpg\"/><itunes:image href=\"https://i.example/2.jpg\"/>",
       "https://i.example/1.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(rss(std::string("<title>T</title>") + c.images)).podcast.artwork, c.want) << c.images;
}

// The first enclosure that passes is used. The type is matched exactly: a capital in Audio/mpeg or
// a parameter after application/octet-stream refuses it, while a missing type is accepted. The
// address is not trimmed, unlike the guid and the link, so a leading space refuses it.
TEST(Feed, EnclosureRules) {
  struct Case {
    const char* enclosures;
    const char* want;  // "" when the item is skipped
  };
  const Case cases[] = {
      {"<enclosure url=\"http://c.example/a.mp3\" type=\"audio/mpeg\"/>"
       "<enclosure url=\"https://c.example/b.mp3\" type=\"audio/mpeg\"/>",
       "https://c.example/b.mp3"},
      {"<enclosure url=\"https://c.example/a.mp3\" type=\"Audio/mpeg\"/>", ""},
      {"<enclosure url=\"https://c.example/a.html\" type=\"text/html\"/>", ""},
      {"<enclosure url=\"https://c.example/a.mp3\"/>", "https://c.example/a.mp3"},
      {"<enclosure url=\"https://c.example/a.mp4\" type=\"video/mp4\"/>", "https://c.example/a.mp4"},
      {"<enclosure url=\"https://c.example/a\" type=\"application/octet-stream\"/>", "https://c.example/a"},
      {"<enclosure url=\"https://c.example/a\" type=\"binary/octet-stream\"/>", "https://c.example/a"},
      {"<enclosure url=\"https://c.example/a\" type=\"application/octet-stream; x\"/>", ""},
      {"<enclosure url=\" https://c.example/a.mp3\" type=\"audio/mpeg\"/>", ""},
      {"<enclosure url=\"https://c.example:8443/a.mp3\"/>", ""},
      {"<enclosure type=\"audio/mpeg\"/>", ""},
  };
  for (const auto& c : cases) {
    auto f = parsed(rss(std::string("<title>T</title><item><title>E</title>") + c.enclosures + "</item>"));
    // An empty want stands for an item that yields no episode at all.
    if (*c.want) {
      ASSERT_EQ(f.episodes.size(), 1u) << c.enclosures;
      EXPECT_EQ(f.episodes[0].url, c.want);
    } else {
      EXPECT_TRUE(f.episodes.empty()) << c.enclosures;
    }
  }
}

// Each audio address belongs to the first item that takes it. A claims 1.mp3, so B, which has
// nothing else, is skipped, and C moves on to its second enclosure, 2.mp3. The item with the blank
// title is skipped as well, which leaves two episodes.
TEST(Feed, ItemsNeedATitleAndTheirOwnAudio) {
  auto f = parsed(rss("<title>T</title>" + item("  ", "https://c.example/0.mp3") + item("A", "https://c.example/1.mp3") +
                      item("B", "https://c.example/1.mp3") +
                      "<item><title>C</title><enclosure url=\"https://c.example/1.mp3\"/>"
                      "<enclosure url=\"https://c.example/2.mp3\"/></item>"));
  ASSERT_EQ(f.episodes.size(), 2u);
  EXPECT_EQ(f.episodes[0].title, "A");
  EXPECT_EQ(f.episodes[1].title, "C");
  EXPECT_EQ(f.episodes[1].url, "https://c.example/2.mp3");
  // The skipped blank-titled item did not claim its audio.
  f = parsed(rss("<title>T</title>" + item(" ", "https://c.example/0.mp3") + item("D", "https://c.example/0.mp3")));
  ASSERT_EQ(f.episodes.size(), 1u);
  EXPECT_EQ(f.episodes[0].title, "D");
  // A feed whose items are all skipped is still a feed.
  EXPECT_TRUE(parsed(rss("<title>T</title>" + item("A", "http://c.example/a.mp3"))).episodes.empty());
}

// A bad optional value never costs the item its place. A missing or blank guid is replaced by the
// audio address, an unreadable date or duration becomes 0, and an http link or chapters address
// becomes empty.
TEST(Feed, IdentifierLinkAndValuesDegrade) {
  auto f = parsed(rss("<title>T</title>" + item("A", "https://c.example/a.mp3") +
                      item("B", "https://c.example/b.mp3",
                           "<guid>   </guid><link>http://show.example/b</link><pubDate>ontem</pubDate>"
                           "<itunes:duration>uma hora</itunes:duration>"
                           "<podcast:chapters url=\"http://show.example/c.json\"/>")));
  ASSERT_EQ(f.episodes.size(), 2u);
  EXPECT_EQ(f.episodes[0].id, "https://c.example/a.mp3");
  const auto& b = f.episodes[1];
  EXPECT_EQ(b.id, "https://c.example/b.mp3");
  EXPECT_EQ(b.link, "");
  EXPECT_EQ(b.date, 0);
  EXPECT_EQ(b.duration, 0);
  EXPECT_EQ(b.chaptersUrl, "");
  EXPECT_EQ(b.description, "");
}

TEST(Feed, LastOccurrenceWinsAndOnlyDirectTextCounts) {
  auto f = parsed(rss("<title>Primeiro</title><title>Canal <b>negrito</b>fim</title>" +
                      item("Título", "https://c.example/a.mp3",
                           "<itunes:title>Título iTunes</itunes:title><guid>1</guid><guid>2</guid>"
                           "<itunes:duration>10</itunes:duration><duration>20</duration>")));
  // The text inside the nested b element is left out, so "Canal " and "fim" join directly. The
  // second title also replaces the first.
  EXPECT_EQ(f.podcast.title, "Canal fim");
  ASSERT_EQ(f.episodes.size(), 1u);
  // Elements with and without the itunes prefix compete as one field, and the later one wins:
  // itunes:title over title here, and the plain duration of 20 over itunes:duration of 10 below.
  EXPECT_EQ(f.episodes[0].title, "Título iTunes");
  EXPECT_EQ(f.episodes[0].id, "2");
  EXPECT_EQ(f.episodes[0].duration, 20);
}

// Chapter elements are recognised by their exact namespace, not by their prefix. Item B uses the
// right addresses with a slash added, and a chapters element with no namespace, so nothing is read
// from it. Item C uses the right namespace as the default one, without a prefix, and its chapter
// is read.
TEST(Feed, ChaptersNeedTheirNamespacesAndUsableValues) {
  std::string kept;
  // Makes 305 usable chapters, five above the limit. The three unusable ones placed before them
  // (negative start, blank title, no start) do not use up places, so the kept ones run from C0 to
  // C299.
  for (int i = 0; i < 305; ++i) kept += "<psc:chapter start=\"" + std::to_string(i) + "\" title=\"C" + std::to_string(i) + "\"/>";
  auto f = parsed(rss(
      "<title>T</title>" +
      item("A", "https://c.example/a.mp3",
           "<psc:chapters><psc:chapter start=\"-1\" title=\"Negativo\"/><psc:chapter start=\"1\" title=\"  \"/>"
           "<psc:chapter title=\"Sem início\"/>" + kept + "</psc:chapters>") +
      item("B", "https://c.example/b.mp3",
           "<x:chapters xmlns:x=\"http://podlove.org/simple-chapters/\"><x:chapter start=\"1\" title=\"X\"/></x:chapters>"
           "<chapters url=\"https://show.example/plain.json\"/>"
           "<y:chapters xmlns:y=\"https://podcastindex.org/namespace/1.0/\" url=\"https://show.example/y.json\"/>") +
      item("C", "https://c.example/c.mp3",
           "<chapters xmlns=\"http://podlove.org/simple-chapters\"><chapter start=\"2\" title=\"" +
               std::string(250, 'z') + "\"/></chapters>")));
  ASSERT_EQ(f.episodes.size(), 3u);
  const auto& a = f.episodes[0].chapters;
  ASSERT_EQ(a.size(), 300u);
  EXPECT_EQ(a.front().title, "C0");
  EXPECT_EQ(a.back().start, 299);
  EXPECT_TRUE(f.episodes[1].chapters.empty());
  EXPECT_EQ(f.episodes[1].chaptersUrl, "");
  ASSERT_EQ(f.episodes[2].chapters.size(), 1u);
  // Chapter titles are cut too: 250 characters become 200.
  EXPECT_EQ(f.episodes[2].chapters[0].title, std::string(200, 'z'));
}

// Limits count characters, not bytes. The letter é takes two bytes in UTF-8, so a podcast title of
// 500 characters is 1000 bytes long. Podcast title and author stop at 500, episode title at 1000,
// identifier at 2048 and description at 4000.
TEST(Feed, TextsAreCutByCodePoints) {
  std::string e1200 = repeat("é", 1200);
  auto f = parsed(rss("<title>" + e1200 + "</title><itunes:author>" + e1200 + "</itunes:author>" +
                      item(e1200, "https://c.example/a.mp3",
                           "<guid>" + repeat("g", 3000) + "</guid><description>" + repeat("ç", 5000) + "</description>")));
  EXPECT_EQ(f.podcast.title, repeat("é", 500));
  EXPECT_EQ(f.podcast.author, repeat("é", 500));
  ASSERT_EQ(f.episodes.size(), 1u);
  EXPECT_EQ(f.episodes[0].title, repeat("é", 1000));  // 2000 bytes: the store refuses it later
  EXPECT_EQ(f.episodes[0].id, repeat("g", 2048));
  EXPECT_EQ(f.episodes[0].description, repeat("ç", 4000));
}

// Offers 12000 distinct items, each with its own address so that none is dropped as a repeat. The
// first 10000 in document order are kept, and the surplus is dropped without an error.
TEST(Feed, StopsAtTenThousandEpisodes) {
  std::string items;
  for (int i = 0; i < 12000; ++i) items += item("E" + std::to_string(i), "https://c.example/" + std::to_string(i) + ".mp3");
  auto f = parsed(rss("<title>T</title>" + items));
  ASSERT_EQ(f.episodes.size(), 10000u);
  EXPECT_EQ(f.episodes.front().title, "E0");
  EXPECT_EQ(f.episodes.back().title, "E9999");
}

// The byte E9 is é in Latin-1 but is not valid on its own in UTF-8, so the title comes out right
// only if the declared encoding is applied. Without a declaration, with or without a byte order
// mark, the document is read as UTF-8.
TEST(Feed, CharacterSets) {
  auto latin = rss("<title>Caf\xE9</title>", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>");
  EXPECT_EQ(parsed(latin).podcast.title, "Café");
  EXPECT_EQ(parsed(rss("<title>Caf\xE9</title>", "<?xml version='1.0' encoding='latin1'?>")).podcast.title, "Café");
  EXPECT_EQ(parsed(rss("<title>Café</title>", "<?xml version=\"1.0\" encoding=\"utf-8\"?>")).podcast.title, "Café");
  EXPECT_EQ(parsed("\xEF\xBB\xBF" + rss("<title>Café</title>")).podcast.title, "Café");
  EXPECT_EQ(parsed(rss("<title>Café</title>", "")).podcast.title, "Café");
  // These names are refused even though the document holds nothing but ASCII. The match is on the
  // name: utf-8 is accepted above, utf8 is not. The message must repeat the name and end with the
  // fixed text.
  for (const char* name : {"windows-1252", "US-ASCII", "UTF-16", "utf8"}) {
    auto message = failure(rss("<title>T</title>", std::string("<?xml version=\"1.0\" encoding=\"") + name + "\"?>"));
    EXPECT_TRUE(message.ends_with("codificação RSS não suportada")) << message;
    EXPECT_NE(message.find(name), std::string::npos) << message;
  }
  // Bytes that are not UTF-8 in a document that claims UTF-8 are malformed.
  EXPECT_TRUE(failure(rss("<title>Caf\xE9</title>")).starts_with("XML inválido"));
}

// XML allows nothing before its declaration, so a leading blank line would normally be an error.
// Here any mix of blanks and byte order marks at the start is passed over, also when the
// declaration then names Latin-1.
TEST(Feed, WhiteSpaceAndByteOrderMarksBeforeTheDocumentArePassedOver) {
  auto blank = parsed(fixture("blank_before_declaration.xml"));
  EXPECT_EQ(blank.podcast.title, "Conversas à Noite");
  ASSERT_EQ(blank.episodes.size(), 1u);
  EXPECT_EQ(blank.episodes[0].url, "https://media.example/conversas/1.mp3");
  EXPECT_EQ(parsed(fixture("bom_then_blank_lines.xml")).podcast.title, "Rádio Largo");
  EXPECT_EQ(parsed(fixture("latin1_after_blank.xml")).podcast.title, "Café Central");
  for (std::string before : {"\n", " \t\r\n", "\n\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF\n"})
    EXPECT_EQ(parsed(before + rss("<title>T</title>")).podcast.title, "T") << before;
  // Only space and marks: other text before the declaration is still malformed,
  // and positions in messages count the lines passed over.
  EXPECT_TRUE(failure("x" + rss("<title>T</title>")).starts_with("XML inválido"));
  EXPECT_TRUE(failure("\xC2\xA0" + rss("<title>T</title>")).starts_with("XML inválido"));
  EXPECT_TRUE(failure("\n\n<?xml version=\"1.0\"?>\n<rss><channel>").starts_with("XML inválido na linha 4, coluna "));
  // Two spaces, 21 characters of declaration and 5 for the root tag make 28 characters before the
  // unfinished tag, which is the column reported.
  EXPECT_TRUE(failure("  <?xml version=\"1.0\"?><rss><bad").starts_with("XML inválido na linha 1, coluna 28: "));
}

// An item is counted when plain http is the reason it was left out. The count lets a caller tell
// such a feed from one that is simply empty.
TEST(Feed, CountsItemsLeftOutOnlyForPlainHTTPAudio) {
  auto f = parsed(fixture("plain_http_audio.xml"));
  ASSERT_EQ(f.episodes.size(), 2u);
  EXPECT_EQ(f.episodes[0].title, "Novo");
  EXPECT_EQ(f.episodes[1].title, "Os dois");
  EXPECT_EQ(f.episodes[1].url, "https://media.example/ambos.mp3");
  // Antigo 1, Antigo 2 and Cópia segura; not the repeated address, the blank
  // title, the page, the odd port, nor the items that were kept.
  EXPECT_EQ(f.insecureEpisodes, 3);
  EXPECT_EQ(parsed(rss("<title>T</title>" + item("A", "https://c.example/a.mp3"))).insecureEpisodes, 0);
  // An ftp address is also left out, but without being counted.
  EXPECT_EQ(parsed(rss("<title>T</title>" + item("A", "ftp://c.example/a.mp3"))).insecureEpisodes, 0);
}

// Rows follow the order of the items in the fixture and are compared by position, so the sizes are
// asserted first to keep the indexing in range. Dates are in milliseconds and durations in
// seconds, with 0 where no duration is obtained.
TEST(Feed, DatesAndDurationsAsFeedsWriteThem) {
  auto f = parsed(fixture("wild_dates.xml"));
  struct Want {
    const char* title;
    int64_t date, duration;
  };
  const Want want[] = {
      {"Um", 1488983400000, 3194},   {"Dois", 1489053600000, 216},  {"Três", 1489140000000, 2710},
      {"Quatro", 1489226400000, 3723}, {"Cinco", 1505210400000, 60}, {"Seis", 1489399200000, 0},
      {"Sete", 1489485600000, 0},    {"Oito", 1489536000000, 0},
  };
  ASSERT_EQ(f.episodes.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(f.episodes[i].title, want[i].title);
    EXPECT_EQ(f.episodes[i].date, want[i].date) << want[i].title;
    EXPECT_EQ(f.episodes[i].duration, want[i].duration) << want[i].title;
  }
}

// The five entities built into XML and numeric references are decoded. Every other entity is
// refused where it is used, in text or in an attribute, whether it is undeclared, declared in the
// document or pointing to an outside file.
TEST(Feed, OnlyPredefinedEntitiesAreUnderstood) {
  EXPECT_EQ(parsed(rss("<title>&lt;&gt;&amp;&apos;&quot;&#233;&#x263A;</title>")).podcast.title, "<>&'\"é☺");
  // This declares nbsp properly, yet documents that use it must still fail: a declaration does not
  // make an entity usable.
  const std::string internal = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY nbsp \"&#160;\">]>";
  const std::string external = "<!DOCTYPE rss SYSTEM \"https://dtd.example/rss.dtd\">";
  const std::string refused[] = {
      rss("<title>A&nbsp;B</title>"),
      rss("<title>A&nbsp;B</title>", internal),
      rss("<title>T</title>" + item("A", "https://c.example/a.mp3&nbsp;"), internal),
      rss("<title>&nbsp;</title>", external),
      rss("<title>T</title><image href=\"&nbsp;\"/>", external),
      rss("<title>&ext;</title>", "<!DOCTYPE rss [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"),
  };
  for (const auto& body : refused) {
    auto message = failure(body);
    EXPECT_TRUE(message.starts_with("XML inválido")) << body << "\n" << message;
  }
  // A declaration that nothing uses is harmless, and so are its attribute
  // defaults, which are not part of the feed.
  auto f = parsed(rss("<title>T</title><item><title>A</title><enclosure url=\"https://c.example/a.mp3\"/></item>",
                      "<!DOCTYPE rss [<!ENTITY nbsp \"&#160;\"><!ATTLIST enclosure type CDATA \"text/html\">]>"));
  EXPECT_EQ(f.podcast.title, "T");
  // Had the declared default type text/html been applied, the enclosure would have been refused;
  // one episode shows that it was not.
  EXPECT_EQ(f.episodes.size(), 1u);
}

// Covers an item left open, a root left open, empty input, plain text, a second root element and
// an undeclared prefix. The message must go on to give a line number in each case.
TEST(Feed, MalformedDocumentsGiveTheReadersMessage) {
  for (std::string body : {rss("<title>T</title><item>"), std::string("<rss><channel><title>T</title></channel>"),
                           std::string(""), std::string("not xml"), rss("<title>T</title>") + "<rss/>",
                           std::string("<rss><channel><itunes:title>T</itunes:title></channel></rss>")}) {
    auto message = failure(body);
    EXPECT_TRUE(message.starts_with("XML inválido na linha ")) << message;
  }
}

// Each must end quickly with an error or a result, in bounded memory.
TEST(Feed, HostileDocuments) {
  // One clock runs over all the documents below and is checked once at the end, against a limit
  // generous enough for slow machines.
  auto started = std::chrono::steady_clock::now();
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY l0 \"lol\">";
  // Each level refers ten times to the one before, so l9 would expand to 1000000000 copies of
  // "lol", three billion characters from a very small document.
  for (int i = 1; i < 10; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">";
  laughs += "]>";
  EXPECT_FALSE(parseFeed(kAddress, laughs + "<rss><channel><title>&l9;</title></channel></rss>"));
  // The same expansion from an attribute, which has to be refused just as it is in text.
  EXPECT_FALSE(parseFeed(kAddress, laughs + "<rss><channel a=\"&l9;\"><title>T</title></channel></rss>"));

  // One large entity used many times over.
  std::string quadratic = "<!DOCTYPE rss [<!ENTITY big \"" + std::string(100000, 'x') + "\">]><rss a=\"" +
                          repeat("&big;", 100000) + "\"><channel><title>T</title></channel></rss>";
  // No nesting here: 100000 uses of a 100000-character entity would make ten billion characters.
  EXPECT_FALSE(parseFeed(kAddress, quadratic));

  // A million elements, one inside the other and all properly closed, so the depth is the only
  // reason left to refuse the document.
  auto deep = failure("<rss><channel><title>T</title>" + repeat("<a>", 1000000) + repeat("</a>", 1000000) +
                      "</channel></rss>");
  EXPECT_TRUE(deep.starts_with("XML inválido")) << deep;

  // Size alone is no reason to refuse: 16 MiB in an attribute, an audio address and a description
  // must still parse.
  std::string huge(16 * 1024 * 1024, 'a');
  auto f = parsed(rss("<title>T</title><x a=\"" + huge + "\"/>" +
                      item("A", "https://c.example/" + huge) + "<description>" + huge + "</description>"));
  ASSERT_EQ(f.episodes.size(), 1u);
  EXPECT_EQ(f.episodes[0].url.size(), huge.size() + 18);

  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// Transcripts sit in a map of their own, keyed by the episode's audio address. Five episodes give
// four entries: the fourth has none. The type is kept as the feed wrote it, with its capitals and
// parameters.
TEST(Feed, TranscriptsTakeTheBestHTTPSOneOfEachItem) {
  auto f = parsed(fixture("transcripts.xml"));
  ASSERT_EQ(f.episodes.size(), 5u);
  struct Want {
    const char* episode;
    const char* url;
    const char* type;
    const char* language;
    const char* rel;
  };
  const Want want[] = {
      {"https://media.example/1.mp3", "https://media.example/1.vtt", "Text/VTT; charset=utf-8", "pt", "captions"},
      {"https://media.example/2.mp3", "https://media.example/2.txt", "text/plain", "", ""},
      {"https://media.example/3.mp3", "https://media.example/3.srt", "application/srt", "", ""},
      {"https://media.example/5.mp3", "https://media.example/5.html", "text/html", "", ""},
  };
  // Together with the lookups below, the equal size shows that the map holds these entries and no
  // others.
  EXPECT_EQ(f.transcripts.size(), std::size(want));
  for (const auto& w : want) {
    auto it = f.transcripts.find(w.episode);
    // Stops before the iterator is used, since reading through end() is undefined.
    ASSERT_NE(it, f.transcripts.end()) << w.episode;
    EXPECT_EQ(it->second.url, w.url);
    EXPECT_EQ(it->second.type, w.type);
    EXPECT_EQ(it->second.language, w.language);
    EXPECT_EQ(it->second.rel, w.rel);
  }
  // The episodes themselves, as the library keeps them, carry nothing of it.
  std::string text;
  ASSERT_TRUE(appendJson(text, f.episodes[0]));
  EXPECT_EQ(text.find("vtt"), std::string::npos) << text;
}

// A blank description counts as missing, so the summary is used although it comes first. The limit
// is 4000 characters, as for episodes.
TEST(Feed, ChannelDescriptionFallsBackToTheSummary) {
  EXPECT_EQ(parsed(fixture("transcripts.xml")).description, "<p>Um programa <b>semanal</b>.</p>");
  EXPECT_EQ(parsed(rss("<title>T</title><itunes:summary> Só resumo </itunes:summary><description> </description>"))
                .description,
            "Só resumo");
  EXPECT_EQ(parsed(rss("<title>T</title><description>" + repeat("ç", 4100) + "</description>")).description,
            repeat("ç", 4000));
  // An item's description is not taken for the channel's, which stays empty.
  EXPECT_EQ(parsed(rss("<title>T</title>" + item("A", "https://c.example/a.mp3", "<description>Do episódio</description>")))
                .description,
            "");
}
