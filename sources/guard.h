// The guard of every outbound connection. A host name is resolved to all its
// addresses before anything is opened; one address that fails publicIP refuses
// the whole name. The redirect rule allows 8 redirects, each to an HTTPS address.
// The guard keeps no state: it resolves and checks again at every use.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/error.h"
#include "sources/context.h"

inline constexpr std::string_view kPrivateAddress = "endereço de rede privada não permitido";
inline constexpr std::string_view kNoAddress = "endereço não disponível";
inline constexpr std::string_view kUnsafeRedirect = "redirecionamento não seguro";

// One resolved address that passed the check, and where a connection to it goes.
// The two differ only in a build with the test seams.
struct DialTarget {
  std::string text;  // "203.0.113.10:443", "[2001:db8::1]:443": for messages
  sockaddr_storage checked{};
  sockaddr_storage connectTo{};
  socklen_t length = 0;
  socklen_t connectLength = 0;
};

// Resolves host (a name, or an IP literal without brackets) and checks every
// address; the targets are in the resolver's order. Errors: the resolver's,
// kPrivateAddress, kNoAddress, or the context's when it ends first.
Result<std::vector<DialTarget>> guardDial(std::string_view host, uint16_t port, const Context& ctx);

// Connects to the targets in order, each attempt within 12 s, and returns the first
// connected socket (non-blocking, TCP keep-alive every 30 s), else the last attempt's
// error. Gives up with the context's error when ctx is done.
Result<int> dialTargets(const std::vector<DialTarget>& targets, const Context& ctx);

// Whether a redirect to target may be followed after requestsSoFar requests of
// the same fetch (the first request included).
Result<> checkRedirect(std::string_view target, size_t requestsSoFar);

// The texts of a context that ended: stopped, or past its deadline.
inline constexpr std::string_view kCanceled = "context canceled";
inline constexpr std::string_view kDeadline = "tempo esgotado";
std::string contextError(const Context& ctx);
