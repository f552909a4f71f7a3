#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>

#include <set>
#include <string>
#include <vector>

#include "library/crypto.h"
#include "library/json_codec.h"
#include "pairing/pair.h"
#include "secrets/base64.h"

namespace {

constexpr const char* authFailure = "falha na autenticação dos dados cifrados";

std::string bytesFrom(int first, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s.push_back(static_cast<char>(first + i));
  return s;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

const std::string key = bytesFrom(0, 32);

TEST(Seal, EachLabelOpensItsOwnTextsOnly) {
  const std::vector<std::string> labels = {
      "brivane-pair-v1:5A1B2C3D",
      "brivane-library-v1:42",
      "brivane-recovery-v1:0f3c",
      "brivane-progress-v1:42:" + std::string(64, 'a'),
      "brivane-catalog-v1:42:" + std::string(64, 'b'),
      "brivane-download-v1:42:" + std::string(64, 'c'),
      "brivane-preferences-v1:42:playbackRate",
  };
  const std::vector<std::string> texts = {"", "x", std::string("\0\x01\xff", 3), key, std::string(70000, 'p')};
  for (const auto& label : labels) {
    for (const auto& text : texts) {
      SCOPED_TRACE(label + " / " + std::to_string(text.size()) + " bytes");
      auto a = seal(key, text, label);
      auto b = seal(key, text, label);
      ASSERT_TRUE(a && b);
      EXPECT_NE(*a, *b);  // a fresh nonce each time
      EXPECT_EQ(base64Decode(*a).value().size(), 12 + text.size() + 16);
      EXPECT_EQ(unseal(key, *a, label).value(), text);
      EXPECT_EQ(unseal(key, *b, label).value(), text);
      for (const auto& other : labels) {
        if (other == label) continue;
        EXPECT_EQ(unseal(key, *a, other).error().message, authFailure);
      }
      EXPECT_EQ(unseal(key, *a, label + "0").error().message, authFailure);
      EXPECT_EQ(unseal(bytesFrom(1, 32), *a, label).error().message, authFailure);
    }
  }
}

TEST(Seal, NoncesDoNotRepeat) {
  std::set<std::string> nonces;
  for (int i = 0; i < 200; ++i) nonces.insert(base64Decode(seal(key, "x", "l").value()).value().substr(0, 12));
  EXPECT_EQ(nonces.size(), 200u);
}

TEST(Unseal, OpensATextSealedByAnotherImplementation) {
  // Node's crypto, AES-256-GCM, key 00..1f, nonce 00..0b, the label as associated data.
  const char* sealed = "AAECAwQFBgcICQoLJGq3baDFpnqtI/7p3YAXGea15m/NO9hcx849RI9Luo8qUpA=";
  EXPECT_EQ(unseal(key, sealed, "brivane-pair-v1:5A1B2C3D").value(), "chave da biblioteca");
  EXPECT_EQ(unseal(key, sealed, "brivane-pair-v1:5A1B2C3E").error().message, authFailure);
}

TEST(Unseal, RefusesTextsThatCannotHoldANonceAndATag) {
  const std::string invalid = "dados cifrados inválidos";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", invalid},
      {base64Encode(std::string(27, '\0')), invalid},
      {base64Encode(std::string(27, '\0')).substr(0, 35), invalid},  // unpadded
      {"@@@@" + base64Encode(std::string(30, '\0')), invalid},
      {" " + base64Encode(std::string(30, '\0')), invalid},
      {base64Encode(std::string(28, '\0')), authFailure},  // long enough: the cipher decides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unseal(key, c.text, "l").error().message, c.want);
  }
}

TEST(Unseal, AnyChangedByteFailsAuthentication) {
  std::string raw = base64Decode(seal(key, "progresso de um episódio", "brivane-progress-v1:1:k").value()).value();
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string changed = raw;
    changed[i] ^= 0x20;
    EXPECT_EQ(unseal(key, base64Encode(changed), "brivane-progress-v1:1:k").error().message, authFailure) << i;
  }
  EXPECT_EQ(unseal(key, base64Encode(raw.substr(0, raw.size() - 1)), "brivane-progress-v1:1:k").error().message,
            authFailure);
}

