#include <gtest/gtest.h>

#include "library/text.h"

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\n\xC2\xA0\xE3\x80\x80" "a b\xC2\x85\r "), "a b");
  EXPECT_EQ(trimSpace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("\xFF a"), "\xFF a");
}

TEST(Unicode, CutCountsCodePointsAndReplacesInvalidBytesOnlyWhenShortened) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"ação", 2, "aç"},
      {"ação", 4, "ação"},
      {"a\xFF" "bc", 2, "a\xEF\xBF\xBD"},
      {"a\xFF" "bc", 4, "a\xFF" "bc"},       // not shortened: bytes kept
      {"\xE2\x82" "x", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a cut sequence is two bad bytes
      {"\xF0\x9F\x8E\xA7\xF0\x9F\x8E\xA7", 1, "\xF0\x9F\x8E\xA7"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cutChars(c.text, c.limit), c.want) << c.text << " / " << c.limit;
}
