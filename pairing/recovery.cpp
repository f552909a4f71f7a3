/*
 * Hands the library key to a phone that reads a secret from this computer's screen.
 * PairManager::recovery drives it: start makes the secret and registers its digest as the id,
 * later calls ask the service for progress through recoveryRPC, and approve sends the key sealed
 * under the secret. The service is sent the id, the proof and the sealed key, but not the secret,
 * which goes to the caller as text and QR image. The state stays in recoverPending, under the
 * manager's mu, between calls.
 */
#include "pairing/recovery.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "library/crypto.h"
#include "library/files.h"
#include "library/json_codec.h"
#include "pairing/pair.h"
#include "pairing/pair_manager.h"
#include "pairing/pair_rpc.h"
#include "pairing/qr.h"
#include "secrets/base64.h"
#include "sources/fetcher.h"

using nlohmann::ordered_json;

namespace {

constexpr auto kCallLimit = std::chrono::seconds(12);
constexpr std::string_view kWrapPrefix = "brivane-recovery-wrap-v1:";
constexpr std::string_view kDataPrefix = "data:image/png;base64,";
constexpr std::string_view kCryptoFailed = "a cifra do sistema falhou";

struct RecoveryRequest {
  std::string action;
  std::string id;
  RecoveryFields data;
};
void fields(Is<RecoveryRequest> auto& r, auto&& m) {
  m("action", r.action);
  m("id", r.id);
  m("data", r.data);
}

void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Clears the bytes on every way out of a scope, early error returns included.
struct Wiped {
  std::string bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The text members of a JSON object; anything else in it is skipped unread.
Result<RecoveryFields> textMembers(std::string_view body) {
  JsonReader r(body);
  RecoveryFields out;
  bool first = true;
  std::string name;
  if (!r.beginObject()) return err(std::string(kRecoveryUnavailable));
  for (;;) {
    int n = r.nextMember(first, name);
    if (n < 0) return err(std::string(kRecoveryUnavailable));
    if (n == 0) break;
    bool good;
    if (r.peek() == JsonReader::Kind::string) {
      std::string value;
      good = r.readString(value);
      // A repeated name keeps its last text value; a later number or object under the same name
      // leaves the earlier text in place.
      if (good) out.insert_or_assign(name, std::move(value));
    } else {
      good = r.skipValue();
    }
    if (!good) return err(std::string(kRecoveryUnavailable));
  }
  if (!r.finish()) return err(std::string(kRecoveryUnavailable));
  return out;
}

// A missing member reads as empty text, so an absent "error" means no error, while an absent
// "proof" cannot match the expected digest.
std::string member(const RecoveryFields& f, const std::string& name) {
  auto it = f.find(name);
  return it == f.end() ? std::string() : it->second;
}

}  // namespace

recoveryPending::~recoveryPending() { OPENSSL_cleanse(secret.data(), secret.size()); }

std::chrono::steady_clock::time_point recoveryNow() {
  auto now = std::chrono::steady_clock::now();
#ifdef DIZUDOR_TEST_HOOKS
  if (const char* file = std::getenv("DIZUDOR_TEST_CLOCK_FILE"); file && *file) {
    auto read = readFileIfAny(file);
    if (read && *read) {
      const std::string& text = **read;
      long long ahead = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ahead);
      // Moves the clock forward only: 1500 in the file adds 1.5 s, while zero, a negative number
      // or unreadable text changes nothing.
      if (ec == std::errc() && ahead > 0) now += std::chrono::milliseconds(ahead);
    }
  }
#endif
  return now;
}

Result<RecoveryFields> recoveryRPC(const Fetcher& fetch, const Context& ctx, std::string_view token,
                                   std::string_view action, std::string_view id, const RecoveryFields& data) {
  Context bounded = ctx.withTimeout(kCallLimit);
  auto body = encodeJson(RecoveryRequest{std::string(action), std::string(id), data});
  if (!body) return std::unexpected(body.error());
  ClientRequest req;
  req.method = "POST";
  req.address = pairingServiceBase() + std::string(kRecoveryPath);
  req.headers["Content-Type"] = {"application/json"};
  req.headers["Authorization"] = {"Bearer " + std::string(token)};
  req.body = std::move(*body);
  req.followRedirects = false;
  auto reply = fetch.call(bounded, req, kRecoveryReplyLimit);
  // Done before the reply is tested, so the request's text is cleared after a failed call too; for
  // approve it holds the proof and the sealed key.
  wipe(req.body);
  if (!reply) return std::unexpected(reply.error());

  auto kept = textMembers(reply->body);
  if (!kept) return kept;
  if (auto e = member(*kept, "error"); !e.empty()) return err(std::move(e));
  if (reply->status != 200) return err(std::string(kRecoveryUnavailable));
  return kept;
}

std::string recoveryDigest(std::string_view secret) { return hexLower(sha256(secret)); }

