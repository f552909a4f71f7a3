// AES-256-GCM with a 12-byte nonce and a 16-byte tag, keyed once. The key
// schedule is kept inside OpenSSL, so a caller may wipe its own copy of the key
// as soon as make() returns. Each seal or open works on a copy of the keyed
// state: one AesGcm may be used from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "library/error.h"

struct evp_cipher_ctx_st;

class AesGcm {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // "chave de cifra inválida" for a key that is not 32 bytes.
  static Result<AesGcm> make(std::string_view key);

  // The ciphertext (as long as the plaintext) followed by the tag.
  Result<std::string> seal(std::string_view nonce, std::string_view plaintext, std::string_view aad) const;
  // Takes ciphertext and tag; a forged or damaged input, a wrong nonce or other
  // associated data is "falha na autenticação dos dados cifrados".
  Result<std::string> open(std::string_view nonce, std::string_view sealed, std::string_view aad) const;

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* c) const;
  };
  explicit AesGcm(evp_cipher_ctx_st* keyed) : keyed(keyed) {}
  std::unique_ptr<evp_cipher_ctx_st, Free> keyed;
};
