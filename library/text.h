// Text rules shared by the whole program: one UTF-8 decoder, Unicode white
// space, cutting by code points, and the ASCII-only letter case and hex digits
// used by protocols. Lengths here count code points; a byte that starts no
// valid UTF-8 sequence (overlong forms and surrogates included) counts as one
// code point. Nothing here depends on the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// One code point decoded at a byte offset: value is -1 and size 1 for a byte
// that starts no valid sequence. at must be below text.size().
struct CodePoint {
  int32_t value;
  std::size_t size;
};
CodePoint decodeUTF8(std::string_view text, std::size_t at);

// Whether the code point has the Unicode White_Space property; -1 has not.
bool isSpace(int32_t cp);

// The text without Unicode white space at either end.
std::string_view trimSpace(std::string_view text);

// The text itself when it has at most limit code points; otherwise its first
// limit code points, each invalid byte among them written as U+FFFD.
std::string cutChars(std::string_view text, std::size_t limit);

// The text with every byte that starts no valid UTF-8 sequence written as U+FFFD.
std::string validUTF8(std::string_view text);

// ASCII letter case only: bytes outside A-Z / a-z are left as they are.
char toLowerASCII(char c);
char toUpperASCII(char c);
std::string toLowerASCII(std::string_view text);
bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b);

// The value 0-15 of a hexadecimal digit of either case, or -1.
int hexDigitValue(char c);
