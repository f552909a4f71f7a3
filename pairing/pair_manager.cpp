/*
 * Sets up, keeps, checks and ends the pairing of this computer with a phone. start prepares a
 * PendingPair, which status polls until approval; the agreed secret then opens the library key,
 * and the pending token becomes the lasting credential. From then on checkLocked and disconnect
 * speak to the service through desktop under that token. newPairManager restores what persist
 * sealed, so a pairing that is not temporary survives a restart.
 */
#include "pairing/pair_manager.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "library/crypto.h"
#include "library/files.h"
#include "library/json_codec.h"
#include "library/store.h"
#include "pairing/pair_rpc.h"
#include "pairing/qr.h"
#include "secrets/base64.h"
#include "secrets/protect.h"
#include "sources/fetcher.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kCredentialFile = "pairing.secure";
constexpr std::string_view kQrPrefix = "ROVIZER1:";
constexpr std::string_view kPairLabel = "brivane-pair-v1:";
constexpr auto kRecheckEvery = std::chrono::seconds(20);
constexpr int64_t kLongestPairing = 100'000'000;  // seconds, about three years
constexpr std::string_view kCryptoFailed = "a cifra do sistema falhou";

// What the service shows the phone as this computer's kind.
#if defined(__APPLE__)
constexpr std::string_view kLabel = "macOS";
#else
constexpr std::string_view kLabel = "Linux";
#endif

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

std::string upperHex(std::string_view bytes) {
  std::string h = hexLower(bytes);
  for (char& c : h)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return h;
}

// 32 bytes encode to 44 characters ending in one '=', so 43 remain without the padding.
std::string urlSafeUnpadded(std::string_view bytes) {
  std::string b = base64Encode(bytes);
  while (b.ends_with('=')) b.pop_back();
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b;
}

// clear() alone would leave the characters in the buffer, and the compiler may not drop
// OPENSSL_cleanse as a dead write. It has to come first, since after clear() the size is 0.
void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

Result<std::unique_ptr<EVP_PKEY, EvpPkeyFree>> newP256() {
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return err(std::string(kCryptoFailed));
  return key;
}

// With der null, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free once the bytes are
// copied.
Result<std::string> publicDER(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return err(std::string(kCryptoFailed));
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Derives twice: the first call has no buffer and gives the size needed, the second writes the
// secret and sets n to its true length, 32 bytes for P-256. The caller has to wipe the result.
Result<std::string> sharedSecret(EVP_PKEY* own, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
    return err(std::string(kCryptoFailed));
  std::string out(n, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1) {
    wipe(out);
    return err(std::string(kCryptoFailed));
  }
  out.resize(n);
  return out;
}

// pairRPCText passes on the service's own error text as the message, so an exact comparison works.
// disconnect takes these two as a link that has already ended; checkLocked shows them as
// kRevokedStatus.
bool revocation(const Error& e) { return e.message == "session_expired" || e.message == "community_banned"; }

}  // namespace

PairManager::PairManager(Store& s, const Fetcher& f) : store(s), fetch(f) {}

std::unique_ptr<PairManager> newPairManager(Store& store, const Fetcher& fetch) {
  auto m = std::make_unique<PairManager>(store, fetch);
  auto read = readFileIfAny(store.folder() / kCredentialFile);
  // Having no credential file is the normal state before the first pairing, so the manager starts
  // unpaired without an error text.
  if (!read || !*read) return m;
  auto opened = unprotectLocal(**read);
  if (!opened) {
    m->statusError = "Não foi possível abrir a credencial local.";
    return m;
  }
  Credentials c;
  if (decodeJson(*opened, c)) m->creds = std::move(c);
  wipe(*opened);
  return m;
}

Result<> PairManager::persist(Credentials next) {
  auto plain = encodeJson(next);
  if (!plain) return std::unexpected(plain.error());
  auto sealed = protectLocal(*plain);
  // Wiped before sealed is tested, so that the plain JSON is cleared on both paths.
  wipe(*plain);
  if (!sealed) return std::unexpected(sealed.error());
  fs::path target = store.folder() / kCredentialFile;
  if (auto w = writeFileAtomically(target, ".pair-", *sealed); !w)
    return err("write " + target.string() + ": " + w.error().message);
  creds = std::move(next);
  return {};
}

// Everything is built in next and moved into pending only after the service has accepted it, so a
// failed start leaves an earlier pending pairing and its temporary flag as they were. The bearer
// token is made here, not issued by the service.
Result<ordered_json> PairManager::start(const Context& ctx, bool temp) {
  std::lock_guard lock(mu);
  if (!creds.token.empty()) return err("Este computador já está associado. Desliga-o primeiro.");

  auto next = std::make_unique<PendingPair>();
  auto key = newP256();
  if (!key) return std::unexpected(key.error());
  next->privateKey = std::move(*key);
  auto der = publicDER(next->privateKey.get());
  if (!der) return std::unexpected(der.error());
  auto code = randomBytes(10);
  if (!code) return std::unexpected(code.error());
  auto token = randomBytes(32);
  if (!token) return std::unexpected(token.error());
  next->code = upperHex(*code);
  next->token = urlSafeUnpadded(*token);
  wipe(*token);
  next->publicKey = base64Encode(*der);

  ordered_json body = {{"code", next->code}, {"public_key", next->publicKey}, {"label", kLabel}};
  auto reply = pairRPC(fetch, ctx, "start", next->token, body);
  if (!reply) return std::unexpected(reply.error());

  // The fingerprint is six characters: digest bytes 0a ff 12 show as 0AFF12.
  next->fingerprint = upperHex(sha256(*der).substr(0, 3));
  // Held to a range the clock can add without overflow, whatever the service sends.
  next->expires = Clock::now() + std::chrono::seconds(std::clamp<int64_t>(reply->expiresIn, 0, kLongestPairing));
  pending = std::move(next);
  statusError.clear();
  temporary = temp;
  return publicLocked();
}

