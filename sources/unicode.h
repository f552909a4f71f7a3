// Text rules shared by the feed parser and the directory search. Lengths here
// count code points; a byte that is not valid UTF-8 counts as one code point.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trimSpace(std::string_view text);

// The text itself when it has at most limit code points; otherwise its first
// limit code points, each invalid byte among them written as U+FFFD.
std::string cutChars(std::string_view text, std::size_t limit);

// The text with every byte that starts no valid UTF-8 sequence written as U+FFFD.
std::string validUTF8(std::string_view text);
