// The few cryptographic helpers every part of the program shares, all on
// OpenSSL's EVP and RAND interfaces. Digests and MACs are raw bytes; hexLower
// writes them as the program shows them (lower-case hexadecimal).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "library/error.h"

// Two lower-case hexadecimal digits per byte.
std::string hexLower(std::string_view bytes);

// n bytes from the cryptographic random source; fails with "fonte aleatória
// indisponível" when the source cannot be read.
Result<std::string> randomBytes(std::size_t n);

// hexLower(randomBytes(bytes)): 2 * bytes characters.
Result<std::string> randomHex(std::size_t bytes);

// The 32-byte SHA-256 digest of data. Empty only if OpenSSL itself fails
// (out of memory), which callers may treat as a cryptographic failure.
std::string sha256(std::string_view data);

// The 32-byte HMAC-SHA256 of data under key (any length, empty included).
// Empty only if OpenSSL itself fails.
std::string hmacSha256(std::string_view key, std::string_view data);

// Whether a and b hold the same bytes, in time that depends only on their
// length; different lengths are unequal.
bool constantTimeEqual(std::string_view a, std::string_view b);
