// Key recovery: a trusted desktop hands the library key to a phone that lost
// it. The desktop shows a one-time secret as a QR code and registers only its
// digest; the phone proves it read the secret, the user compares the phone's
// fingerprint on both screens, and on approval the key leaves sealed under a
// key derived from the secret. The service never sees the secret or the key.
// recovery() of PairManager runs the desktop's side (recovery.cpp).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "library/error.h"
#include "sources/context.h"

class Fetcher;

// The recovery being set up; in memory only, at most one per process.
struct recoveryPending {
  std::string secret;  // 32 random bytes as 64 lower-case hexadecimal characters
  std::string id;      // recoveryDigest(secret)
  std::chrono::steady_clock::time_point until;
  ~recoveryPending();  // wipes the secret
};

inline constexpr std::string_view kRecoveryPath = "/functions/v1/podcasts-recovery";
inline constexpr std::string_view kRecoveryLabel = "brivane-recovery-v1:";
inline constexpr std::string_view kRecoveryQrPrefix = "RAZAZAV-I1:";
inline constexpr int kRecoveryQrPixels = 300;
inline constexpr std::size_t kRecoveryReplyLimit = 16384;
inline constexpr auto kRecoveryLifetime = std::chrono::minutes(10);
inline constexpr std::string_view kRecoveryUnavailable = "Serviço de recuperação indisponível";
inline constexpr std::string_view kRecoveryExpired = "Código expirado. Cria outro.";

// Text members of a recovery request's data and of its reply.
using RecoveryFields = std::map<std::string, std::string>;

// One call to the recovery endpoint under the bearer token: at most 12 s, no
// redirect followed, at most kRecoveryReplyLimit reply bytes, of which only
// the text members are kept. A non-empty `error` among them is the failure;
// otherwise any status but 200, or a reply that is not a JSON object, is
// kRecoveryUnavailable. Transport errors come back unchanged.
Result<RecoveryFields> recoveryRPC(const Fetcher& fetch, const Context& ctx, std::string_view token,
                                   std::string_view action, std::string_view id, const RecoveryFields& data);

// The recovery id: lower-case hex SHA-256 of the secret text.
std::string recoveryDigest(std::string_view secret);
// The proof the phone must give: lower-case hex HMAC-SHA256 keyed with the
// secret text over id, LF, fingerprint, LF, device reference.
std::string recoveryProof(std::string_view secret, std::string_view id, std::string_view fingerprint,
                          std::string_view deviceRef);
// The library key sealed for the phone: under SHA-256 of
// "brivane-recovery-wrap-v1:" and the secret, labelled with the id.
Result<std::string> recoveryHandover(std::string_view secret, std::string_view id, std::string_view libraryKey);

// The clock of pending recoveries. In test builds DIZUDOR_TEST_CLOCK_FILE may
// name a file holding milliseconds by which this clock runs ahead.
std::chrono::steady_clock::time_point recoveryNow();
