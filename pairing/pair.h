// The record in which every reply of the pairing service arrives, and the
// cryptography that all sealed data of the account shares: AES-256-GCM values
// bound to a label, the key that carries the library key from the phone, and
// the phone's public key. Everything here keeps no state and may run on any
// thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "library/error.h"
#include "library/json_fields.h"

// A row as the service returns it.
struct ProgressRow {
  std::string key;
  int64_t revision = 0;    // assigned by the service; > 0 for a stored row
  std::string ciphertext;  // a sealed text; omitted when empty
};
void fields(Is<ProgressRow> auto& r, auto&& m) {
  m("key", r.key);
  m("revision", r.revision);
  m("ciphertext", r.ciphertext, omitEmpty);
}

struct PreferenceResponse {
  std::string error;
  std::vector<ProgressRow> rows;
  std::vector<ProgressRow> accepted;
};
void fields(Is<PreferenceResponse> auto& r, auto&& m) {
  m("error", r.error);
  m("rows", r.rows);
  m("accepted", r.accepted);
}

struct CatalogResponse {
  std::string error;
  std::vector<ProgressRow> rows;
  std::vector<ProgressRow> accepted;
  std::vector<ProgressRow> conflicts;
  bool more = false;
};
void fields(Is<CatalogResponse> auto& r, auto&& m) {
  m("error", r.error);
  m("rows", r.rows);
  m("accepted", r.accepted);
  m("conflicts", r.conflicts);
  m("more", r.more);
}

struct DownloadResponse {
  std::string error;
  std::vector<ProgressRow> rows;
  std::vector<ProgressRow> accepted;
  bool more = false;
};
void fields(Is<DownloadResponse> auto& r, auto&& m) {
  m("error", r.error);
  m("rows", r.rows);
  m("accepted", r.accepted);
  m("more", r.more);
}

// The reply of every pairing-endpoint call; only ever decoded. A non-empty
// error is the service's failure text or code ("pair_expired", ...).
struct PairResponse {
  std::string error;
  std::string community;  // any JSON value, kept as compact text; omitted when empty
  std::string status;
  int64_t identity = 0;
  std::string username;
  std::string deviceId;
  std::string mobileKey;
  std::string wrappedKey;
  int64_t revision = 0;
  std::string ciphertext;
  std::string role;
  std::string updatedAt;
  int64_t expiresIn = 0;
  std::vector<ProgressRow> rows;
  std::vector<ProgressRow> accepted;
  std::vector<ProgressRow> conflicts;
  bool more = false;
  std::optional<PreferenceResponse> preferences;
  std::optional<CatalogResponse> catalog;
  std::optional<DownloadResponse> downloads;
};
void fields(Is<PairResponse> auto& r, auto&& m) {
  m("error", r.error);
  m("community", r.community, rawJson | omitEmpty);
  m("status", r.status);
  m("identity", r.identity);
  m("username", r.username);
  m("device_id", r.deviceId);
  m("mobile_key", r.mobileKey);
  m("wrapped_key", r.wrappedKey);
  m("revision", r.revision);
  m("ciphertext", r.ciphertext);
  m("role", r.role);
  m("updated_at", r.updatedAt);
  m("expires_in", r.expiresIn);
  m("rows", r.rows);
  m("accepted", r.accepted);
  m("conflicts", r.conflicts);
  m("more", r.more);
  m("preferences", r.preferences);
  m("catalog", r.catalog);
  m("downloads", r.downloads);
}

// Seals plaintext under a 32-byte key with label as associated data: standard
// padded base64 of a fresh 12-byte nonce, the ciphertext and the 16-byte tag.
// A key of another length is "chave de cifra inválida".
Result<std::string> seal(std::string_view key, std::string_view plaintext, std::string_view label);

// Opens a sealed text. Not base64, or fewer than 28 bytes: "dados cifrados
// inválidos"; another key or label, or any changed byte: the cipher's
// "falha na autenticação dos dados cifrados".
Result<std::string> unseal(std::string_view key, std::string_view sealed, std::string_view label);

// The 32-byte key that carries the library key at pairing: HKDF-SHA256 with the
// protocol's salt, shared as input keying material, info, one block. Fails only
// when the cryptography does.
Result<std::string> wrapKey(std::string_view shared, std::string_view info);

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// A P-256 public key, ready to be the peer of EVP_PKEY_derive.
using EcdhPublicKey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The phone's key: standard base64 of a DER SubjectPublicKeyInfo. A
// key-agreement key of another curve (X25519, X448) is "curva inválida"; an
// elliptic-curve key in signature form goes through ecdsaPublicECDH; any other
// kind is "chave inválida".
Result<EcdhPublicKey> parseECDH(std::string_view text);

// An elliptic-curve public key in signature form (id-ecPublicKey) as a P-256
// key-agreement key: "curva inválida" on another curve, "chave inválida" for a
// key that is not an elliptic-curve key or whose point is not valid.
Result<EcdhPublicKey> ecdsaPublicECDH(const EVP_PKEY* key);
