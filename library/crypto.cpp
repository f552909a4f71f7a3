/*
 * Wraps OpenSSL's random source, SHA-256 and HMAC for callers that work with std::string.
 * randomHex passes the bytes of randomBytes through hexLower and hands on its error, while sha256
 * and hmacSha256 signal failure with an empty string. No call depends on an earlier one.
 */
#include "library/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace {

const unsigned char* bytesOf(std::string_view s) {
  // OpenSSL wants a non-null pointer even for no bytes.
  static const unsigned char none = 0;
  return s.empty() ? &none : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string hexLower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high half comes first, so byte 0x3A gives "3a". The loop variable is unsigned, which
    // keeps both indexes within 0 to 15.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    // RAND_bytes takes its count as an int, so a larger request is filled in slices of at most
    // INT_MAX bytes.
    std::size_t part = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(part)) != 1)
      return err("fonte aleatória indisponível");
    done += part;
  }
  return out;
}

Result<std::string> randomHex(std::size_t bytes) {
  auto raw = randomBytes(bytes);
  if (!raw) return std::unexpected(raw.error());
  return hexLower(*raw);
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytesOf(data), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, bytesOf(key), key.size(), bytesOf(data), data.size(),
                 mac, sizeof mac, &len))
    return {};
  return std::string(reinterpret_cast<const char*>(mac), len);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, which must not reach CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
