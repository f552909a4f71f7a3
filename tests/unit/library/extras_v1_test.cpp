/*
 * Checks chapter clean-up, the per-feed choice of automatic download and the pattern for extra
 * keys. Chapters go in as plain lists and are judged by what comes back. autoFor reads a State
 * built afresh for each row, with the per-feed options held as JSON text in localExtras beside the
 * general setting.
 */
#include "library/extras_v1.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(NormalizeChapters, DropsBadOnesKeepsTheFirstOfEqualStartsAndSorts) {
  const double inf = std::numeric_limits<double>::infinity();
  // Negative, NaN, infinite and blank-titled chapters go, and so does 604800.5, while 604800
  // itself is still allowed. B and C share 60, so B stays. Trimming must also know the no-break
  // space and the em space around "Meio".
  std::vector<EpisodeChapter> in = {
      {60, "B"}, {0, " A "}, {60, "C"}, {-5, "D"}, {std::nan(""), "E"}, {inf, "F"},
      {604800, "last"}, {604800.5, "late"}, {30, " \t "}, {45, "\xc2\xa0" "Meio\xe2\x80\x83"},
  };
  auto out = normalizeChapters(in);
  std::vector<std::pair<double, std::string>> got;
  for (const auto& c : out) got.emplace_back(c.start, c.title);
  std::vector<std::pair<double, std::string>> want = {{0, "A"}, {45, "Meio"}, {60, "B"}, {604800, "last"}};
  EXPECT_EQ(got, want);
}

TEST(NormalizeChapters, CutsTitlesByCharactersAndStopsAtThreeHundred) {
  std::string longTitle;
  for (int i = 0; i < 250; i++) longTitle += "é";
  auto cut = normalizeChapters({{1, longTitle}});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].title.size(), 400u);  // 200 two-byte characters

  std::vector<EpisodeChapter> many;
  // Starts run from 400 down to 1, so the first 300 given are 400 to 101. Sorting before the cut
  // would keep 1 to 300 instead.
  for (int i = 0; i < 400; i++) many.push_back({static_cast<double>(400 - i), "c"});
  auto kept = normalizeChapters(many);
  ASSERT_EQ(kept.size(), 300u);
  EXPECT_EQ(kept.front().start, 101);  // the first 300 given, then sorted
  EXPECT_EQ(kept.back().start, 400);
}

TEST(AutoFor, OverrideFirstThenTheGeneralSetting) {
  struct Case {
    const char* options;  // nullptr: no "podcast-options"
    bool general;
    bool forA, forB;
  };
  const Case cases[] = {
      {nullptr, true, true, true},
      {R"({"https://a.test/f":{"auto":false}})", true, false, true},
      {R"({"https://a.test/f":{"auto":true,"speed":1.5}})", false, true, false},
      {R"({"https://a.test/f":{"auto":null}})", false, false, false},
      // A shape that does not decode makes every feed follow the setting.
      {R"({"https://a.test/f":{"auto":false,"speed":"fast"}})", true, true, true},
      {R"([1,2])", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options ? c.options : "none");
    State s;
    s.settings.autoDownload = c.general;
    // Without options the key stays absent, which is a different case from an empty or malformed
    // text.
    if (c.options) s.localExtras["podcast-options"] = c.options;
    EXPECT_EQ(autoFor("https://a.test/f", s), c.forA);
    EXPECT_EQ(autoFor("https://b.test/f", s), c.forB);
  }
}

TEST(ExtraKeys, PatternOfLettersDigitsAndThreeMarks) {
  EXPECT_TRUE(validExtraKey("chats:1:2"));
  EXPECT_TRUE(validExtraKey("stats-hours-101"));
  EXPECT_TRUE(validExtraKey(std::string(120, 'a')));
  EXPECT_FALSE(validExtraKey(std::string(121, 'a')));
  EXPECT_FALSE(validExtraKey(""));
  EXPECT_FALSE(validExtraKey("a b"));
  EXPECT_FALSE(validExtraKey("a.b"));
  // A letter outside ASCII is refused, so the check cannot lean on a locale's idea of letters.
  EXPECT_FALSE(validExtraKey("é"));
}

}  // namespace
