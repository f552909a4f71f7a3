/*
 * Sends one authorised JSON POST to the pairing service and sorts the answer into a PairResponse
 * or an error. The address is put together anew for each call from the current base, which baseMu
 * guards.
 */
#include "pairing/pair_rpc.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "library/store.h"
#include "sources/fetcher.h"

namespace {

// No address of the maker's service is known to this build; a reserved name
// never resolves, so that no request leaves until -service-base names one.
constexpr std::string_view kDefaultServiceBase = "https://pairing.dizudor-izedirav.example";
constexpr auto kCallLimit = std::chrono::seconds(20);

std::mutex baseMu;
std::string chosenBase;  // guarded by baseMu

// kPairingPath begins with a slash, so the base must not end in one: a base ending in "/x//" is
// cut to "/x".
std::string withoutTrailingSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

// The operation's path is appended to text, so a '?' or '#' in it would make that path part of the
// query or fragment.
bool validServiceBase(std::string_view text) {
  return isHTTPS(text) && text.find('?') == std::string_view::npos && text.find('#') == std::string_view::npos;
}

void setPairingServiceBase(std::string base) {
  std::lock_guard lock(baseMu);
  chosenBase = withoutTrailingSlashes(std::move(base));
}

std::string pairingServiceBase() {
  {
    std::lock_guard lock(baseMu);
    if (!chosenBase.empty()) return chosenBase;
  }
#ifdef DIZUDOR_TEST_HOOKS
  if (const char* base = std::getenv("DIZUDOR_TEST_PAIRING_BASE"); base && *base) return withoutTrailingSlashes(base);
#endif
  return std::string(kDefaultServiceBase);
}

Result<PairResponse> pairRPCText(const Fetcher& fetch, const Context& ctx, std::string_view op,
                                 std::string_view token, Result<std::string> body) {
  Context bounded = ctx.withTimeout(kCallLimit);
  if (!body) return std::unexpected(body.error());
  ClientRequest req;
  req.method = "POST";
  req.address = pairingServiceBase() + std::string(kPairingPath) + std::string(op);
  req.headers["Content-Type"] = {"application/json"};
  req.headers["Authorization"] = {"Bearer " + std::string(token)};
  req.body = std::move(*body);
  req.followRedirects = false;
  auto reply = fetch.call(bounded, req, kPairReplyLimit);
  if (!reply) return std::unexpected(reply.error());

  PairResponse out;
  if (reply->cut || !decodeJson(reply->body, out)) return err(std::string(kServiceUnavailable));
  // Tested before the status because PairManager compares this text: a 403 carrying
  // session_expired must come back as session_expired, not as an HTTP number.
  if (!out.error.empty()) return err(out.error);
  if (reply->status != 200) return err("serviço HTTP " + std::to_string(reply->status));
  return out;
}
