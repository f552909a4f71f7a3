// libFuzzer target: chapterSeconds against a plain reckoning of its rule. The
// first byte picks the mode: even, the rest is a text (range and white space
// checks only); odd, the rest chooses up to four parts written as decimals,
// and the result must be usable exactly when every part is finite and not
// negative, there are at most 3 parts and the total is at most 604800.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sources/feed_values.h"

namespace {

void writtenParts(FuzzedDataProvider& in) {
  int count = in.ConsumeIntegralInRange(1, 4);
  std::string text;
  double total = 0;
  bool usable = count <= 3;
  for (int i = 0; i < count; ++i) {
    if (i) text += ':';
    int whole = in.ConsumeIntegralInRange(-2, 100000);
    int decimals = in.ConsumeIntegralInRange(0, 6);
    int frac = in.ConsumeIntegralInRange(0, 999999);
    char part[64];
    if (decimals == 0) {
      std::snprintf(part, sizeof part, "%d", whole);
    } else {
      std::snprintf(part, sizeof part, "%d.%0*d", whole, decimals, frac % static_cast<int>(std::pow(10, decimals)));
    }
    if (whole >= 0 && in.ConsumeBool()) text += '+';
    text += part;
    double value = std::strtod(part, nullptr);
    if (value < 0) usable = false;
    total = total * 60 + value;
  }
  if (!(total <= 604800)) usable = false;
  auto got = chapterSeconds(text);
  if (got.has_value() != usable || (got && *got != total)) {
    std::fprintf(stderr, "chapterSeconds(\"%s\") = %s%.17g, expected %s%.17g\n", text.c_str(),
                 got ? "" : "unusable ", got.value_or(0), usable ? "" : "unusable ", total);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    writtenParts(in);
    return 0;
  }
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto got = chapterSeconds(text);
  if (got) FUZZ_CHECK(std::isfinite(*got) && *got >= 0 && *got <= 604800);
  auto padded = chapterSeconds("\n" + std::string(text) + "\xC2\xA0");  // U+00A0 NO-BREAK SPACE
  FUZZ_CHECK(padded.has_value() == got.has_value() && (!got || *padded == *got));
  return 0;
}
