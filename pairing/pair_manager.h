// The link between this desktop and the account of the user's phone.
//
// Pairing: start() makes an ephemeral P-256 key, a one-time code and a bearer
// token and registers them with the service; the phone reads the code from a
// QR image, and status() polls until the phone has approved, then opens the
// library key the phone sealed for this key alone. The credentials are kept
// sealed in pairing.secure (never on disk for a temporary pairing), and every
// later call to the service goes out under them through desktop().
//
// mu guards every field and is held for the whole of each operation, service
// calls included (each at most 20 s), so at most one runs at a time. In the
// program's lock order it comes after the sync engine's mutex and before the
// store's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "library/error.h"
#include "library/json_fields.h"
#include "pairing/pair.h"
#include "sources/context.h"

class Fetcher;
class Store;

// The record sealed in pairing.secure. An empty token means not paired.
struct Credentials {
  std::string token;       // bearer of every call after pairing
  std::string libraryKey;  // the 32-byte library key, standard padded base64
  int64_t identity = 0;
  std::string username;
  std::string deviceId;  // this desktop at the service
};
void fields(Is<Credentials> auto& c, auto&& m) {
  m("token", c.token);
  m("library_key", c.libraryKey);
  m("identity", c.identity);
  m("username", c.username);
  m("device_id", c.deviceId);
}

// A pairing being set up; in memory only.
struct PendingPair {
  std::string code;   // 20 upper-case hexadecimal characters
  std::string token;  // 43 characters of unpadded URL-safe base64
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> privateKey;
  std::string publicKey;    // DER SubjectPublicKeyInfo, standard base64
  std::string fingerprint;  // first 3 bytes of SHA-256 over the DER, upper-case hexadecimal
  std::chrono::steady_clock::time_point expires;
};

// A key recovery being set up, owned by the recovery operations.
struct recoveryPending;

inline constexpr std::string_view kNotPaired = "Computador não emparelhado";
inline constexpr std::string_view kRevokedStatus = "A autorização já não está ativa. Desliga e volta a emparelhar.";
inline constexpr int kPairQrPixels = 280;

class PairManager {
 public:
  PairManager(Store& store, const Fetcher& fetch);

  // Seals the credentials into pairing.secure; on success creds holds them,
  // on failure nothing changed. Caller holds mu.
  Result<> persist(Credentials next);

  // A new pairing; refused while paired. Gives the status object.
  Result<nlohmann::ordered_json> start(const Context& ctx, bool temporary);
  // Polls a pending pairing and, when check allows it and 20 s have passed,
  // asks the service whether the pairing still holds. Gives the status object.
  Result<nlohmann::ordered_json> status(const Context& ctx, bool check);
  // {"status":"paired"|"pending"|"unpaired", ...}. Caller holds mu.
  nlohmann::ordered_json publicLocked() const;
  // The service's desktop operation under the stored token. Caller holds mu.
  Result<PairResponse> desktop(const Context& ctx, std::string_view action, const nlohmann::ordered_json& data);
  // Revokes this desktop at the service and forgets the pairing; a pending
  // pairing is only dropped here.
  Result<> disconnect(const Context& ctx);

  // The library copy at the account (snapshot.cpp): direction "inspect",
  // "send" or "receive", each against the revision the user saw.
  Result<nlohmann::ordered_json> sync(const Context& ctx, std::string_view direction, int64_t revision);
  // Hands the library key to a phone that lost it (recovery.cpp): action
  // "start", "status", "approve" (with the phone's fingerprint) or "cancel".
  Result<nlohmann::ordered_json> recovery(const Context& ctx, std::string_view action, std::string_view fingerprint);

  std::mutex mu;
  Credentials creds;
  std::unique_ptr<PendingPair> pending;
  std::shared_ptr<recoveryPending> recoverPending;
  std::optional<std::chrono::steady_clock::time_point> lastCheck;  // last successful re-check
  std::string statusError;  // a credential or authorisation problem shown with the status
  bool temporary = false;   // the current or pending pairing lives in memory only

  Store& store;
  const Fetcher& fetch;

 private:
  void checkLocked(const Context& ctx);
};

// The manager with the credentials of pairing.secure, if they open.
std::unique_ptr<PairManager> newPairManager(Store& store, const Fetcher& fetch);
