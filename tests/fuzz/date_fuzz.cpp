// libFuzzer target: parseDate. The first input byte picks the mode:
// - even: the rest is a text; the result is never negative and white space
//   around the text changes nothing;
// - odd: the rest chooses a wall-clock time, a zone offset or name and one of
//   the six written forms or of the looser forms tried after them; the text so
//   written must give exactly the instant that timegm (an independent
//   reckoning) gives, or 0 when that is not after 1970 (but for the later forms
//   that may read the same text). The looser forms are written only for years
//   after 1970, where which form reads a text cannot change its instant.
#include <fuzzer/FuzzedDataProvider.h>
#include <time.h>

#include <cctype>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sources/feed_values.h"

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kFullDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kFullMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

// Zone names with their offsets in hours; the process runs in UTC, so none is
// the computer's own but "UTC", and an unknown name counts as 0.
struct ZoneName {
  const char* name;
  int hours;
};
constexpr ZoneName kZoneNames[] = {{"UTC", 0},  {"GMT", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                   {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}, {"XYZT", 0}};

int daysIn(int month, int year) {
  static constexpr int kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kLength[month - 1];
}

// Letter case of names does not matter; scramble it.
std::string anyCase(FuzzedDataProvider& in, std::string_view name) {
  std::string out(name);
  for (char& ch : out)
    if (in.ConsumeBool()) ch = static_cast<char>(std::islower(static_cast<unsigned char>(ch)) ? std::toupper(ch) : std::tolower(ch));
  return out;
}

void check(const std::string& text, int64_t expected) {
  int64_t got = parseDate(text);
  if (got != expected) {
    std::fprintf(stderr, "parseDate(\"%s\") = %lld, expected %lld\n", text.c_str(), static_cast<long long>(got),
                 static_cast<long long>(expected));
    std::abort();
  }
}

// [weekday[,]] day month year time zone, and YYYY-MM-DD[Thh:mm[:ss[.f]][zone]],
// with every optional part and spelling chosen by the input.
void looserForms(FuzzedDataProvider& in) {
  bool iso = in.ConsumeBool();
  bool shortYear = !iso && in.ConsumeBool();
  int year = shortYear ? (in.ConsumeBool() ? in.ConsumeIntegralInRange(71, 99) : in.ConsumeIntegralInRange(0, 68))
                       : in.ConsumeIntegralInRange(1971, 9999);
  int fullYear = shortYear ? year + (year >= 69 ? 1900 : 2000) : year;
  int month = in.ConsumeIntegralInRange(1, 12);
  int day = in.ConsumeIntegralInRange(1, daysIn(month, fullYear));
  bool timeGiven = !iso || in.ConsumeBool();
  int hour = timeGiven ? in.ConsumeIntegralInRange(0, 23) : 0;
  int minute = timeGiven ? in.ConsumeIntegralInRange(0, 59) : 0;
  bool secondsGiven = timeGiven && in.ConsumeBool();
  int second = secondsGiven ? in.ConsumeIntegralInRange(0, 59) : 0;
  std::string fraction;
  int64_t millis = 0;
  if (secondsGiven && in.ConsumeBool()) {
    int digits = in.ConsumeIntegralInRange(1, 9);
    for (int i = 0; i < digits; ++i) fraction += static_cast<char>('0' + in.ConsumeIntegralInRange(0, 9));
    millis = std::stoi((fraction + "00").substr(0, 3));
    fraction.insert(0, in.ConsumeBool() ? "." : ",");
  }
  char clock[32];
  std::snprintf(clock, sizeof clock, iso || in.ConsumeBool() ? "%02d:%02d" : "%d:%02d", hour, minute);
  std::string time = clock;
  if (secondsGiven) {
    std::snprintf(clock, sizeof clock, ":%02d", second);
    time += clock + fraction;
  }

  // The zone: none (ISO only), "Z" (ISO only), numeric with or without a colon, or a name (not ISO).
  int kind = !timeGiven ? 0 : in.ConsumeIntegralInRange(iso ? 0 : 2, iso ? 3 : 4);
  int64_t offset = 0;
  std::string zone;
  if (kind == 1) zone = "Z";
  if (kind == 2 || kind == 3) {
    int sign = in.ConsumeBool() ? 1 : -1;
    int zoneHours = in.ConsumeIntegralInRange(0, 23), zoneMinutes = in.ConsumeIntegralInRange(0, 59);
    offset = sign * (zoneHours * 3600 + zoneMinutes * 60);
    char z[16];
    std::snprintf(z, sizeof z, kind == 2 ? "%c%02d:%02d" : "%c%02d%02d", sign > 0 ? '+' : '-', zoneHours, zoneMinutes);
    zone = z;
  }
  if (kind == 4) {
    const ZoneName& n = kZoneNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kZoneNames) - 1)];
    zone = n.name;
    offset = n.hours * 3600;
    if (zone == "UTC" && in.ConsumeBool()) zone = "UT";
  }

  std::tm tm{};
  tm.tm_year = fullYear - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  int64_t expected = (static_cast<int64_t>(timegm(&tm)) - offset) * 1000 + millis;

  char text[160];
  if (iso) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    std::string all = text;
    if (timeGiven) all += "T" + time + zone;
    return check(all, expected);
  }
  std::string weekday;
  int w = in.ConsumeIntegralInRange(0, 6);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: break;
    case 1: weekday = anyCase(in, kDays[w]); break;
    default: weekday = anyCase(in, kFullDays[w]);
  }
  if (!weekday.empty()) weekday += in.ConsumeBool() ? ", " : " ";
  std::string monthName;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: monthName = anyCase(in, kMonths[month - 1]); break;
    case 1: monthName = anyCase(in, kFullMonths[month - 1]); break;
    default: monthName = anyCase(in, month == 9 ? "Sept" : kMonths[month - 1]);
  }
  std::snprintf(text, sizeof text, in.ConsumeBool() ? "%s%d %s %0*d %s %s" : "%s%02d %s %0*d %s %s", weekday.c_str(),
                day, monthName.c_str(), shortYear ? 2 : 4, year, time.c_str(), zone.c_str());
  check(text, expected);
}

