#include <gtest/gtest.h>

#include "library/text.h"

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\n\xC2\xA0\xE3\x80\x80" "a b\xC2\x85\r "), "a b");
  EXPECT_EQ(trimSpace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("\xFF a"), "\xFF a");
}

TEST(Text, CutCountsCodePointsAndReplacesInvalidBytesOnlyWhenShortened) {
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

TEST(Text, DecodesOneCodePointOrOneBadByte) {
  struct Case {
    std::string text;
    int32_t value;
    size_t size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA7", 0xE7, 2},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xF0\x9F\x8E\xA7", 0x1F3A7, 4},
      {"\xC0\xAF", -1, 1},           // overlong
      {"\xED\xA0\x80", -1, 1},       // a surrogate
      {"\xF4\x90\x80\x80", -1, 1},   // beyond U+10FFFF
      {"\xE2\x82", -1, 1},           // cut short
      {"\x80" "a", -1, 1},           // a lone continuation byte
  };
  for (const auto& c : cases) {
    auto d = decodeUTF8(c.text, 0);
    EXPECT_EQ(d.value, c.value) << c.text;
    EXPECT_EQ(d.size, c.size) << c.text;
  }
  EXPECT_TRUE(isSpace(0x3000));
  EXPECT_TRUE(isSpace(0x85));
  EXPECT_FALSE(isSpace(0x200B));
  EXPECT_FALSE(isSpace(-1));
}

TEST(Text, AsciiCaseAndHexDigitsLeaveEveryOtherByteAlone) {
  EXPECT_EQ(toLowerASCII("Content-TYPE: Ação \xC3\x89 [@`{]"), "content-type: ação \xC3\x89 [@`{]");
  EXPECT_EQ(toUpperASCII('q'), 'Q');
  EXPECT_EQ(toUpperASCII('{'), '{');
  EXPECT_TRUE(equalsIgnoreCaseASCII("ISO-8859-1", "iso-8859-1"));
  EXPECT_FALSE(equalsIgnoreCaseASCII("\xC3\x89", "\xC3\xA9"));  // É and é are different bytes
  EXPECT_FALSE(equalsIgnoreCaseASCII("utf-8", "utf-8 "));
  EXPECT_FALSE(equalsIgnoreCaseASCII("@", "`"));  // one bit apart, not letters
  struct Case {
    char c;
    int value;
  };
  const Case digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                         {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
  for (const auto& d : digits) EXPECT_EQ(hexDigitValue(d.c), d.value) << d.c;
}