// The HMAC key is the secret's hexadecimal text, not the bytes behind it. The newlines mark where
// one field ends: without them "ab" and "c" would give the same message as "a" and "bc". The phone
// must build exactly the same message.
std::string recoveryProof(std::string_view secret, std::string_view id, std::string_view fingerprint,
                          std::string_view deviceRef) {
  std::string message;
  message.reserve(id.size() + fingerprint.size() + deviceRef.size() + 2);
  message.append(id).append("\n").append(fingerprint).append("\n").append(deviceRef);
  return hexLower(hmacSha256(secret, message));
}

// The id sent to the service is the plain SHA-256 of the secret. The prefix makes the sealing key
// a different digest; without it, the key would be the very bytes that the id spells out in
// hexadecimal.
Result<std::string> recoveryHandover(std::string_view secret, std::string_view id, std::string_view libraryKey) {
  Wiped material{std::string(kWrapPrefix) + std::string(secret)};
  Wiped key{sha256(material.bytes)};
  if (key.bytes.size() != 32) return err(std::string(kCryptoFailed));
  return seal(key.bytes, libraryKey, std::string(kRecoveryLabel) + std::string(id));
}

Result<ordered_json> PairManager::recovery(const Context& ctx, std::string_view action, std::string_view fingerprint) {
  std::lock_guard lock(mu);
  if (creds.token.empty()) return err(std::string(kNotPaired));
  if (temporary) return err("A recuperação exige um dispositivo de confiança.");
  Wiped key;
  // A failed decode leaves key empty, and the size test below refuses it.
  if (auto decoded = base64Decode(creds.libraryKey); decoded) key.bytes = std::move(*decoded);
  if (key.bytes.size() != 32) return err("Chave da biblioteca indisponível");

  if (action == "start") {
    auto raw = randomBytes(32);
    if (!raw) return std::unexpected(raw.error());
    auto next = std::make_shared<recoveryPending>();
    next->secret = hexLower(*raw);
    wipe(*raw);
    next->id = recoveryDigest(next->secret);
    if (next->id.size() != 64) return err(std::string(kCryptoFailed));
    auto started = recoveryRPC(fetch, ctx, creds.token, "start", next->id, {});
    if (!started) return std::unexpected(started.error());
    // The lifetime runs from the service's answer. As recoverPending is replaced only now, a
    // failed start keeps the previous recovery. Control then goes on to the status request, so
    // start also returns the QR image.
    next->until = recoveryNow() + kRecoveryLifetime;
    recoverPending = std::move(next);
  }

  if (!recoverPending || recoveryNow() > recoverPending->until) return err(std::string(kRecoveryExpired));
  // Held here: a later step may drop the manager's reference.
  std::shared_ptr<recoveryPending> pending = recoverPending;

  if (action == "cancel") {
    auto cancelled = recoveryRPC(fetch, ctx, creds.token, "cancel", pending->id, {});
    // Dropped even when the service call failed, so later calls get kRecoveryExpired until a new
    // start.
    recoverPending.reset();
    if (!cancelled) return std::unexpected(cancelled.error());
    return ordered_json{{"status", "cancelled"}};
  }

  auto reply = recoveryRPC(fetch, ctx, creds.token, "desktop_status", pending->id, {});
  if (!reply) return std::unexpected(reply.error());
  std::string status = member(*reply, "status");
  ordered_json out = {{"status", status}, {"username", creds.username}};

  if (status == "staged") {
    std::string phone = member(*reply, "fingerprint");
    std::string proof = member(*reply, "proof");
    std::string expected = recoveryProof(pending->secret, pending->id, phone, member(*reply, "device_ref"));
    // The proof is keyed with the secret, so a match shows that the fingerprint and device_ref
    // come from a holder of the secret and not merely from the service. The fingerprint is put in
    // the result only after this.
    if (!constantTimeEqual(expected, proof)) return err("Pedido não autenticado. Cancela e gera outro código.");
    out["fingerprint"] = phone;
    // Approval happens only in the staged state; asked for earlier, it sends nothing and the
    // current status is returned.
    if (action == "approve") {
      // The caller must name the fingerprint in this very reply, so if another phone has taken its
      // place since the user looked, the key is not sent.
      if (fingerprint != phone) return err("Confirma a impressão digital do telemóvel.");
      auto wrapped = recoveryHandover(pending->secret, pending->id, key.bytes);
      if (!wrapped) return std::unexpected(wrapped.error());
      auto approved = recoveryRPC(fetch, ctx, creds.token, "approve", pending->id,
                                  {{"fingerprint", phone}, {"proof", proof}, {"wrapped", std::move(*wrapped)}});
      if (!approved) return std::unexpected(approved.error());
      out["status"] = "approved";
      status = "approved";
    }
  }

  // Reached both after the approval above and when the service already reports one. The result
  // then carries no secret or QR image, and the secret is cleansed once the local reference goes
  // too.
  if (status == "approved") {
    recoverPending.reset();
    return out;
  }
  auto png = qrPNG(std::string(kRecoveryQrPrefix) + pending->secret, kRecoveryQrPixels);
  if (!png) return std::unexpected(png.error());
  out["code"] = pending->secret;
  out["qr"] = std::string(kDataPrefix) + base64Encode(*png);
  return out;
}
