// libFuzzer target: parseDuration and chapterSeconds on arbitrary text.
// Besides their ranges: white space around a text changes nothing, and a text
// that makes a usable duration makes a chapter start of the same whole seconds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sources/feed_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string padded = " \t" + std::string(text) + "\xE2\x80\x83\n";  // U+2003 EM SPACE

  int64_t d = parseDuration(text);
  FUZZ_CHECK(d >= 0 && d <= 604800);
  FUZZ_CHECK(parseDuration(padded) == d);

  auto c = chapterSeconds(text);
  if (c) FUZZ_CHECK(std::isfinite(*c) && *c >= 0 && *c <= 604800);
  auto cp = chapterSeconds(padded);
  FUZZ_CHECK(cp.has_value() == c.has_value() && (!c || *cp == *c));

  // Integer parts are a special case of decimal parts. A fraction of the last
  // part is cut from a duration and kept in a chapter start, which may then
  // round up to the next second or pass the limit.
  if (d > 0 && text.find('.') == std::string_view::npos) FUZZ_CHECK(c && *c == static_cast<double>(d));
  if (d > 0 && c) FUZZ_CHECK(*c >= static_cast<double>(d) && *c <= static_cast<double>(d + 1));
  return 0;
}
