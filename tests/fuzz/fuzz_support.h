// Small checks shared by the fuzz targets. A failed check aborts, which
// libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "library/json_codec.h"

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace fuzz {

// Code points, each byte that starts no valid UTF-8 sequence counted as one.
inline std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    utf8proc_int32_t cp;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    i += len > 0 ? static_cast<std::size_t>(len) : 1;
  }
  return n;
}

inline bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (len <= 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

// What encodeJson writes of a value must read back into a fresh value that
// writes the same text again.
template <class T>
void roundTrip(const T& value) {
  auto text = encodeJson(value);
  FUZZ_CHECK(text.has_value());
  T back{};
  FUZZ_CHECK(decodeJson(*text, back).has_value());
  auto again = encodeJson(back);
  FUZZ_CHECK(again.has_value() && *again == *text);
}

}  // namespace fuzz
