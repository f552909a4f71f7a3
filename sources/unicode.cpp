/*
 * Decodes UTF-8 through utf8proc one code point at a time, to trim white space, cut text by
 * code-point count and replace bad bytes. Every function rests on decodeAt, whose size is at least
 * 1 even for a bad byte, so loops that add it always advance.
 */
#include "sources/unicode.h"

#include <utf8proc.h>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One code point at i and its length in bytes; -1 and length 1 for a byte that
// starts no valid sequence (overlong forms and surrogates included).
struct Decoded {
  utf8proc_int32_t cp;
  std::size_t size;
};

Decoded decodeAt(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

// Tab to carriage return and U+0085 are control characters to utf8proc, not separators, so they
// are tested by number.
bool isSpace(utf8proc_int32_t cp) {
  if (cp < 0) return false;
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

void append(std::string& out, std::string_view s, std::size_t i, Decoded d) {
  if (d.cp < 0)
    out += kReplacement;
  else
    out.append(s.substr(i, d.size));
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    unsigned char c = text[begin];
    if (c < 0x80) { if (c == ' ' || (c >= 9 && c <= 13)) { ++begin; continue; } break; }
    auto d = decodeAt(text, begin);
    if (!isSpace(d.cp)) break;
    begin += d.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    unsigned char c = text[end - 1];
    if (c < 0x80) { if (c == ' ' || (c >= 9 && c <= 13)) { --end; continue; } break; }
    // Steps back over at most three continuation bytes to the lead byte: for U+3000 (E3 80 80),
    // from the last 80 to E3.
    std::size_t k = end - 1;
    while (k > begin && k + 4 > end && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    auto d = decodeAt(text, k);
    // The sequence must finish exactly at end; in E3 80 80 80 it stops one byte short, so the
    // stray byte is kept.
    if (k + d.size != end || !isSpace(d.cp)) break;
    end = k;
  }
  return text.substr(begin, end - begin);
}

std::string cutChars(std::string_view text, std::size_t limit) {
  // No text has more code points than bytes, so this needs no decoding.
  if (text.size() <= limit) return std::string(text);
  std::size_t count = 0, i = 0;
  while (i < text.size() && count < limit) {
    i += decodeAt(text, i).size;
    ++count;
  }
  if (i >= text.size()) return std::string(text);
  return validUTF8(text.substr(0, i));
}

std::string validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = decodeAt(text, i);
    append(out, text, i, d);
    i += d.size;
  }
  return out;
}
