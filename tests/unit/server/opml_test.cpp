/*
 * Pins down how podcast subscriptions are written as OPML, read back and merged into the state.
 * Small helpers assemble documents from outline strings; read() expects success and hands back the
 * podcasts, while expectRefused() expects the one error message. Writing is compared as exact
 * text. Reading is checked for title choice, which outlines count, limits on depth and on nested
 * lists, and input that must be refused or stay bounded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "server/opml.h"

namespace {

std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><opml version=\"2.0\"><head><title>x</title></head><body>" +
         body + "</body></opml>";
}

// The arguments are pasted in as they are, so callers must pass text that is already valid inside
// an XML attribute.
std::string outline(const std::string& feed, const std::string& title = "T", const std::string& inner = "") {
  return "<outline type=\"rss\" text=\"" + title + "\" xmlUrl=\"" + feed + "\">" + inner + "</outline>";
}

std::vector<std::string> feeds(const std::vector<Podcast>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.feed);
  return out;
}

std::vector<Podcast> read(const std::string& text) {
  auto r = readOPML(text);
  // The message is streamed only when the check fails, so error() is not touched on a good result.
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::vector<Podcast>{};
}

void expectRefused(const std::string& text) {
  auto r = readOPML(text);
  // ASSERT leaves only this helper, before error() is asked of a result that holds none; the
  // calling test continues.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "OPML inválido");
}

TEST(WriteOPML, EmptyLibrary) {
  EXPECT_EQ(writeOPML({}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<opml version=\"2.0\">\n"
            "  <head>\n"
            "    <title>Dizudor Izedirav</title>\n"
            "  </head>\n"
            "  <body></body>\n"
            "</opml>");
}

TEST(WriteOPML, OneOutlinePerPodcastInTheOrderGiven) {
  // b.example comes before a.example and must stay there. Artwork and author do not appear in the
  // output.
  std::vector<Podcast> ps = {
      {"Zé & \"Amigos\" <ao vivo> 'já'", "https://b.example/feed?a=1&b=2", "https://b.example/a.png", "X"},
      {"Linha\nnova\tcom\rtudo", "https://a.example/f", "", ""},
  };
  // Newline, tab and carriage return must be written as character references: an XML reader turns
  // the raw characters into spaces when it normalises attribute values.
  EXPECT_EQ(writeOPML(ps),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<opml version=\"2.0\">\n"
            "  <head>\n"
            "    <title>Dizudor Izedirav</title>\n"
            "  </head>\n"
            "  <body>\n"
            "    <outline text=\"Zé &amp; &#34;Amigos&#34; &lt;ao vivo&gt; &#39;já&#39;\" "
            "title=\"Zé &amp; &#34;Amigos&#34; &lt;ao vivo&gt; &#39;já&#39;\" type=\"rss\" "
            "xmlUrl=\"https://b.example/feed?a=1&amp;b=2\"></outline>\n"
            "    <outline text=\"Linha&#xA;nova&#x9;com&#xD;tudo\" title=\"Linha&#xA;nova&#x9;com&#xD;tudo\" "
            "type=\"rss\" xmlUrl=\"https://a.example/f\"></outline>\n"
            "  </body>\n"
            "</opml>");
}

TEST(WriteOPML, WhatXmlCannotHoldBecomesAReplacementCharacter) {
  // The literal is split because a hex escape takes in every hex digit after it, so \x01 followed
  // by b would be one number. Both the control character and the lone byte FF become U+FFFD, the
  // bytes EF BF BD.
  std::string out = writeOPML({{std::string("a\x01" "b\xff" "c", 5), "https://a.example/f", "", ""}});
  EXPECT_NE(out.find("text=\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\""), std::string::npos) << out;
}

TEST(WriteOPML, ReadsBackToTheSamePodcasts) {
  // Artwork and author are empty because the written form does not carry them. The tab and the
  // double space in the second title must survive the trip.
  std::vector<Podcast> ps = {
      {"Zé & \"Amigos\" <ao vivo> 'já'", "https://b.example/feed?a=1&b=2", "", ""},
      {"Com\ttab e  espaços", "https://a.example/f", "", ""},
      {"日本語のポッドキャスト 🎧", "https://c.example/%E6%97%A5", "", ""},
  };
  auto back = read(writeOPML(ps));
  ASSERT_EQ(back.size(), ps.size());
  for (size_t i = 0; i < ps.size(); i++) {
    EXPECT_EQ(back[i].title, ps[i].title);
    EXPECT_EQ(back[i].feed, ps[i].feed);
  }
}

TEST(ReadOPML, TitleRules) {
  struct Case {
    std::string attributes;
    std::string want;  // empty: skipped
  };
  const std::string f = "xmlUrl=\"https://a.example/f\"";
  // title wins over text, and the feed address is the last resort; a value left blank by trimming,
  // which includes U+3000, falls through to the next. 600 letters are cut to 500, but 499 letters
  // plus é drop the outline. Addresses with plain http, with a port, empty or missing drop it too,
  // and so does xmlurl, since XML names are case-sensitive.
  const std::vector<Case> cases = {
      {f + " title=\"Título\" text=\"Texto\"", "Título"},
      {f + " title=\"\" text=\"Texto\"", "Texto"},
      {f + " text=\"Texto\"", "Texto"},
      {f + " title=\"\" text=\"\"", "https://a.example/f"},
      {f, "https://a.example/f"},
      {f + " title=\"  \u3000Título\t \" text=\"Texto\"", "Título"},
      {f + " title=\"   \" text=\" Texto \"", "Texto"},
      {f + " title=\"A &amp; B &#233;\"", "A & B é"},
      {f + " title=\"" + std::string(600, 'a') + "\"", std::string(500, 'a')},
      {f + " title=\" " + std::string(499, 'a') + "é\"", ""},  // 500 characters but 501 bytes
      {"xmlUrl=\"http://a.example/f\" title=\"Sem TLS\"", ""},
      {"xmlUrl=\"https://a.example:8443/f\" title=\"Porta\"", ""},
      {"xmlUrl=\"\" title=\"Vazio\"", ""},
      {"title=\"Sem endereço\"", ""},
      {"xmlurl=\"https://a.example/f\" title=\"Maiúsculas\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes.substr(0, 80));
    auto ps = read(doc("<outline " + c.attributes + "/>"));
    if (c.want.empty()) {
      EXPECT_TRUE(ps.empty());
      continue;
    }
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].title, c.want);
    EXPECT_EQ(ps[0].feed, "https://a.example/f");
    EXPECT_TRUE(ps[0].artwork.empty() && ps[0].author.empty());
  }
}

TEST(ReadOPML, WalksOutlinesDepthFirstEachFeedOnce) {
  auto ps = read(doc(outline("https://a.example/1") +
                     "<outline text=\"Categoria\">" + outline("https://a.example/2") +
                     outline("https://a.example/1") + "<outline text=\"Sub\">" + outline("https://a.example/3") +
                     "</outline></outline>" +
                     outline("https://a.example/4", "T", outline("https://a.example/5")) +
                     outline("http://a.example/6", "T", outline("https://a.example/7"))));
  // A parent comes before its children. The second /1 is dropped, and /6 is refused for plain http
  // while its child /7 is still read.
  EXPECT_EQ(feeds(ps), (std::vector<std::string>{"https://a.example/1", "https://a.example/2", "https://a.example/3",
                                                 "https://a.example/4", "https://a.example/5",
                                                 "https://a.example/7"}));
}

TEST(ReadOPML, OnlyOutlinesUnderBodyCount) {
  auto ps = read(
      "<opml xmlns:x=\"urn:x\"><head>" + outline("https://a.example/head") + "</head><body>" +
      "<group>" + outline("https://a.example/group") + "</group>" + "<x:outline xmlUrl=\"https://a.example/ns\"/>" +
      outline("https://a.example/ok") + "</body>" + outline("https://a.example/after") + "</opml>");
  // x:outline counts although its prefix puts it in another namespace. The outline inside group
  // does not, since it sits under an element that is not an outline.
  EXPECT_EQ(feeds(ps), (std::vector<std::string>{"https://a.example/ns", "https://a.example/ok"}));
  // A missing or empty body is a valid document with no podcasts, not an error.
  EXPECT_TRUE(read("<opml version=\"2.0\"><head/></opml>").empty());
  EXPECT_TRUE(read("<opml><body/></opml>").empty());
}

TEST(ReadOPML, OutlinesBelowLevel24AreNotRead) {
  std::string nested;
  // Builds from the inside out, so level 0 ends up outermost. Of the 26 levels 0 to 25 the
  // innermost is not read, which leaves 25 feeds ending at 24.
  for (int level = 25; level >= 0; level--) nested = outline("https://a.example/" + std::to_string(level), "T", nested);
  auto ps = read(doc(nested));
  ASSERT_EQ(ps.size(), 25u);
  EXPECT_EQ(ps.back().feed, "https://a.example/24");
}

TEST(ReadOPML, NoNestedListIsEnteredOnceMoreThan5000AreFound) {
  // A group of `before` feeds (its list is read to the end whatever its length),
  // then a feed with a child, then a last top-level feed.
  for (int before : {4999, 5000, 5003}) {
    SCOPED_TRACE(before);
    std::string group;
    for (int i = 0; i < before; i++) group += outline("https://a.example/g" + std::to_string(i));
    auto found = feeds(read(doc("<outline text=\"Grupo\">" + group + "</outline>" +
                                outline("https://a.example/parent", "T", outline("https://a.example/child")) +
                                outline("https://a.example/top"))));
    // With 4999 the parent is number 5000 and its child is read; with 5000 it is number 5001 and
    // the child is left out.
    bool childRead = before + 1 <= 5000;  // counted after the parent itself
    ASSERT_EQ(found.size(), static_cast<size_t>(before) + 2 + childRead);
    // Group feeds fill indexes 0 to before - 1, so the parent sits at before, followed by the
    // child if it was read and otherwise by the top feed.
    EXPECT_EQ(found[before], "https://a.example/parent");
    EXPECT_EQ(found.back(), "https://a.example/top");
    EXPECT_EQ(found[before + 1] == "https://a.example/child", childRead);
  }
}

TEST(ReadOPML, ReadsTheTextAsUTF8WhateverItsDeclaration) {
  // The string holds UTF-8 bytes under a Latin-1 declaration; obeying that would turn ç into two
  // characters.
  auto ps = read("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><opml><body>" +
                 outline("https://a.example/f", "Canção") + "</body></opml>");
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].title, "Canção");
}

TEST(ReadOPML, RefusesWhatIsNotAnOpmlDocument) {
  // Malformed XML and a wrong root are both errors, unlike an opml without outlines, which reads
  // as empty. The row with a NUL states its length, 27, because the string would otherwise end at
  // that byte.
  const std::vector<std::string> bad = {
      "",
      "não é XML",
      "{\"xml\":1}",
      "<rss><body>" + outline("https://a.example/f") + "</body></rss>",
      "<opml><body>" + outline("https://a.example/f"),
      "<opml><body><outline xmlUrl=\"https://a.example/f\" xmlUrl=\"https://a.example/g\"/></body></opml>",
      "<opml><body></body></opml><opml/>",
      "<opml><body><outline text=\"&nada;\"/></body></opml>",
      "<opml><body><x:outline/></body></opml>",  // unbound prefix
      std::string("<opml><body>\0</body></opml>", 27),
      "<opml><body><outline text=\"\xff\"/></body></opml>",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    expectRefused(text);
  }
}

TEST(ReadOPML, HostileDocumentsFailOrStayBounded) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();

  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE opml [<!ENTITY a0 \"haha\">";
  // Each entity repeats the one before it ten times, so a10 would expand to 4 * 10^10 bytes from a
  // document under a kilobyte.
  for (int i = 1; i <= 10; i++) {
    laughs += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; k++) laughs += "&a" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><opml><body><outline text=\"&a10;\" xmlUrl=\"https://a.example/f\"/></body></opml>";
  expectRefused(laughs);

  // Nothing outside the text may be pulled in: an external entity refuses the document, and so
  // does an external DTD, even when no reference needs it.
  expectRefused("<!DOCTYPE opml [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><opml><body>"
                "<outline text=\"&x;\" xmlUrl=\"https://a.example/f\"/></body></opml>");
  expectRefused("<!DOCTYPE opml SYSTEM \"https://a.example/opml.dtd\"><opml><body>"
                "<outline text=\"&x;\" xmlUrl=\"https://a.example/f\"/></body></opml>");
  expectRefused("<!DOCTYPE opml SYSTEM \"https://a.example/opml.dtd\"><opml><body></body></opml>");
  // A default attribute from the DTD would give bare outlines an address they do not spell out.
  expectRefused("<!DOCTYPE opml [<!ATTLIST outline xmlUrl CDATA \"https://a.example/f\">]>"
                "<opml><body><outline/><outline/></body></opml>");
  // A plain document type declaration is harmless.
  EXPECT_EQ(read("<!DOCTYPE opml><opml><body>" + outline("https://a.example/f") + "</body></opml>").size(), 1u);

  // Nesting: deep non-outline elements are refused past the element limit.
  std::string deep;
  for (int i = 0; i < 200000; i++) deep += "<g>";
  expectRefused(doc(deep));
  std::string deepOutlines;
  for (int i = 0; i < 9000; i++) deepOutlines += "<outline xmlUrl=\"https://a.example/d" + std::to_string(i) + "\">";
  for (int i = 0; i < 9000; i++) deepOutlines += "</outline>";
  // Deeply nested outlines do not refuse the document: levels 0 to 24 are read and the rest
  // ignored.
  EXPECT_EQ(read(doc(deepOutlines)).size(), 25u);

  // Huge attributes are read once and cut.
  auto ps = read(doc(outline("https://a.example/f", std::string(4 << 20, 'x'))));
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].title.size(), 500u);
  EXPECT_TRUE(read(doc(outline("https://a.example/" + std::string(4 << 20, 'x')))).empty());

  // Many outlines in one flat list: all read, in linear time.
  std::string many;
  for (int i = 0; i < 100000; i++) many += "<outline xmlUrl=\"https://a.example/" + std::to_string(i) + "\"/>";
  // Far over 5000, yet all are read, because that limit only keeps nested lists from being
  // entered.
  EXPECT_EQ(read(doc(many)).size(), 100000u);

  EXPECT_LT(clock::now() - start, std::chrono::seconds(20));
}

TEST(AddSubscriptions, AddsOnlyNewFeedsAndKeepsStoredRecords) {
  State s;
  s.subscriptions["https://a.example/1"] = {"Guardado", "https://a.example/1", "https://a.example/art.png", "Eu"};
  auto added = addSubscriptions(s, {{"Novo título", "https://a.example/1", "", ""},
                                    {"Dois", "https://a.example/2", "", ""},
                                    {"Três", "https://a.example/3", "", ""}});
  // Three come in and one is already stored under its feed address, so two are counted.
  EXPECT_EQ(added, 2);
  EXPECT_EQ(s.subscriptions.size(), 3u);
  // The stored record wins whole: neither the new title nor the empty artwork replaces it.
  EXPECT_EQ(s.subscriptions["https://a.example/1"].title, "Guardado");
  EXPECT_EQ(s.subscriptions["https://a.example/1"].artwork, "https://a.example/art.png");
  EXPECT_EQ(s.subscriptions["https://a.example/2"].title, "Dois");
  EXPECT_EQ(addSubscriptions(s, {}), 0);
}

}  // namespace
