// The numbers read from feed texts. Each trims Unicode white space first and
// degrades to "unusable" instead of failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Whole seconds of "S", "M:S" or "H:M:S" (decimal integers, none negative or
// above 604800, the total at most 604800); a fraction of the last part
// ("3194.0", "00:03:36.241") is cut. 0 when unusable.
int64_t parseDuration(std::string_view text);

// Milliseconds since the Unix epoch of the first of these forms that parses and
// lies strictly after the epoch, else 0:
//   "Mon, 02 Jan 2006 15:04:05 -0700", "Mon, 02 Jan 2006 15:04:05 MST",
//   "02 Jan 06 15:04 -0700", "2006-01-02T15:04:05Z07:00",
//   "02 Jan 2006 15:04:05 -0700", "Mon, 2 Jan 2006 15:04:05 -0700".
// Only when none of those gives a date, looser forms seen in feeds:
//   [weekday[,]] day month year time zone, with full names and "Sept", a day
//   of one digit, a two-digit year, no seconds, a zone "+hh:mm" or "UT";
//   "2006-01-02T15:04:05" with a zone "Z", "+hh:mm", "+hhmm" or none (UTC),
//   or the day alone "2006-01-02" (midnight UTC).
// Names ignore letter case, the weekday is not checked, seconds may carry a
// fraction. A zone abbreviation takes the offset it has in the computer's own
// time zone, else the offset RFC 822 gives it (EST, EDT, CST, CDT, MST, MDT,
// PST, PDT); "UTC", "GMT" and unknown ones count as offset 0.
int64_t parseDate(std::string_view text);

// Seconds of "S", "M:S" or "H:M:S" with decimal fractions (each part finite and
// not negative, the total at most 604800); nullopt when unusable.
std::optional<double> chapterSeconds(std::string_view text);
