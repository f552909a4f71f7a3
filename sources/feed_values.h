// The numbers read from feed texts. Each trims Unicode white space first and
// degrades to "unusable" instead of failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Whole seconds of "S", "M:S" or "H:M:S" (decimal integers, none negative or
// above 604800, the total at most 604800); 0 when unusable.
int64_t parseDuration(std::string_view text);

// Milliseconds since the Unix epoch of the first of these forms that parses and
// lies strictly after the epoch, else 0:
//   "Mon, 02 Jan 2006 15:04:05 -0700", "Mon, 02 Jan 2006 15:04:05 MST",
//   "02 Jan 06 15:04 -0700", "2006-01-02T15:04:05Z07:00",
//   "02 Jan 2006 15:04:05 -0700", "Mon, 2 Jan 2006 15:04:05 -0700".
// Names ignore letter case, the weekday is not checked, seconds may carry a
// fraction. A zone abbreviation takes the offset it has in the computer's own
// time zone; "UTC", "GMT" and unknown ones count as offset 0.
int64_t parseDate(std::string_view text);

// Seconds of "S", "M:S" or "H:M:S" with decimal fractions (each part finite and
// not negative, the total at most 604800); nullopt when unusable.
std::optional<double> chapterSeconds(std::string_view text);
