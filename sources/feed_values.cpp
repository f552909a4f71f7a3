#include "sources/feed_values.h"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "library/text.h"

namespace {

constexpr int64_t kMaxSeconds = 604800;

std::vector<std::string_view> splitColons(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(':');
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A decimal integer with an optional sign, wholly digits otherwise.
std::optional<int64_t> readInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Anything this large is refused by the caller anyway; stop before overflow.
    if (value <= kMaxSeconds) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::optional<double> readDecimal(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

}  // namespace

int64_t parseDuration(std::string_view text) {
  auto parts = splitColons(trimSpace(text));
  if (parts.size() > 3) return 0;
  // Feeds write fractions of the last part ("3194.0", "00:03:36.241"); whole
  // seconds are kept and the fraction is cut.
  auto& last = parts.back();
  if (auto dot = last.find('.'); dot != std::string_view::npos) {
    auto fraction = last.substr(dot + 1);
    if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    last = last.substr(0, dot);
  }
  int64_t total = 0;
  for (auto part : parts) {
    auto n = readInteger(part);
    if (!n || *n < 0 || *n > kMaxSeconds) return 0;
    total = total * 60 + *n;
  }
  return total <= kMaxSeconds ? total : 0;
}

std::optional<double> chapterSeconds(std::string_view text) {
  auto parts = splitColons(trimSpace(text));
  if (parts.size() > 3) return std::nullopt;
  double total = 0;
  for (auto part : parts) {
    auto n = readDecimal(part);
    if (!n || !std::isfinite(*n) || *n < 0) return std::nullopt;
    total = total * 60 + *n;
  }
  if (!(total <= kMaxSeconds)) return std::nullopt;
  return total;
}

// ---- dates ---------------------------------------------------------------

namespace {

enum class Field { Literal, WeekDay, ZeroDay, Day, Month, ZeroMonth, LongYear, Year, Hour, Minute, Second, NumZone, NameZone, IsoZone };

struct Token {
  Field field;
  std::string_view literal = {};
};

using Layout = std::vector<Token>;

Token lit(std::string_view s) { return {Field::Literal, s}; }

const std::array<Layout, 6>& layouts() {
  using F = Field;
  static const std::array<Layout, 6> all = {
      Layout{{F::WeekDay}, lit(", "), {F::ZeroDay}, lit(" "), {F::Month}, lit(" "), {F::LongYear}, lit(" "),
             {F::Hour}, lit(":"), {F::Minute}, lit(":"), {F::Second}, lit(" "), {F::NumZone}},
      Layout{{F::WeekDay}, lit(", "), {F::ZeroDay}, lit(" "), {F::Month}, lit(" "), {F::LongYear}, lit(" "),
             {F::Hour}, lit(":"), {F::Minute}, lit(":"), {F::Second}, lit(" "), {F::NameZone}},
      Layout{{F::ZeroDay}, lit(" "), {F::Month}, lit(" "), {F::Year}, lit(" "), {F::Hour}, lit(":"),
             {F::Minute}, lit(" "), {F::NumZone}},
      Layout{{F::LongYear}, lit("-"), {F::ZeroMonth}, lit("-"), {F::ZeroDay}, lit("T"), {F::Hour}, lit(":"),
             {F::Minute}, lit(":"), {F::Second}, {F::IsoZone}},
      Layout{{F::ZeroDay}, lit(" "), {F::Month}, lit(" "), {F::LongYear}, lit(" "), {F::Hour}, lit(":"),
             {F::Minute}, lit(":"), {F::Second}, lit(" "), {F::NumZone}},
      Layout{{F::WeekDay}, lit(", "), {F::Day}, lit(" "), {F::Month}, lit(" "), {F::LongYear}, lit(" "),
             {F::Hour}, lit(":"), {F::Minute}, lit(":"), {F::Second}, lit(" "), {F::NumZone}},
  };
  return all;
}

struct Parsed {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  bool named = false;      // zone given by name, resolved afterwards
  std::string_view zone;
  int64_t offset = 0;      // seconds east of UTC for a numeric zone
};

bool digit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits; exactly two when fixed.
bool number(std::string_view& s, bool fixed, int& out) {
  if (!digit(s, 0)) return false;
  if (!digit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// A run of spaces in the layout matches a run of one or more spaces.
bool literal(std::string_view& s, std::string_view text) {
  while (!text.empty()) {
    if (text[0] == ' ') {
      if (!s.empty() && s[0] != ' ') return false;
      while (!text.empty() && text[0] == ' ') text.remove_prefix(1);
      while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
      continue;
    }
    if (s.empty() || s[0] != text[0]) return false;
    s.remove_prefix(1);
    text.remove_prefix(1);
  }
  return true;
}

int name(std::string_view& s, const std::array<std::string_view, 12>& names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto n = names[i];
    if (s.size() < n.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < n.size() && same; ++k) same = toLowerASCII(s[k]) == toLowerASCII(n[k]);
    if (same) {
      s.remove_prefix(n.size());
      return int(i);
    }
  }
  return -1;
}

const std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};
const std::array<std::string_view, 12> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Length of a sign and up to 23 hours ("+3", "-12"), or 0.
std::size_t signedHours(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return 0;
  std::size_t i = 1;
  int64_t value = 0;
  while (digit(s, i)) {
    value = value * 10 + (s[i] - '0');
    if (value > 23) return 0;
    ++i;
  }
  return i == 1 ? 0 : i;
}

// Length of a zone abbreviation at the start of s, or 0.
std::size_t zoneName(std::string_view s) {
  if (s.size() < 3) return 0;
  if (s.starts_with("ChST") || s.starts_with("MeST")) return 4;
  if (s.starts_with("GMT")) return 3 + signedHours(s.substr(3));
  if (s[0] == '+' || s[0] == '-') return signedHours(s);
  std::size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return s[3] == 'T' || s.starts_with("WITA") ? 4 : 0;
    case 5:
      return s[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// A fraction of a second after "." or ",", if any; digits beyond the ninth are read and dropped.
void fraction(std::string_view& s, int64_t& nanos) {
  if (s.size() < 2 || (s[0] != '.' && s[0] != ',') || !digit(s, 1)) return;
  std::size_t n = 1;
  nanos = 0;
  for (; digit(s, n); ++n)
    if (n <= 9) nanos = nanos * 10 + (s[n] - '0');
  for (std::size_t k = std::min<std::size_t>(n, 10); k < 10; ++k) nanos *= 10;
  s.remove_prefix(n);
}

bool zoneOffset(std::string_view& s, bool colon, int64_t& offset) {
  std::size_t need = colon ? 6 : 5;
  if (s.size() < need || (s[0] != '+' && s[0] != '-')) return false;
  if (colon && s[3] != ':') return false;
  std::size_t m = colon ? 4 : 3;
  if (!digit(s, 1) || !digit(s, 2) || !digit(s, m) || !digit(s, m + 1)) return false;
  int hours = (s[1] - '0') * 10 + (s[2] - '0');
  int minutes = (s[m] - '0') * 10 + (s[m + 1] - '0');
  // Offsets of 24 hours or 60 minutes are written in the wild; accept them.
  if (hours > 24 || minutes > 60) return false;
  offset = (hours * 60 + minutes) * 60 * (s[0] == '-' ? -1 : 1);
  s.remove_prefix(need);
  return true;
}

bool parseLayout(const Layout& layout, std::string_view s, Parsed& p) {
  for (const auto& t : layout) {
    switch (t.field) {
      case Field::Literal:
        if (!literal(s, t.literal)) return false;
        break;
      case Field::WeekDay:
        if (name(s, kDays, 7) < 0) return false;
        break;
      case Field::ZeroDay:
      case Field::Day:
        if (!number(s, t.field == Field::ZeroDay, p.day)) return false;
        break;
      case Field::Month:
        p.month = name(s, kMonths, 12) + 1;
        if (p.month == 0) return false;
        break;
      case Field::ZeroMonth:
        if (!number(s, true, p.month) || p.month < 1 || p.month > 12) return false;
        break;
      case Field::LongYear:
        if (s.size() < 4 || !digit(s, 0) || !digit(s, 1) || !digit(s, 2) || !digit(s, 3)) return false;
        p.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
        s.remove_prefix(4);
        break;
      case Field::Year:
        if (!number(s, true, p.year)) return false;
        p.year += p.year >= 69 ? 1900 : 2000;
        break;
      case Field::Hour:
        if (!number(s, false, p.hour) || p.hour >= 24) return false;
        break;
      case Field::Minute:
        if (!number(s, true, p.minute) || p.minute >= 60) return false;
        break;
      case Field::Second:
        if (!number(s, true, p.second) || p.second >= 60) return false;
        fraction(s, p.nanos);
        break;
      case Field::NumZone:
        if (!zoneOffset(s, false, p.offset)) return false;
        break;
      case Field::IsoZone:
        if (!s.empty() && s[0] == 'Z') {
          s.remove_prefix(1);
          p.offset = 0;
        } else if (!zoneOffset(s, true, p.offset)) {
          return false;
        }
        break;
      case Field::NameZone:
        if (s.starts_with("UTC")) {
          s.remove_prefix(3);
          p.offset = 0;
        } else {
          auto n = zoneName(s);
          if (n == 0) return false;
          p.named = true;
          p.zone = s.substr(0, n);
          s.remove_prefix(n);
        }
        break;
    }
  }
  return s.empty();
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
  static constexpr int kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kLength[month - 1];
}

int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The offset that a zone abbreviation has in the computer's own time zone,
// preferring the zone of that name in effect at the given wall-clock time.
std::optional<int64_t> localOffset(std::string_view zone, int64_t wall) {
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
  std::optional<int64_t> any;
  for (int64_t probe : {wall, wall - 183 * 86400, wall + 183 * 86400}) {
    std::tm t{};
    std::time_t at = probe;
    if (!localtime_r(&at, &t) || !t.tm_zone || zone != t.tm_zone) continue;
    if (!any) any = t.tm_gmtoff;
    std::tm u{};
    std::time_t then = wall - t.tm_gmtoff;
    if (localtime_r(&then, &u) && u.tm_zone && zone == u.tm_zone) return u.tm_gmtoff;
  }
  return any;
}

// The zone names of RFC 822 with their offsets; the military letters are not read.
std::optional<int64_t> rfc822Offset(std::string_view zone) {
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr Named kNames[] = {{"UT", 0},  {"GMT", 0}, {"EST", -5}, {"EDT", -4}, {"CST", -6},
                                     {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto& n : kNames)
    if (n.name == zone) return n.hours * 3600;
  return std::nullopt;
}

// A name of the computer's own zone takes that zone's offset; the names of
// RFC 822 theirs; any other name counts as offset 0.
int64_t namedOffset(std::string_view zone, int64_t wall) {
  if (auto local = localOffset(zone, wall)) return *local;
  return rfc822Offset(zone).value_or(0);
}

// Milliseconds of a reading, when its day exists and it lies after the epoch.
std::optional<int64_t> instant(const Parsed& p) {
  if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > daysIn(p.month, p.year)) return std::nullopt;
  int64_t seconds = daysFromCivil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
  seconds -= p.named ? namedOffset(p.zone, seconds) : p.offset;
  if (seconds > 0 || (seconds == 0 && p.nanos > 0)) return seconds * 1000 + p.nanos / 1000000;
  return std::nullopt;
}

// ---- the looser forms found in feeds -------------------------------------

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The whole run of letters at the start of s, if it names an entry of the
// table by its abbreviation or its full name; 1-based.
int fullOrShortName(std::string_view& s, const std::array<std::string_view, 12>& full, std::size_t count,
                    std::string_view extra = {}, int extraIndex = 0) {
  std::size_t n = 0;
  while (n < s.size() && letter(s[n])) ++n;
  auto word = toLowerASCII(s.substr(0, n));
  int found = 0;
  for (std::size_t i = 0; i < count && !found; ++i)
    if (word == full[i] || word == full[i].substr(0, 3)) found = int(i) + 1;
  if (!found && !extra.empty() && word == extra) found = extraIndex;
  if (found) s.remove_prefix(n);
  return found;
}

const std::array<std::string_view, 12> kFullMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november", "december"};
const std::array<std::string_view, 12> kFullDays = {"sunday",   "monday", "tuesday", "wednesday",
                                                    "thursday", "friday", "saturday"};

bool spaces(std::string_view& s) {
  if (s.empty() || s[0] != ' ') return false;
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return true;
}

bool consume(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// Exactly `count` digits.
bool digits(std::string_view& s, std::size_t count, int& out) {
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!digit(s, i)) return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(count);
  return true;
}

// "H:MM", "H:MM:SS" and "H:MM:SS.fff"; hours of one or two digits unless fixed.
bool clock(std::string_view& s, bool fixedHours, Parsed& p) {
  if (!number(s, fixedHours, p.hour) || p.hour >= 24) return false;
  if (!consume(s, ':') || !digits(s, 2, p.minute) || p.minute >= 60) return false;
  if (!consume(s, ':')) return true;
  if (!digits(s, 2, p.second) || p.second >= 60) return false;
  fraction(s, p.nanos);
  return true;
}

// The whole rest is a zone: "+hhmm", "+hh:mm", or a name as in the second form, or "UT".
bool looseZone(std::string_view s, Parsed& p) {
  if (s.starts_with('+') || s.starts_with('-')) {
    return (zoneOffset(s, false, p.offset) || zoneOffset(s, true, p.offset)) && s.empty();
  }
  std::size_t n = s == "UT" || s == "UTC" ? s.size() : zoneName(s);
  if (n == 0 || n != s.size()) return false;
  p.named = true;
  p.zone = s;
  return true;
}

// [weekday[,]] day month year time zone: the weekday and month by abbreviation
// or full name (and "Sept"), a day of one or two digits, a year of four or two,
// the time with or without seconds.
bool looseRFC822(std::string_view s, Parsed& p) {
  if (!s.empty() && letter(s[0])) {
    if (!fullOrShortName(s, kFullDays, 7)) return false;
    consume(s, ',');
    if (!spaces(s)) return false;
  }
  if (!number(s, false, p.day) || !spaces(s)) return false;
  p.month = fullOrShortName(s, kFullMonths, 12, "sept", 9);
  if (!p.month || !spaces(s)) return false;
  if (digit(s, 2)) {
    if (!digits(s, 4, p.year)) return false;
  } else {
    if (!digits(s, 2, p.year)) return false;
    p.year += p.year >= 69 ? 1900 : 2000;
  }
  if (!spaces(s) || !clock(s, false, p) || !spaces(s)) return false;
  return looseZone(s, p);
}

// YYYY-MM-DD, alone (midnight UTC) or with "T", the time and an optional zone:
// "Z", "+hh:mm" or "+hhmm"; none means UTC.
bool looseISO(std::string_view s, Parsed& p) {
  if (!digits(s, 4, p.year) || !consume(s, '-') || !digits(s, 2, p.month) || !consume(s, '-') ||
      !digits(s, 2, p.day))
    return false;
  if (s.empty()) return true;
  if (!consume(s, 'T') || !clock(s, true, p)) return false;
  if (s.empty() || s == "Z") return true;
  return (zoneOffset(s, true, p.offset) || zoneOffset(s, false, p.offset)) && s.empty();
}

}  // namespace

int64_t parseDate(std::string_view text) {
  auto s = trimSpace(text);
  for (const auto& layout : layouts()) {
    Parsed p;
    if (!parseLayout(layout, s, p)) continue;
    if (auto ms = instant(p)) return *ms;
  }
  // Only what none of the six forms reads comes here, so nothing they read changes.
  for (auto loose : {looseRFC822, looseISO}) {
    Parsed p;
    if (!loose(s, p)) continue;
    if (auto ms = instant(p)) return *ms;
  }
  return 0;
}
