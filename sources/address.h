// The address rules of every outbound fetch. isHTTPS itself lives with the
// library records (library/store.h); these build on it.
#pragma once

#include <span>
#include <string>
#include <string_view>

// The address without white space at either end when it passes isHTTPS, else "".
// For optional addresses taken from outside data (artwork, links, chapters).
std::string safeHTTPS(std::string_view address);

// Whether an IP address (4 or 16 bytes, network order) may be contacted: false
// for any other length, for addresses that are not global unicast, private
// (10/8, 172.16/12, 192.168/16, fc00::/7) or in the shared space 100.64.0.0/10.
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is judged as its IPv4 address.
bool publicIP(std::span<const unsigned char> ip);

// The same for an address literal ("10.0.0.1", "fe80::1"); false when it does not parse.
bool publicIP(std::string_view literal);