ordered_json PairManager::publicLocked() const {
  if (!creds.token.empty())
    return {{"status", "paired"},          {"username", creds.username}, {"identity", creds.identity},
            {"device_id", creds.deviceId}, {"error", statusError},       {"temporary", temporary}};
  auto now = Clock::now();
  if (pending && pending->expires > now) {
    // duration_cast cuts toward zero, so 59.9 s left shows as 59 and the last part of a second as
    // 0.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(pending->expires - now).count();
    return {{"status", "pending"},
            {"code", pending->code},
            {"fingerprint", pending->fingerprint},
            {"seconds", left},
            {"qr", qrDataURL(std::string(kQrPrefix) + pending->code, kPairQrPixels)}};
  }
  return {{"status", "unpaired"}, {"error", statusError}};
}

// An error in the key exchange or in saving returns with pending still set, so the next call polls
// again under the same code and token. Here only success, the local expiry time or the service's
// pair_expired drops it.
Result<ordered_json> PairManager::status(const Context& ctx, bool check) {
  std::lock_guard lock(mu);
  if (pending) {
    if (Clock::now() > pending->expires) {
      pending.reset();
      return publicLocked();
    }
    auto reply = pairRPC(fetch, ctx, "poll", pending->token, ordered_json{{"code", pending->code}});
    if (!reply) {
      if (reply.error().message != "pair_expired") return std::unexpected(reply.error());
      pending.reset();
      return publicLocked();
    }
    if (reply->status == "approved") {
      auto phone = parseECDH(reply->mobileKey);
      if (!phone) return std::unexpected(phone.error());
      auto shared = sharedSecret(pending->privateKey.get(), phone->get());
      if (!shared) return std::unexpected(shared.error());
      auto carrier = wrapKey(*shared, pending->code);
      wipe(*shared);
      if (!carrier) return std::unexpected(carrier.error());
      auto library = unseal(*carrier, reply->wrappedKey, std::string(kPairLabel) + pending->code);
      wipe(*carrier);
      // The size is settled here because recovery() later refuses a stored key of any length but
      // 32.
      if (!library || library->size() != 32) {
        if (library) wipe(*library);
        return err("Não foi possível confirmar a chave da biblioteca.");
      }
      Credentials next{
          .token = pending->token,
          .libraryKey = base64Encode(*library),
          .identity = reply->identity,
          .username = reply->username,
          .deviceId = reply->deviceId,
      };
      wipe(*library);
      // persist sets creds itself after writing the file; this branch skips the file and so must
      // set them directly.
      if (temporary) {
        creds = std::move(next);
      } else if (auto saved = persist(std::move(next)); !saved) {
        return std::unexpected(saved.error());
      }
      pending.reset();
      // Approval counts as a check, so checkLocked below makes no further call.
      lastCheck = Clock::now();
    }
  }
  if (check) checkLocked(ctx);
  return publicLocked();
}

// lastCheck moves only on success, so after a failure the next call asks again at once instead of
// waiting out the 20 s. A revoked pairing keeps its credentials and changes only the status text;
// it takes disconnect to drop them. Caller holds mu.
void PairManager::checkLocked(const Context& ctx) {
  if (creds.token.empty()) return;
  if (lastCheck && Clock::now() - *lastCheck <= kRecheckEvery) return;
  auto reply = desktop(ctx, "status", ordered_json::object());
  if (reply) {
    statusError.clear();
    creds.username = reply->username;
    lastCheck = Clock::now();
  } else if (revocation(reply.error())) {
    statusError = std::string(kRevokedStatus);
  } else {
    statusError = "Não foi possível verificar a ligação.";
  }
}

Result<PairResponse> PairManager::desktop(const Context& ctx, std::string_view action, const ordered_json& data) {
  if (creds.token.empty()) return err(std::string(kNotPaired));
  return pairRPC(fetch, ctx, "desktop", creds.token, ordered_json{{"action", action}, {"data", data}});
}

// Goes from the service to the file to memory. A service failure other than a revocation stops
// before the file is touched, so the token is still there for another try. A file that cannot be
// removed also keeps creds, as a restart would otherwise bring back a pairing shown as gone.
Result<> PairManager::disconnect(const Context& ctx) {
  std::lock_guard lock(mu);
  if (!creds.token.empty()) {
    auto reply = desktop(ctx, "disconnect", ordered_json::object());
    if (!reply && !revocation(reply.error())) return std::unexpected(reply.error());
    fs::path file = store.folder() / kCredentialFile;
    if (::remove(file.c_str()) != 0) {
      int e = errno;
      // ENOENT is no failure: a temporary pairing never wrote the file.
      if (e != ENOENT) return err("remove " + file.string() + ": " + systemError(e));
    }
    // Assigning an empty Credentials would not clear the old characters from memory, so both
    // secrets are wiped first.
    wipe(creds.token);
    wipe(creds.libraryKey);
    creds = Credentials{};
  }
  pending.reset();
  recoverPending.reset();
  temporary = false;
  statusError.clear();
  return {};
}
