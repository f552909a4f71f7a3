/*
 * Decodes UTF-8 one code point at a time and builds trimming, cutting and repairing on that.
 * decodeUTF8 reports at least one byte even for bad input, so the loops that advance by its size
 * come to an end. The letter case and hex digit functions work on single bytes and never decode.
 */
#include "library/text.h"

#include <algorithm>

#include <utf8proc.h>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

void append(std::string& out, std::string_view s, std::size_t i, CodePoint d) {
  if (d.value < 0)
    out += kReplacement;
  else
    out.append(s.substr(i, d.size));
}

}  // namespace

CodePoint decodeUTF8(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

bool isSpace(int32_t cp) {
  if (cp < 0) return false;
  // These are control characters by category, so the separator categories below would miss them.
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    unsigned char c = text[begin];
    if (c < 0x80) { if (asciiSpace(c)) { ++begin; continue; } break; }
    auto d = decodeUTF8(text, begin);
    if (!isSpace(d.value)) break;
    begin += d.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    unsigned char c = text[end - 1];
    if (c < 0x80) { if (asciiSpace(c)) { --end; continue; } break; }
    // Steps back over continuation bytes to a possible lead byte, at most to end - 4. For U+3000
    // (E3 80 80) k stops at end - 3, three bytes decode and end moves there. With one more stray
    // 80 behind it, k + d.size falls short of end and trimming stops.
    std::size_t k = end - 1;
    while (k > begin && k + 4 > end && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    auto d = decodeUTF8(text, k);
    if (k + d.size != end || !isSpace(d.value)) break;
    end = k;
  }
  return text.substr(begin, end - begin);
}

std::string cutChars(std::string_view text, std::size_t limit) {
  // A code point takes at least one byte, so a text this short needs no decoding.
  if (text.size() <= limit) return std::string(text);
  std::size_t count = 0, i = 0;
  while (i < text.size() && count < limit) {
    i += decodeUTF8(text, i).size;
    ++count;
  }
  // A text that fits is returned with its invalid bytes unchanged; only a cut one is repaired.
  // "ação" (6 bytes) with limit 2 stops at i = 3 and gives "aç".
  if (i >= text.size()) return std::string(text);
  return validUTF8(text.substr(0, i));
}

std::string validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = decodeUTF8(text, i);
    append(out, text, i, d);
    i += d.size;
  }
  return out;
}

char toLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char toUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string toLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLowerASCII(c);
  return out;
}

bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return toLowerASCII(x) == toLowerASCII(y); });
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
