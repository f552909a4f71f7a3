/*
 * Pins the hex, hash, HMAC, random and comparison functions to known answers. Raw digests and MACs
 * pass through hexLower before they are compared, so an error there would show in the hash tests
 * too; its own test tells the two apart. Random output has no expected value, so only its length,
 * its digits and its lack of repeats can be checked.
 */
#include "library/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Takes unsigned values because a braced 0x80 or 0xff would be a narrowing error where char is
// signed; the cast keeps the low eight bits.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Crypto, HexIsTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hexLower(""), "");
  EXPECT_EQ(hexLower(bytes({0x00, 0x01, 0x7f, 0x80, 0xab, 0xff})), "00017f80abff");
  // The explicit length keeps the leading NUL; built from the pointer alone, the string would be
  // empty.
  EXPECT_EQ(hexLower(std::string("\0a", 2)), "0061");
}

TEST(Crypto, Sha256MatchesTheStandardVectors) {
  struct Case {
    std::string data, hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto digest = sha256(c.data);
    EXPECT_EQ(digest.size(), 32u);
    // The cut to 20 bytes keeps a failure of the million-byte case from flooding the report.
    EXPECT_EQ(hexLower(digest), c.hex) << c.data.substr(0, 20);
  }
}

TEST(Crypto, HmacSha256MatchesRfc4231) {
  struct Case {
    const char* label;
    std::string key, data, hex;
  };
  // 131 bytes exceed SHA-256's 64-byte block, so HMAC must hash this key first instead of padding
  // it with zeros.
  const std::string longKey(131, '\xaa');
  const Case cases[] = {
      {"1", std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"6", longKey, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", longKey,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and data", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    auto mac = hmacSha256(c.key, c.data);
    EXPECT_EQ(mac.size(), 32u) << c.label;
    EXPECT_EQ(hexLower(mac), c.hex) << c.label;
  }
}

TEST(Crypto, RandomBytesHaveTheAskedLengthAndDiffer) {
  // Asking for nothing has to succeed with an empty string, since value() throws on an error.
  EXPECT_EQ(randomBytes(0).value(), "");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto hex = randomHex(32);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->size(), 64u);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
    seen.insert(*hex);
  }
  // Equal draws collapse in the set; with 256 random bits each, a repeat means a broken source,
  // not bad luck.
  EXPECT_EQ(seen.size(), 8u);
  auto many = randomBytes(100000);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 100000u);
  // Catches a buffer that got its size but was never filled.
  EXPECT_NE(many->find_first_not_of('\0'), std::string::npos);
}

TEST(Crypto, ConstantTimeEqualComparesWholeValues) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::string token(64, 'a');
  const Case cases[] = {
      {"", "", true},
      {token, token, true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // bytes after a NUL count
      {token, "b" + token.substr(1), false},
      {token, token.substr(0, 63) + "b", false},
      {token, token.substr(0, 63), false},  // a prefix is not equal
      {token, token + "a", false},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a.size() << "/" << c.b.size();
    // The swapped call makes the shorter value come first as well as second, so neither length may
    // decide alone how far to compare.
    EXPECT_EQ(constantTimeEqual(c.b, c.a), c.equal);
  }
}

}  // namespace
