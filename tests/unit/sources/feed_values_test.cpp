#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "sources/feed_values.h"

TEST(FeedValues, ParseDuration) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"3600", 3600},   {"60:00", 3600},    {"1:00:00", 3600},   {"90:00", 5400},      {"1:02:03", 3723},
      {"62:03", 3723},  {" 45 \n", 45},     {"+5", 5},           {"-0:30", 30},        {"604800", 604800},
      {"168:00:00", 604800}, {"604801", 0}, {"168:00:01", 0},    {"1:00:00:00", 0},    {"1:-5", 0},
      {"1::2", 0},      {"", 0},            {"abc", 0},          {"12 min", 0},        {"99999999999999999999999", 0},
      {"0:604801", 0},
      // a fraction of the last part is cut
      {"3194.0", 3194}, {"00:03:36.241", 216}, {"1.5", 1},        {"59:59.999", 3599},  {"604800.9", 604800},
      {"1.5:00", 0},    {"1:30.5.5", 0},    {"1.", 0},           {".5", 0},            {"1.5e3", 0},
      {"1.-5", 0},      {"1,5", 0},         {"604801.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.want) << '"' << c.text << '"';
}

TEST(FeedValues, ChapterSeconds) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"00:01:02.500", 62.5}, {"1:30", 90},    {"5:00", 300},          {" 2.25 ", 2.25},  {"+3", 3},
      {"0", 0},               {"1e2", 100},    {"604800", 604800},     {"604800.5", {}},  {"-1", {}},
      {"1:-1", {}},           {"", {}},        {"1:", {}},             {"abc", {}},       {"inf", {}},
      {"nan", {}},            {"1:2:3:4", {}}, {"1e400", {}},          {"1 s", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(chapterSeconds(c.text), c.want) << '"' << c.text << '"';
}

TEST(FeedValues, ParseDateFormsInOrder) {
  constexpr int64_t jan3 = 1704276000000;  // 2024-01-03T10:00:00Z
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      // RFC 1123, numeric zone; names in any case; the weekday is not checked
      {"Wed, 03 Jan 2024 10:00:00 +0000", jan3},
      {"wED, 03 jAN 2024 11:30:00 +0130", jan3},
      {"Mon, 03 Jan 2024 05:00:00 -0500", jan3},
      {"Wed, 03 Jan 2024 10:00:00.25 +0000", jan3 + 250},
      {"Wed, 03 Jan 2024 10:00:00,5 +0000", jan3 + 500},
      {"  Wed,  03 Jan 2024 10:00:00 +0000 \n", jan3},
      {"Wed, 03 Jan 2024 9:00:00 -0100", jan3},
      // RFC 1123 with a zone name
      {"Wed, 03 Jan 2024 10:00:00 GMT", jan3},
      {"Wed, 03 Jan 2024 10:00:00 UTC", jan3},
      {"Wed, 03 Jan 2024 10:00:00 QQQ", jan3},
      {"Wed, 03 Jan 2024 10:00:00 GMT+3", jan3},
      // RFC 822 with a two-digit year
      {"03 Jan 24 10:00 +0000", jan3},
      {"03 Jan 70 00:00 +0000", 2 * 86400000LL},
      {"03 Jan 69 10:00 +0000", 0},
      {"01 Jan 68 00:00 +0000", 3092601600000},
      // RFC 3339
      {"2024-01-03T10:00:00Z", jan3},
      {"2024-01-03T11:30:00+01:30", jan3},
      {"2024-01-03T10:00:00.123456789Z", jan3 + 123},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01Z", 1000},
      {"1969-12-31T23:59:59Z", 0},
      // without weekday; with a one-digit day
      {"03 Jan 2024 10:00:00 +0000", jan3},
      {"Wed, 3 Jan 2024 10:00:00 +0000", jan3},
      // days that do not exist, hours and minutes out of range
      {"Wed, 30 Feb 2024 10:00:00 +0000", 0},
      {"Thu, 29 Feb 2024 00:00:00 +0000", 1709164800000},
      {"Wed, 03 Jan 2024 24:00:00 +0000", 0},
      {"Wed, 03 Jan 2024 10:60:00 +0000", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDate(c.text), c.want) << '"' << c.text << '"';
}

