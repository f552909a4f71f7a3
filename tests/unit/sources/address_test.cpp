/*
 * Checks the two filters on addresses: safeHTTPS returns the trimmed address or an empty string,
 * and publicIP tells whether an IP address, given as text or as raw bytes, lies outside the
 * reserved ranges.
 */
#include <gtest/gtest.h>

#include <array>

#include "sources/address.h"

// Trimming goes beyond ASCII: C2 A0 is a no-break space and E3 80 80 an ideographic space. An
// explicit port 8443 empties the result.
TEST(Address, SafeHTTPSTrimsOrEmpties) {
  EXPECT_EQ(safeHTTPS("  https://cdn.example/art.jpg \n"), "https://cdn.example/art.jpg");
  EXPECT_EQ(safeHTTPS("\xC2\xA0https://cdn.example/a\xE3\x80\x80"), "https://cdn.example/a");
  EXPECT_EQ(safeHTTPS("ftp://cdn.example/art.jpg"), "");
  EXPECT_EQ(safeHTTPS("http://cdn.example/art.jpg"), "");
  EXPECT_EQ(safeHTTPS("https://cdn.example:8443/art.jpg"), "");
  EXPECT_EQ(safeHTTPS(""), "");
  EXPECT_EQ(safeHTTPS("   "), "");
}

TEST(Address, PublicIPRefusesEveryReservedRange) {
  const char* refused[] = {
      "127.0.0.1",   "127.255.255.254", "10.1.2.3",        "172.16.0.0",      "172.31.0.1",
      "192.168.1.1", "169.254.1.1",     "100.64.0.1",      "100.127.255.255", "0.0.0.0",
      "255.255.255.255", "224.0.0.1",   "239.255.255.255", "::",              "::1",
      "fe80::1",     "febf::1",         "fd00::1",         "fc00::1",         "ff02::1",
      "ff0e::1",     "::ffff:10.0.0.1", "::ffff:127.0.0.1", "::ffff:100.64.0.1", "::ffff:169.254.0.1",
      "::ffff:0.0.0.0", "::ffff:255.255.255.255",
  };
  for (auto a : refused) EXPECT_FALSE(publicIP(std::string_view(a))) << a;
}

TEST(Address, PublicIPAllowsTheRest) {
  const char* allowed[] = {
      "100.63.255.255", "100.128.0.0", "0.1.2.3",   "198.18.0.1",       "8.8.8.8",
      "172.15.255.255", "172.32.0.1",  "192.169.0.1", "223.255.255.255", "169.253.1.1",
      "2001:db8::1",    "2606:4700::1", "fec0::1",  "::ffff:100.128.0.0", "::ffff:8.8.8.8",
  };
  for (auto a : allowed) EXPECT_TRUE(publicIP(std::string_view(a))) << a;
}

// Four bytes are read as IPv4 and sixteen as IPv6. An empty span, a span of five bytes and text
// that is no address count as not public.
TEST(Address, PublicIPTakesRawBytesOfBothLengthsOnly) {
  std::array<unsigned char, 4> v4 = {100, 64, 0, 1};
  std::array<unsigned char, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 100, 64, 0, 1};
  std::array<unsigned char, 4> open = {100, 128, 0, 0};
  EXPECT_FALSE(publicIP(std::span<const unsigned char>(v4)));
  EXPECT_FALSE(publicIP(std::span<const unsigned char>(mapped)));
  EXPECT_TRUE(publicIP(std::span<const unsigned char>(open)));
  EXPECT_FALSE(publicIP(std::span<const unsigned char>()));
  EXPECT_FALSE(publicIP(std::span<const unsigned char>(mapped.data(), 5)));
  EXPECT_FALSE(publicIP(std::string_view("not-an-address")));
}
