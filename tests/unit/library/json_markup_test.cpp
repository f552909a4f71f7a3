#include <gtest/gtest.h>

#include "library/json_codec.h"
#include "library/store.h"
#include "server/gate.h"

namespace {

// The page-safe encoding in one pass gives the bytes of the plain encoding
// followed by the separate escaping pass it replaces.
TEST(JsonMarkup, OnePassMatchesEncodingThenEscaping) {
  const std::string cases[] = {
      "",
      "plain text",
      "<p>a &amp; b</p>",
      "\xe2\x80\xa8 line \xe2\x80\xa9 para",
      "\xe2\x82\xac euro, \xe2\x80\xa6 ellipsis, \xe2\x80\x93 dash",  // other E2 sequences stay as they are
      std::string(40, 'x') + "<" + std::string(40, 'y') + ">&",          // past the 16-byte blocks
      "quote \" backslash \\ tab \t <script>",
      "bad \xff byte <b>",                                            // malformed: the fallback path
      "\xe2\x80",                                                     // cut sequence
      "ol\xc3\xa1 <i>\xc3\xa9</i> \xe2\x80\xa8",
  };
  for (const auto& text : cases) {
    Podcast p;
    p.title = text;
    p.author = text + text;
    std::string plain, safe;
    ASSERT_TRUE(appendJson(plain, p));
    ASSERT_TRUE(appendJson(safe, p, false, true));
    EXPECT_EQ(safe, escapeJSON(plain)) << text;
  }
}

TEST(JsonMarkup, RawValuesAreEscapedToo) {
  State s;
  s.localExtras["notes"] = R"({"html":"<b>x</b> & \u2028"})";
  std::string plain, safe;
  ASSERT_TRUE(appendJson(plain, s));
  ASSERT_TRUE(appendJson(safe, s, false, true));
  EXPECT_EQ(safe, escapeJSON(plain));
  EXPECT_EQ(safe.find('<'), std::string::npos);
}

}  // namespace
