// The desktop's one client for the pairing endpoint of the service: a POST of
// a JSON object under a bearer token, through the program's Fetcher, answered
// by a PairResponse. Keeps no state of its own and may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "library/error.h"
#include "library/json_codec.h"
#include "pairing/pair.h"
#include "sources/context.h"

class Fetcher;

inline constexpr std::string_view kPairingPath = "/functions/v1/podcasts-pairing/";
inline constexpr std::size_t kPairReplyLimit = 1300000;
inline constexpr std::string_view kServiceUnavailable = "serviço de emparelhamento indisponível";

// Scheme, host and optional path prefix of the service, without a trailing
// slash: the -service-base option when given, else (test builds only)
// DIZUDOR_TEST_PAIRING_BASE, else the built-in address.
std::string pairingServiceBase();
// Set once at start from the command line, before any call.
void setPairingServiceBase(std::string base);
// Whether text may serve as the base: an HTTPS address (port 443) with no
// query or fragment; kBadServiceBase says why another is refused.
bool validServiceBase(std::string_view text);
inline constexpr std::string_view kBadServiceBase =
    "o serviço tem de ter um endereço HTTPS (porta 443), sem consulta nem fragmento";

// One call, at most 20 s, no redirect followed, at most kPairReplyLimit reply
// bytes. The service's own `error` wins over the HTTP status; a reply that is
// not JSON (or was cut) is kServiceUnavailable; any other status than 200 is
// "serviço HTTP <status>". Transport errors come back unchanged.
Result<PairResponse> pairRPCText(const Fetcher& fetch, const Context& ctx, std::string_view op,
                                 std::string_view token, Result<std::string> body);

// body: any value the codec writes as a JSON object.
template <class T>
Result<PairResponse> pairRPC(const Fetcher& fetch, const Context& ctx, std::string_view op, std::string_view token,
                             const T& body) {
  return pairRPCText(fetch, ctx, op, token, encodeJson(body));
}
