/*
 * Checks base64Encode and base64Decode against each other on the padded form, and that text in
 * other shapes is refused with one fixed error.
 */
#include <gtest/gtest.h>

#include "secrets/base64.h"

namespace {

TEST(Base64, RoundTripsTheStandardPaddedForm) {
  // RFC 4648 section 10, and bytes that use the last two letters of the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64Encode(bytes), text);
    EXPECT_EQ(base64Decode(text).value(), bytes) << text;
  }
}

TEST(Base64, RefusesEveryOtherForm) {
  // Decoding is strict: padding must be complete and at the end, white space is not skipped, and
  // the URL-safe letters - and _ are not taken for + and /.
  for (const char* text : {"Zg", "Zg=", "Zm8", "Zg===", "====", "Z===", "Zm9v\n", " Zm9v", "Zm9v Zm9v", "Zm=v",
                           "Zm-_", "Zg==Zm9v", "Zm9v=", "Z\xc3\xa7=="}) {
    auto r = base64Decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "base64 inválido");
  }
}

}  // namespace
