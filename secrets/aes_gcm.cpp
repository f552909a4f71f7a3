/*
 * Encrypts and authenticates byte strings through OpenSSL's EVP interface. make() loads the key
 * into a context that serves as a template; seal() and open() copy it into a Ctx of their own,
 * then feed nonce, associated data and text in that order. The caller supplies the nonce and must
 * not seal twice under one key with the same one, since repeating a nonce breaks GCM.
 */
#include "secrets/aes_gcm.h"

#include <algorithm>
#include <climits>

#include <openssl/evp.h>

namespace {

constexpr const char* brokenCipher = "a cifra do sistema falhou";

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Frees the per-call context on every return. The allocation may give null, so users test c before
// the first call.
struct Ctx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

void AesGcm::Free::operator()(evp_cipher_ctx_st* c) const { EVP_CIPHER_CTX_free(c); }

Result<AesGcm> AesGcm::make(std::string_view key) {
  if (key.size() != kKeySize) return err("chave de cifra inválida");
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return err(brokenCipher);
  // Takes ownership before the setup calls, so an error return below frees the context.
  AesGcm cipher(c);
  int ivLen = static_cast<int>(kNonceSize);
  // Cipher first, then nonce length, then key; the nonce itself waits for seal() or open().
  // Loading for encryption serves both, as GCM decrypts with the same key schedule.
  if (EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, ivLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(c, nullptr, nullptr, bytes(key), nullptr) != 1)
    return err(brokenCipher);
  return cipher;
}

Result<std::string> AesGcm::seal(std::string_view nonce, std::string_view plaintext, std::string_view aad) const {
  // OpenSSL takes lengths as int; the subtraction leaves room for the tag, so text plus tag fits
  // too.
  if (nonce.size() != kNonceSize || plaintext.size() > INT_MAX - kTagSize || aad.size() > INT_MAX)
    return err(brokenCipher);
  Ctx ctx;
  int n = 0;
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A null output buffer marks the input as associated data. Five bytes of text give 21:
  // ciphertext at 0 to 4, tag at 5 to 20.
  if (!ctx.c || EVP_CIPHER_CTX_copy(ctx.c, keyed.get()) != 1 ||
      EVP_EncryptInit_ex(ctx.c, nullptr, nullptr, nullptr, bytes(nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.c, nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.c, o, &n, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.c, o + plaintext.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), o + plaintext.size()) != 1)
    return err(brokenCipher);
  return out;
}

Result<std::string> AesGcm::open(std::string_view nonce, std::string_view sealed, std::string_view aad) const {
  // The lower bound keeps the subtraction below from wrapping; exactly 16 bytes is an empty text
  // with its tag.
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize || sealed.size() > INT_MAX || aad.size() > INT_MAX)
    return err("falha na autenticação dos dados cifrados");
  size_t textSize = sealed.size() - kTagSize;
  Ctx ctx;
  int n = 0;
  std::string out(textSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The tag is handed over as a copy: OpenSSL's control call wants a mutable buffer.
  unsigned char tag[kTagSize];
  std::copy_n(bytes(sealed) + textSize, kTagSize, tag);
  // Plaintext is written before the tag is checked, so out must not be used until the final call
  // succeeds.
  if (!ctx.c || EVP_CIPHER_CTX_copy(ctx.c, keyed.get()) != 1 ||
      EVP_DecryptInit_ex(ctx.c, nullptr, nullptr, nullptr, bytes(nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.c, nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      (textSize > 0 && EVP_DecryptUpdate(ctx.c, o, &n, bytes(sealed), static_cast<int>(textSize)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1)
    return err(brokenCipher);
  if (EVP_DecryptFinal_ex(ctx.c, o + textSize, &n) != 1) {
    // Nothing of a forged text leaves here.
    OPENSSL_cleanse(out.data(), out.size());
    return err("falha na autenticação dos dados cifrados");
  }
  return out;
}