// Forms written by real feeds, read only when none of the six above gives a date.
TEST(FeedValues, ParseDateLooserForms) {
  constexpr int64_t jan3 = 1704276000000;  // 2024-01-03T10:00:00Z
  constexpr int64_t hour = 3600000;
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      // a one-digit day with a zone name; no seconds
      {"Wed, 8 Mar 2017 10:30:00 EDT", 1488983400000},
      {"Wed, 3 Jan 2024 10:00:00 GMT", jan3},
      {"Wed, 03 Jan 2024 10:00 GMT", jan3},
      {"Wed, 03 Jan 2024 10:00 +0000", jan3},
      {"3 Jan 2024 5:00 -0500", jan3},
      // full and four-letter names, in any case; no weekday; no comma
      {"Tue, 03 Sept 2024 10:00:00 +0000", 1725357600000},
      {"Tuesday, 3 SEPTEMBER 2024 10:00:00 GMT", 1725357600000},
      {"Wednesday, 03 Jan 2024 10:00:00 +0000", jan3},
      {"Wed, 03 January 2024 10:00:00 +0000", jan3},
      {"03 january 2024 10:00 GMT", jan3},
      {"Wed 03 Jan 2024 10:00:00 GMT", jan3},
      // zones with a colon, two-digit years, UT, fractions
      {"Wed, 03 Jan 2024 10:00:00 +00:00", jan3},
      {"Wed, 03 Jan 2024 11:30:00 +01:30", jan3},
      {"Wed, 03 Jan 24 10:00:00 GMT", jan3},
      {"Wed, 03 Jan 2024 10:00:00 UT", jan3},
      {"Wed, 3 Jan 2024 2:00:00.5 PST", jan3 + 500},
      // ISO 8601: a zone without a colon, no zone at all (UTC), a bare day
      {"2024-01-03T10:00:00+0000", jan3},
      {"2024-01-03T11:30:00.250+0130", jan3 + 250},
      {"2024-01-03T10:00:00", jan3},
      {"2024-01-03T10:00:00.5", jan3 + 500},
      {"2024-01-03T10:00Z", jan3},
      {"2024-01-03T12:00+02:00", jan3},
      {"2024-01-03", jan3 - 10 * hour},
      {"1970-01-02", 86400000},
      {"1970-01-01", 0},
      {"1970-01-01T00:00:00", 0},
      // nothing else
      {"Wed, 03 Jan 2024 10:00:00", 0},
      {"Wed, 03 Janu 2024 10:00:00 GMT", 0},
      {"Wednes, 03 Jan 2024 10:00:00 GMT", 0},
      {"Wed, 03 Jan 2024 10:00:00 Z", 0},
      {"Wed, 03 Jan 2024 10:00:00 A", 0},
      {"Wed, 03 Jan 2024 10:00:00 +3", 0},
      {"Wed, 32 Jan 2024 10:00 GMT", 0},
      {"Wed, 03 Jan 2024 10:00:60 GMT", 0},
      {"Wed, 03 Jan 2024 10:0 GMT", 0},
      {"Wed, 03 Jan 202 10:00 GMT", 0},
      {"Wed,03 Jan 2024 10:00 GMT", 0},
      {"Wed, 03 Jan 2024 10:00:00 +0000 (UTC)", 0},
      {"2024-01-03 10:00:00Z", 0},
      {"2024-01-03T10:00:00z", 0},
      {"2024-01-03T10:00:00+00", 0},
      {"2024-13-03", 0},
      {"2024-02-30", 0},
      {"2024-01-03T", 0},
      {"yesterday", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDate(c.text), c.want) << '"' << c.text << '"';
}

// The zone names of the computer's own time zone take its offsets, then the
// names of RFC 822 theirs, and any other name counts as 0. The child process
// sets the zone before anything reads it.
TEST(FeedValuesDeathTest, ParseDateZoneNames) {
  constexpr int64_t jan3 = 1704276000000;  // 2024-01-03T10:00:00Z
  constexpr int64_t hour = 3600000;
  EXPECT_EXIT(
      {
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
        bool ok = parseDate("Wed, 03 Jan 2024 05:00:00 EST") == jan3 &&
                  parseDate("Wed, 03 Jul 2024 06:00:00 EDT") == 1720000800000 &&
                  parseDate("Wed, 03 Jan 2024 10:00:00 GMT") == jan3 &&
                  parseDate("Wed, 03 Jan 2024 10:00:00 PST") == jan3 + 8 * hour &&
                  parseDate("Wed, 03 Jan 2024 10:00:00 CET") == jan3;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  struct Named {
    const char* zone;
    int hours;
  };
  const Named names[] = {{"GMT", 0},  {"UTC", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                         {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}, {"QQQ", 0},  {"AEST", 0}};
  for (const auto& n : names) {
    EXPECT_EXIT(
        {
          setenv("TZ", "UTC0", 1);
          tzset();
          std::string zone = n.zone;
          int64_t want = jan3 - n.hours * hour;
          bool ok = parseDate("Wed, 03 Jan 2024 10:00:00 " + zone) == want &&
                    parseDate("Wed, 3 Jan 2024 10:00 " + zone) == want &&
                    parseDate("Thu, 01 Jan 1970 00:00:00 " + zone) == (n.hours < 0 ? -n.hours * hour : 0);
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << n.zone;
  }
  // A name of the computer's zone keeps that zone's meaning.
  EXPECT_EXIT(
      {
        setenv("TZ", "CST-8", 1);
        tzset();
        bool ok = parseDate("Wed, 03 Jan 2024 18:00:00 CST") == jan3 &&
                  parseDate("Wed, 03 Jan 2024 05:00:00 CDT") == jan3;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
