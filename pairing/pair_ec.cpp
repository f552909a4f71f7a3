/*
 * Turns public-key input into a fresh P-256 key for key agreement and refuses everything else.
 * parseECDH decodes base64 DER and hands the key to ecdsaPublicECDH, which checks the curve,
 * rebuilds the key from its group name and point, and validates it. A key reaches the caller only
 * after that validation.
 */
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cstring>

#include "pairing/pair.h"
#include "secrets/base64.h"

namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

Result<EcdhPublicKey> parseECDH(std::string_view text) {
  auto der = base64Decode(text);
  if (!der) return std::unexpected(der.error());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  const unsigned char* end = p + der->size();
  EcdhPublicKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  // d2i_PUBKEY moves p past the bytes it consumed, so p != end refuses trailing data: 91 bytes of
  // key and one more leave p one short of end.
  if (!key || p != end) return err("chave pública inválida");
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_X25519:
    case EVP_PKEY_X448:
      return err("curva inválida");
    default:
      return ecdsaPublicECDH(key.get());
  }
}

Result<EcdhPublicKey> ecdsaPublicECDH(const EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return err("chave inválida");
  char group[64] = {};
  size_t groupLen = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLen) != 1 ||
      std::strcmp(group, SN_X9_62_prime256v1) != 0)
    return err("curva inválida");
  // Built afresh from the point alone, so that nothing of the signature form
  // (explicit parameters, a changed point format) travels on.
  unsigned char point[256];
  size_t pointLen = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen) != 1)
    return err("chave inválida");
  // A size of 0 makes OpenSSL measure group with strlen. The parameters only point at group and
  // point, so both buffers must stay alive until EVP_PKEY_fromdata has run.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, pointLen),
      OSSL_PARAM_construct_end(),
  };
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  if (!from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &made, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return err("chave inválida");
  // out owns the key before the check, so a refused point is freed on return.
  EcdhPublicKey out(made);
  // The point must lie on the curve and not be the point at infinity.
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, out.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return err("chave inválida");
  return out;
}