void writtenForms(FuzzedDataProvider& in) {
  int form = in.ConsumeIntegralInRange(1, 7);
  if (form == 7) return looserForms(in);
  bool shortYear = form == 3;
  int year = shortYear ? in.ConsumeIntegralInRange(0, 99) : in.ConsumeIntegralInRange(1969, 9999);
  int fullYear = shortYear ? year + (year >= 69 ? 1900 : 2000) : year;
  int month = in.ConsumeIntegralInRange(1, 12);
  int day = in.ConsumeIntegralInRange(1, daysIn(month, fullYear));
  int hour = in.ConsumeIntegralInRange(0, 23);
  int minute = in.ConsumeIntegralInRange(0, 59);
  int second = form == 3 ? 0 : in.ConsumeIntegralInRange(0, 59);
  // A fraction of 1 to 9 digits after the seconds; milliseconds are its first three.
  std::string fraction;
  int64_t millis = 0;
  if (form != 3 && in.ConsumeBool()) {
    int digits = in.ConsumeIntegralInRange(1, 9);
    for (int i = 0; i < digits; ++i) fraction += static_cast<char>('0' + in.ConsumeIntegralInRange(0, 9));
    std::string first3 = (fraction + "00").substr(0, 3);
    millis = std::stoi(first3);
    fraction.insert(0, in.ConsumeBool() ? "." : ",");
  }
  int sign = in.ConsumeBool() ? 1 : -1;
  int zoneHours = in.ConsumeIntegralInRange(0, 23);
  int zoneMinutes = in.ConsumeIntegralInRange(0, 59);
  const ZoneName& named = kZoneNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kZoneNames) - 1)];
  int64_t offset = form == 2 ? named.hours * 3600 : sign * (zoneHours * 3600 + zoneMinutes * 60);
  char zone[16];
  std::snprintf(zone, sizeof zone, form == 4 ? "%c%02d:%02d" : "%c%02d%02d", sign > 0 ? '+' : '-', zoneHours,
                zoneMinutes);
  std::string zoneText = zone;
  if (form == 2) zoneText = named.name;
  if (form == 4 && offset == 0 && in.ConsumeBool()) zoneText = "Z";

  std::string weekday = anyCase(in, kDays[in.ConsumeIntegralInRange(0, 6)]);
  std::string monthName = anyCase(in, kMonths[month - 1]);
  char text[128];
  switch (form) {
    case 1:
    case 2:
      std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d%s %s", weekday.c_str(), day,
                    monthName.c_str(), year, hour, minute, second, fraction.c_str(), zoneText.c_str());
      break;
    case 3:
      std::snprintf(text, sizeof text, "%02d %s %02d %02d:%02d %s", day, monthName.c_str(), year, hour, minute,
                    zoneText.c_str());
      break;
    case 4:
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%s%s", year, month, day, hour, minute, second,
                    fraction.c_str(), zoneText.c_str());
      break;
    case 5:
      std::snprintf(text, sizeof text, "%02d %s %04d %02d:%02d:%02d%s %s", day, monthName.c_str(), year, hour,
                    minute, second, fraction.c_str(), zoneText.c_str());
      break;
    default:
      std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d%s %s", weekday.c_str(), day,
                    monthName.c_str(), year, hour, minute, second, fraction.c_str(), zoneText.c_str());
  }

  std::tm tm{};
  tm.tm_year = fullYear - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  int64_t seconds = static_cast<int64_t>(timegm(&tm)) - offset;
  bool after = seconds > 0 || (seconds == 0 && millis > 0);
  int64_t expected = after ? seconds * 1000 + millis : 0;
  // A numeric zone of value 23 or less ("+0001") also reads as a zone name of
  // the second form, whose unknown names count as offset 0; when the first
  // form's instant is not after 1970, that reading may be.
  bool alsoName = (form == 1 || (form == 6 && day >= 10)) && zoneHours == 0 && zoneMinutes <= 23;
  if (!after && alsoName) {
    seconds += offset;
    if (seconds > 0 || (seconds == 0 && millis > 0)) expected = seconds * 1000 + millis;
  }
  check(text, expected);
}

}  // namespace

// Zone names resolve through the computer's own zone; fix it so runs agree.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    writtenForms(in);
    return 0;
  }
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  int64_t got = parseDate(text);
  FUZZ_CHECK(got >= 0);
  FUZZ_CHECK(parseDate("\t " + std::string(text) + " \r\n") == got);
  return 0;
}