TEST(Seal, RefusesAKeyOfAnotherLength) {
  std::string good = seal(key, "x", "l").value();
  for (size_t n : {0, 16, 24, 31, 33, 64}) {
    std::string k(n, 'k');
    EXPECT_EQ(seal(k, "x", "l").error().message, "chave de cifra inválida") << n;
    EXPECT_EQ(unseal(k, good, "l").error().message, "chave de cifra inválida") << n;
  }
}

// HKDF-SHA256 as OpenSSL's own key derivation computes it.
std::string hkdf(std::string_view ikm, std::string_view salt, std::string_view info) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  unsigned char out[32];
  size_t len = sizeof out;
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(c, u(salt), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(c, u(ikm), static_cast<int>(ikm.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(c, u(info), static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(c, out, &len) == 1;
  EVP_PKEY_CTX_free(c);
  return ok ? std::string(reinterpret_cast<char*>(out), len) : std::string();
}

TEST(WrapKey, IsHkdfSha256WithTheProtocolSalt) {
  const std::string shared = bytesFrom(0x40, 32);
  // From `openssl kdf ... HKDF` and Node's crypto.hkdfSync.
  EXPECT_EQ(hexLower(wrapKey(shared, "5A1B2C3D").value()),
            "78b099ab2264673865e8642cb83b281114dabbb1ec3ce3e40f55e65ac7df9053");
  EXPECT_EQ(hexLower(wrapKey(shared, "").value()), "8170914d03846def2a69a08c25876ea11384ce0aa1aa97353efb82dbd5f4b31d");

  for (size_t sharedSize : {1, 32, 65, 200}) {
    for (std::string info : {std::string(), std::string("0F1E2D3C"), std::string(300, 'i')}) {
      std::string s = randomBytes(sharedSize).value();
      std::string want = hkdf(s, "qzt-hollow-fern-rk42", info);
      ASSERT_EQ(want.size(), 32u);
      EXPECT_EQ(hexLower(wrapKey(s, info).value()), hexLower(want)) << sharedSize << " " << info.size();
    }
  }
  EXPECT_NE(wrapKey(shared, "5A1B2C3D").value(), wrapKey(shared, "5A1B2C3E").value());
}

// Made with the openssl command: a P-256 private key A, the SubjectPublicKeyInfo
// of key B in both point forms, and the ECDH secret of A with B.
const char* privateA =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgBiif7yCSVjctPkry\n"
    "KMhG/7LxXk7O5nX3pyiL/lA056mhRANCAARJnUG1x92JxOjT2vmN+b0xCdXe9K6C\n"
    "E4aYzSFdPWLN2+pGNAYuZY8PgVLXN3H5hWuDtJCqU3aFD5Cx3+94c2Kj\n"
    "-----END PRIVATE KEY-----\n";
const char* publicB =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEAnzxpKzAiupR98gJ/TX0doTgiTc5huWQhSI2vSU1LQn00zBaiwCNRRxFMKbx4ES6RTDkMdjiQqsQxSV3de+vQA==";
const char* publicBCompressed = "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgACAnzxpKzAiupR98gJ/TX0doTgiTc5huWQhSI2vSU1LQk=";
const char* sharedAB = "e3ea4bcab97c6128ee2ddd5453903a159c0ff8bae298dbb3f3f5615635396db5";
const char* publicX25519 = "MCowBQYDK2VuAyEAtNXsENBBIQ3Mow/J0J/sMllqGOpdGeBwxIjZT4LoK24=";
const char* publicP384 =
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEEYxOvDclQLF4fHrGeNmQBj3X1D1WNJtUqj3gtaRwK7iG/YeKJKpWoHQQvTXm3m5yBjWoVGXtD/"
    "K1SfjbdL3Z6nacamUM6BS86rAHhkbMrivUcPcLfIYiJC274gb8Ajs6";
const char* publicEd25519 = "MCowBQYDK2VwAyEAxm4TCfjtaFGNaG2/E6Yx7aZPR7QcI3nEIruW0UmwOnk=";
const char* publicRSA =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCvndgz8Zpgbu5KqTaRrQFwLsaj+R7cUPgXVkd552XGbvJmkMw+EncYKXOzZEOYZb6LAzWq+"
    "XDS3mw9u5TNmlVNuMCD6e+QE43KxsnQH2sarF2BlpvgbaGXlyBsj/wasw7YNAGaflZTEpan1jvaqTfhZdr7P7ZdKUk+TvGe8Q4eoQIDAQAB";

std::string deriveWithA(EVP_PKEY* peer) {
  BIO* bio = BIO_new_mem_buf(privateA, -1);
  EVP_PKEY* a = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(a, nullptr);
  unsigned char out[64];
  size_t len = sizeof out;
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, peer) == 1 &&
            EVP_PKEY_derive(c, out, &len) == 1;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(a);
  return ok ? hexLower(std::string(reinterpret_cast<char*>(out), len)) : std::string();
}

TEST(ParseECDH, TakesThePhonesSignatureFormKey) {
  for (const char* text : {publicB, publicBCompressed}) {
    auto k = parseECDH(text);
    ASSERT_TRUE(k) << k.error().message;
    EXPECT_EQ(deriveWithA(k->get()), sharedAB);
  }
}

TEST(ParseECDH, RefusesOtherKeysAndBrokenText) {
  std::string der = base64Decode(publicB).value();
  std::string offCurve = der;
  offCurve.back() ^= 1;
  std::string infinity = fromHex("3019301306072a8648ce3d020106082a8648ce3d030107030200") + std::string(1, '\0');

  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {publicX25519, "curva inválida"},
      {publicP384, "curva inválida"},
      {publicRSA, "chave inválida"},
      {publicEd25519, "chave inválida"},
      {"MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE!!", "base64 inválido"},
      {base64Encode("not a key at all"), "chave pública inválida"},
      {base64Encode(der + "x"), "chave pública inválida"},
      {base64Encode(der.substr(0, der.size() - 1)), "chave pública inválida"},
      {"", "chave pública inválida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = parseECDH(c.text);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message, c.want);
  }
  // A point off the curve or at infinity never becomes a key, whichever step notices.
  EXPECT_FALSE(parseECDH(base64Encode(offCurve)));
  EXPECT_FALSE(parseECDH(base64Encode(infinity)));
}

TEST(EcdsaPublicECDH, RefusesKeysThatAreNotEllipticCurve) {
  EXPECT_EQ(ecdsaPublicECDH(nullptr).error().message, "chave inválida");
  std::string rsa = base64Decode(publicRSA).value();
  const auto* p = reinterpret_cast<const unsigned char*>(rsa.data());
  EcdhPublicKey k(d2i_PUBKEY(nullptr, &p, static_cast<long>(rsa.size())));
  ASSERT_TRUE(k);
  EXPECT_EQ(ecdsaPublicECDH(k.get()).error().message, "chave inválida");
}

TEST(PairResponse, DecodesEveryMemberAndKeepsCommunityAsText) {
  const std::string text = R"({
    "error": "", "community": {"channels": [1, 2.5, "três"], "nested": {"a": null}},
    "status": "approved", "identity": 9007199254740993, "username": "ana", "device_id": "d-1",
    "mobile_key": "MFkw", "wrapped_key": "c2Vj", "revision": 7, "ciphertext": "Y2lw", "role": "desktop",
    "updated_at": "2024-05-01T10:00:00Z", "expires_in": 300,
    "rows": [{"key": "k1", "revision": 3, "ciphertext": "YQ=="}, {"key": "k2", "revision": 4}],
    "accepted": [{"key": "k3", "revision": 5}], "conflicts": [{"key": "k4", "revision": 6, "ciphertext": "Yg=="}],
    "more": true,
    "preferences": {"error": "", "rows": [{"key": "p", "revision": 1}], "accepted": []},
    "catalog": {"error": "catalog_failed", "rows": [], "accepted": [{"key": "c", "revision": 2}],
                "conflicts": [{"key": "d", "revision": 3}], "more": true},
    "downloads": null,
    "unknown": {"ignored": true}
  })";
  PairResponse r;
  ASSERT_TRUE(decodeJson(text, r));
  EXPECT_EQ(r.community, R"({"channels":[1,2.5,"três"],"nested":{"a":null}})");
  EXPECT_EQ(r.status, "approved");
  EXPECT_EQ(r.identity, 9007199254740993);
  EXPECT_EQ(r.username, "ana");
  EXPECT_EQ(r.deviceId, "d-1");
  EXPECT_EQ(r.mobileKey, "MFkw");
  EXPECT_EQ(r.wrappedKey, "c2Vj");
  EXPECT_EQ(r.revision, 7);
  EXPECT_EQ(r.ciphertext, "Y2lw");
  EXPECT_EQ(r.role, "desktop");
  EXPECT_EQ(r.updatedAt, "2024-05-01T10:00:00Z");
  EXPECT_EQ(r.expiresIn, 300);
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].key, "k1");
  EXPECT_EQ(r.rows[0].revision, 3);
  EXPECT_EQ(r.rows[0].ciphertext, "YQ==");
  EXPECT_EQ(r.rows[1].ciphertext, "");
  ASSERT_EQ(r.accepted.size(), 1u);
  EXPECT_EQ(r.accepted[0].key, "k3");
  ASSERT_EQ(r.conflicts.size(), 1u);
  EXPECT_EQ(r.conflicts[0].ciphertext, "Yg==");
  EXPECT_TRUE(r.more);
  ASSERT_TRUE(r.preferences);
  ASSERT_EQ(r.preferences->rows.size(), 1u);
  EXPECT_EQ(r.preferences->rows[0].key, "p");
  ASSERT_TRUE(r.catalog);
  EXPECT_EQ(r.catalog->error, "catalog_failed");
  EXPECT_EQ(r.catalog->accepted[0].key, "c");
  EXPECT_EQ(r.catalog->conflicts[0].revision, 3);
  EXPECT_TRUE(r.catalog->more);
  EXPECT_FALSE(r.downloads);

  PairResponse failed;
  ASSERT_TRUE(decodeJson(R"({"error":"session_expired"})", failed));
  EXPECT_EQ(failed.error, "session_expired");
  EXPECT_EQ(failed.community, "");
  EXPECT_FALSE(failed.preferences || failed.catalog || failed.downloads);

  PairResponse wrongType;
  EXPECT_FALSE(decodeJson(R"({"identity":"42"})", wrongType));
}

TEST(PairResponse, DownloadsAndTheirRows) {
  PairResponse r;
  ASSERT_TRUE(decodeJson(
      R"({"downloads":{"error":"","rows":[{"key":"x","revision":9,"ciphertext":"eA=="}],"accepted":[],"more":true}})",
      r));
  ASSERT_TRUE(r.downloads);
  ASSERT_EQ(r.downloads->rows.size(), 1u);
  EXPECT_EQ(r.downloads->rows[0].revision, 9);
  EXPECT_TRUE(r.downloads->more);
  // A row written back keeps its ciphertext only when it has one.
  EXPECT_EQ(encodeJson(ProgressRow{"k", 2, ""}).value(), R"({"key":"k","revision":2})");
}

}  // namespace
