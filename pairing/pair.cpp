/*
 * Seals and opens texts with an authenticated cipher and derives the key that wraps another key.
 * seal writes the nonce in front of the cipher's output, and unseal splits the decoded bytes at
 * the same place, so the two must change together.
 */
#include "pairing/pair.h"

#include <openssl/crypto.h>

#include "library/crypto.h"
#include "secrets/aes_gcm.h"
#include "secrets/base64.h"

namespace {

// Part of the pairing protocol: the phone derives the same key with it.
constexpr std::string_view kWrapSalt = "qzt-hollow-fern-rk42";

}  // namespace

Result<std::string> seal(std::string_view key, std::string_view plaintext, std::string_view label) {
  auto cipher = AesGcm::make(key);
  if (!cipher) return std::unexpected(cipher.error());
  auto nonce = randomBytes(AesGcm::kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto body = cipher->seal(*nonce, plaintext, label);
  if (!body) return std::unexpected(body.error());
  return base64Encode(*nonce + *body);
}

Result<std::string> unseal(std::string_view key, std::string_view sealed, std::string_view label) {
  auto cipher = AesGcm::make(key);
  if (!cipher) return std::unexpected(cipher.error());
  auto raw = base64Decode(sealed);
  // 12 + 16 = 28 bytes is what an empty plaintext seals to; the check also keeps both substr calls
  // within range.
  if (!raw || raw->size() < AesGcm::kNonceSize + AesGcm::kTagSize) return err("dados cifrados inválidos");
  std::string_view bytes = *raw;
  return cipher->open(bytes.substr(0, AesGcm::kNonceSize), bytes.substr(AesGcm::kNonceSize), label);
}

Result<std::string> wrapKey(std::string_view shared, std::string_view info) {
  // HKDF (RFC 5869) with a single output block: extract, then expand with the
  // block counter 1.
  std::string prk = hmacSha256(kWrapSalt, shared);
  std::string block(info);
  block.push_back('\x01');
  // A prk of another length counts as a failed HMAC; out is then empty, and the error is returned
  // only after prk has been wiped.
  std::string out = prk.size() == 32 ? hmacSha256(prk, block) : std::string();
  OPENSSL_cleanse(prk.data(), prk.size());
  if (out.size() != 32) return err("a cifra do sistema falhou");
  return out;
}
