/*
 * Pins how a search text becomes a query string and how a reply body becomes a list of podcasts.
 * The query tests compare whole strings, so key order, escaping and the fallback country are fixed
 * together, and std::nullopt stands for a search that sends no request. The reply tests feed raw
 * JSON to the parser, mostly through a helper that records an unexpected failure and carries on
 * with an empty list. Tests that expect a failure call the parser directly and look at the error
 * message. No state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <string>

#include "sources/search.h"

namespace {

// EXPECT is used because a fatal GoogleTest assertion cannot stand in a function that returns a
// value. After a failure the caller still gets an empty vector, so a test has to assert the size
// before it indexes.
std::vector<Podcast> results(const std::string& body) {
  auto r = parseSearchResults(body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : std::vector<Podcast>{};
}

}  // namespace

TEST(Search, QueryIsAFormInKeyOrder) {
  // Outer blanks are trimmed first, then inner spaces become "+", and the two UTF-8 bytes of "ê"
  // become %C3%AA. The user's own "+", "&", "/" and "=" are escaped, so they cannot be taken for
  // form syntax.
  EXPECT_EQ(searchQuery("  ciência & tech/1+1=2 ", "BR"),
            "country=BR&entity=podcast&limit=50&media=podcast&term=ci%C3%AAncia+%26+tech%2F1%2B1%3D2");
  // These four marks stay unescaped, and a two-letter country passes through in the case it was
  // given.
  EXPECT_EQ(searchQuery("a-b_c.d~e", "br"), "country=br&entity=podcast&limit=50&media=podcast&term=a-b_c.d~e");
  // A country that is not two letters long falls back to PT instead of blocking the search.
  for (const char* country : {"", "PRT", "P"})
    EXPECT_EQ(searchQuery("news", country), "country=PT&entity=podcast&limit=50&media=podcast&term=news") << country;
}

TEST(Search, NoRequestForEmptyOrOverlongText) {
  EXPECT_EQ(searchQuery("", "PT"), std::nullopt);
  // E3 80 80 is U+3000, the ideographic space, so the blank test reaches beyond ASCII.
  EXPECT_EQ(searchQuery(" \t\xE3\x80\x80 ", "PT"), std::nullopt);
  EXPECT_EQ(searchQuery(std::string(181, 'a'), "PT"), std::nullopt);
  std::string e90, a91;  // the limit counts bytes, not characters
  // Each letter takes two bytes: 90 make 180, which still fits, and 91 make 182, which does not.
  for (int i = 0; i < 90; ++i) e90 += "é";
  for (int i = 0; i < 91; ++i) a91 += "ã";
  EXPECT_NE(searchQuery(e90, "PT"), std::nullopt);
  EXPECT_EQ(searchQuery(a91, "PT"), std::nullopt);
  // The length is taken after trimming: 184 bytes come in and 180 are counted.
  EXPECT_NE(searchQuery("  " + std::string(180, 'a') + "  ", "PT"), std::nullopt);
  // Inner blanks do count: 61 + 60 + 60 = 181, one byte too many.
  EXPECT_EQ(searchQuery(std::string(61, 'a') + std::string(60, ' ') + std::string(60, 'b'), "PT"), std::nullopt);
}

TEST(Search, ResultRules) {
  auto list = results(R"({"resultCount": 9, "results": [
    {"feedUrl": "https://f.example/1", "collectionName": "  Um  ", "artistName": " Ana ",
     "artworkUrl600": "https://i.example/600.jpg", "artworkUrl100": "https://i.example/100.jpg"},
    {"feedUrl": "https://f.example/1", "collectionName": "Repetido"},
    {"feedUrl": "http://f.example/2", "collectionName": "Inseguro"},
    {"feedUrl": " https://f.example/3", "collectionName": "Com espaço"},
    {"feedUrl": "https://f.example/4"},
    {"feedUrl": "https://f.example/5", "collectionName": ""},
    {"feedUrl": "https://f.example/6", "collectionName": "Pequena", "artworkUrl600": "",
     "artworkUrl100": "https://i.example/100.jpg"},
    {"feedUrl": "https://f.example/7", "collectionName": "Sem arte", "artworkUrl600": "http://i.example/600.jpg"},
    {"feedUrl": "https://f.example/8", "collectionName": "   ", "artistName": null, "extra": {"a": [1, {"b": 2}]}},
    null,
    {"feedUrl": "https://f.example/9", "collectionName": "Recurso", "artworkUrl600": "http://i.example/600.jpg",
     "artworkUrl100": "https://i.example/9.jpg"}
  ]})");
  // Feeds 1, 6, 7, 8 and 9 remain, in reply order. The repeated address, plain HTTP, the address
  // with a leading space, the missing and the empty name and the null item are each left out
  // without failing the reply.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].title, "Um");
  EXPECT_EQ(list[0].feed, "https://f.example/1");
  EXPECT_EQ(list[0].artwork, "https://i.example/600.jpg");
  EXPECT_EQ(list[0].author, "Ana");
  EXPECT_EQ(list[1].feed, "https://f.example/6");
  EXPECT_EQ(list[1].artwork, "https://i.example/100.jpg");
  EXPECT_EQ(list[2].title, "Sem arte");
  EXPECT_EQ(list[2].artwork, "");
  // A name of blanks counts as present and trims to an empty title, unlike feed 5, whose name is
  // empty from the start.
  EXPECT_EQ(list[3].feed, "https://f.example/8");
  EXPECT_EQ(list[3].title, "");
  EXPECT_EQ(list[3].author, "");
  // a large picture that is not usable gives way to the small one
  EXPECT_EQ(list[4].artwork, "https://i.example/9.jpg");
}

TEST(Search, TitlesAndAuthorsAreCutByCodePoints) {
  std::string name;
  for (int i = 0; i < 600; ++i) name += "ã";
  auto list = results(R"({"results":[{"feedUrl":"https://f.example/1","collectionName":")" + name +
                      R"(","artistName":")" + name + "\xFF" + R"("}]})");
  ASSERT_EQ(list.size(), 1u);
  // 600 letters of two bytes are cut to 500 code points, which is 1000 bytes; a cut by bytes would
  // give another length.
  EXPECT_EQ(list[0].title, name.substr(0, 1000));
  EXPECT_EQ(list[0].author, name.substr(0, 1000));
  // An invalid byte reads as U+FFFD instead of failing the reply.
  list = results(R"({"results":[{"feedUrl":"https://f.example/1","collectionName":"a)" "\xFF" R"(b"}]})");
  ASSERT_EQ(list.size(), 1u);
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(list[0].title, "a\xEF\xBF\xBD" "b");
}

TEST(Search, EmptyAndOddButValidReplies) {
  EXPECT_TRUE(results("{}").empty());
  EXPECT_TRUE(results("null").empty());
  EXPECT_TRUE(results(R"({"results": null})").empty());
  EXPECT_TRUE(results(R"({"results": []})").empty());
  // A later "results" member replaces an earlier one.
  auto list = results(R"({"results":[{"feedUrl":"https://f.example/1","collectionName":"A"}],
                          "results":[{"feedUrl":"https://f.example/2","collectionName":"B"}]})");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "B");
}

TEST(Search, RepliesOfTheWrongShapeFail) {
  // Null passes for "no results", but another wrong type fails the whole reply, as do cut-off JSON
  // and a second document after the first.
  const char* bad[] = {
      "", "<html>", R"({"results": [)", R"({"results": {}})", R"({"results": "x"})", R"([])",
      R"("text")", R"({"results": [1]})", R"({"results": [{"feedUrl": 7, "collectionName": "A"}]})",
      R"({"results": [{"collectionName": ["A"]}]})", R"({} {})",
  };
  for (auto body : bad) {
    auto r = parseSearchResults(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_FALSE(r.error().message.empty()) << body;
  }
}

TEST(Search, DeepNestingFailsWithoutBuildingIt) {
  // The brackets balance, so the text is well-formed JSON of 8 million brackets and depth is the
  // one reason to refuse it. The error text is checked to show that the nesting limit stopped it.
  std::string body = R"({"x":)" + std::string(4000000, '[') + std::string(4000000, ']') + "}";
  auto r = parseSearchResults(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("aninhamento"), std::string::npos) << r.error().message;
}
