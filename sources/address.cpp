/*
 * Decides what outbound calls may contact: address text is reduced to an HTTPS address or to
 * nothing, and an IP address is judged by its bytes. The literal form of publicIP parses text into
 * bytes for the byte form, which hands IPv4 and IPv4-mapped addresses to publicIPv4. One set of
 * IPv4 rules thus serves both spellings.
 */
#include "sources/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

#include "library/store.h"
#include "library/text.h"

std::string safeHTTPS(std::string_view address) {
  auto trimmed = trimSpace(address);
  return isHTTPS(trimmed) ? std::string(trimmed) : std::string();
}

namespace {

bool publicIPv4(unsigned a, unsigned b, unsigned c, unsigned d) {
  if ((a | b | c | d) == 0) return false;                       // unspecified
  if ((a & b & c & d) == 255) return false;                     // broadcast
  if (a == 127) return false;                                   // loopback
  if (a >= 224 && a <= 239) return false;                       // multicast, link-local multicast
  if (a == 169 && b == 254) return false;                       // link-local unicast
  if (a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168)) return false;
  if (a == 100 && (b & 0xC0) == 64) return false;               // shared address space
  return true;
}

}  // namespace

bool publicIP(std::span<const unsigned char> ip) {
  if (ip.size() == 4) return publicIPv4(ip[0], ip[1], ip[2], ip[3]);
  if (ip.size() != 16) return false;
  static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMapped.begin(), kMapped.end(), ip.begin())) return publicIPv4(ip[12], ip[13], ip[14], ip[15]);
  bool zeroHead = std::all_of(ip.begin(), ip.begin() + 15, [](unsigned char c) { return c == 0; });
  if (zeroHead && (ip[15] == 0 || ip[15] == 1)) return false;  // unspecified, loopback
  if (ip[0] == 0xFF) return false;                               // multicast of every scope
  if (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80) return false;     // link-local unicast
  if ((ip[0] & 0xFE) == 0xFC) return false;                      // unique local
  return true;
}

bool publicIP(std::string_view literal) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(literal);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return publicIP(std::span<const unsigned char>(buf, 4));
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return publicIP(std::span<const unsigned char>(buf, 16));
  return false;
}
