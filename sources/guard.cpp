/*
 * Turns a host name into addresses that may be dialled, and those into one connected socket.
 * guardDial resolves the name and refuses it unless every address passes publicIP; dialTargets
 * takes the resulting list, checks each address again and tries them one after another. Lookups
 * and connects wait in short slices, so a stopped or expired context is noticed while they are
 * still pending. In builds with the test hooks, a table from the environment answers names and
 * reroutes connections, while the checks still see the listed address.
 */
#include "sources/guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "library/store.h"
#include "sources/address.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(12);
constexpr int kKeepAliveSeconds = 30;
// How often a blocking step looks at the context.
constexpr auto kSlice = std::chrono::milliseconds(50);

// The raw address without its port: 4 bytes for IPv4, otherwise 16 read as IPv6, so callers must
// pass only those two families. The span points into a and must not outlive it.
std::span<const unsigned char> ipBytes(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    return {reinterpret_cast<const unsigned char*>(&in->sin_addr), 4};
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
  return {reinterpret_cast<const unsigned char*>(&in6->sin6_addr), 16};
}

std::string addressText(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, buf, sizeof buf);
  return std::string("[") + buf + "]";
}

void setPort(sockaddr_storage& a, uint16_t port) {
  if (a.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(port);
  else
    reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(port);
}

socklen_t lengthOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Fills out when text is a plain IP address, with port 0, and leaves its family at 0 otherwise.
// inet_pton takes only the full dotted form, so "127.1" is not a literal here and goes on to the
// resolver, whose answer guardDial checks like any other.
bool literal(const std::string& text, sockaddr_storage& out) {
  out = {};
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

bool sameIP(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  auto x = ipBytes(a), y = ipBytes(b);
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

// The system resolver cannot be interrupted, so it runs on a thread of its own
// that a cancelled caller leaves behind.
Result<std::vector<sockaddr_storage>> systemLookup(const std::string& host, const Context& ctx) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    int status = 0;
    std::vector<sockaddr_storage> addresses;
  };
  // Shared ownership keeps the mutex and the result alive for whichever side finishes last, since
  // the caller may return while getaddrinfo is still running; host is copied into the thread for
  // the same reason.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type, otherwise the resolver could list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int status = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    std::vector<sockaddr_storage> found;
    for (addrinfo* p = list; status == 0 && p; p = p->ai_next) {
      // Other families are dropped here, which lets ipBytes, setPort and lengthOf treat anything
      // but AF_INET as IPv6.
      if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
      sockaddr_storage a{};
      std::memcpy(&a, p->ai_addr, p->ai_addrlen);
      if (std::none_of(found.begin(), found.end(), [&](const auto& f) { return sameIP(f, a); }))
        found.push_back(a);
    }
    if (list) freeaddrinfo(list);
    // Taken only after the slow call, so the waiting caller can keep looking at its context in the
    // meantime.
    std::lock_guard lock(lookup->mu);
    lookup->status = status;
    lookup->addresses = std::move(found);
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  while (!lookup->finished) {
    if (ctx.done()) return err(contextError(ctx));
    lookup->done.wait_for(lock, kSlice);
  }
  if (lookup->status != 0) {
    // No such name, or no answer about it: for the listener, the name was not found.
    int s = lookup->status;
    bool unknown = s == EAI_NONAME || s == EAI_AGAIN || s == EAI_FAIL;
#ifdef EAI_NODATA
    unknown = unknown || s == EAI_NODATA;
#endif
    if (unknown) return err("nome do servidor não encontrado");
    return err("lookup " + host + ": " + gai_strerror(s));
  }
  return std::move(lookup->addresses);
}

#ifdef DIZUDOR_TEST_HOOKS
// DIZUDOR_TEST_HOSTS, "name=addr[,addr...]@port;...": names answered from the
// table, and connections to the listed addresses sent to 127.0.0.1:port. It is
// read at every lookup, so a test can change what a name resolves to.
struct SeamHost {
  std::string name;
  std::vector<sockaddr_storage> addresses;
  uint16_t port = 0;
};

std::vector<SeamHost> seamHosts() {
  std::vector<SeamHost> hosts;
  const char* env = std::getenv("DIZUDOR_TEST_HOSTS");
  if (!env) return hosts;
  std::string_view rest = env;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    auto eq = item.find('='), at = item.rfind('@');
    if (eq == std::string_view::npos || at == std::string_view::npos || at < eq) continue;
    SeamHost h;
    h.name = std::string(item.substr(0, eq));
    h.port = static_cast<uint16_t>(std::atoi(std::string(item.substr(at + 1)).c_str()));
    std::string_view addrs = item.substr(eq + 1, at - eq - 1);
    while (!addrs.empty()) {
      auto comma = addrs.find(',');
      sockaddr_storage a;
      if (literal(std::string(addrs.substr(0, comma)), a)) h.addresses.push_back(a);
      addrs = comma == std::string_view::npos ? std::string_view() : addrs.substr(comma + 1);
    }
    hosts.push_back(std::move(h));
  }
  return hosts;
}
#endif

// An IP literal is used as it is. With the test hooks built in, a name is looked for in their
// table first, in any letter case, and the first match wins.
Result<std::vector<sockaddr_storage>> resolve(const std::string& host, const Context& ctx) {
  sockaddr_storage a;
  if (literal(host, a)) return std::vector<sockaddr_storage>{a};
#ifdef DIZUDOR_TEST_HOOKS
  for (auto& h : seamHosts())
    if (strcasecmp(h.name.c_str(), host.c_str()) == 0) return h.addresses;
#endif
  return systemLookup(host, ctx);
}

// Where a connection to a checked address really goes.
void route(DialTarget& t) {
  t.connectTo = t.checked;
  t.connectLength = t.length;
#ifdef DIZUDOR_TEST_HOOKS
  // Matches on the address alone, without the port, and changes only where the connection goes:
  // checked keeps the listed address, so the publicIP test in dialTargets does not see the
  // loopback one.
  for (auto& h : seamHosts()) {
    for (auto& a : h.addresses) {
      if (!sameIP(a, t.checked)) continue;
      t.connectTo = {};
      auto* in = reinterpret_cast<sockaddr_in*>(&t.connectTo);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in->sin_port = htons(h.port);
      t.connectLength = sizeof(sockaddr_in);
      return;
    }
  }
#endif
}

void keepAlive(int fd) {
  int on = 1, period = kKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
#elif defined(TCP_KEEPALIVE)
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &period, sizeof period);
#endif
#ifdef TCP_KEEPINTVL
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
#endif
}

// One attempt: a connected socket, or the cause of failure.
Result<int> dialOne(const DialTarget& t, const Context& ctx) {
  auto fail = [&](std::string_view cause) { return err("dial tcp " + t.text + ": " + std::string(cause)); };
  auto connectFailure = [&](int e) {
    switch (e) {
      case ECONNREFUSED: return err("ligação recusada");
      case ETIMEDOUT: return err("tempo esgotado ao ligar ao servidor");
      case ENETUNREACH:
      case EHOSTUNREACH: return err("servidor inacessível");
      case ECONNRESET: return err("ligação interrompida");
      default: return fail(std::string("connect: ") + systemError(e));
    }
  };
  // From here the descriptor belongs to this function: each failure below closes it, and only
  // success hands it to the caller.
  int fd = socket(t.connectTo.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + systemError(errno));
  // Non-blocking, so that connect returns at once and the loop below can watch both the context
  // and the time limit.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  keepAlive(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&t.connectTo), t.connectLength) == 0) return fd;
  if (errno != EINPROGRESS) {
    // Saved first because close may overwrite errno.
    int e = errno;
    close(fd);
    return connectFailure(e);
  }
  auto limit = Clock::now() + kConnectTimeout;
  for (;;) {
    if (ctx.done()) {
      close(fd);
      return err(contextError(ctx));
    }
    auto now = Clock::now();
    if (now >= limit) {
      close(fd);
      return err("tempo esgotado ao ligar ao servidor");
    }
    auto wait = std::min<Clock::duration>(kSlice, limit - now);
    pollfd p{fd, POLLOUT, 0};
    // Rounded up, since a remainder under 1 ms would become a zero timeout and make the loop spin.
    int n = poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    // Readiness only means the attempt has ended; SO_ERROR tells how, with 0 for a connected
    // socket.
    int e = 0;
    socklen_t len = sizeof e;
    if (n < 0) e = errno;
    else getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
    if (e == 0) return fd;
    close(fd);
    return connectFailure(e);
  }
}

}  // namespace

std::string contextError(const Context& ctx) {
  // A stop request takes precedence when the deadline has passed as well; the text is meaningful
  // only once ctx is done.
  return std::string(ctx.stop.stop_requested() ? kCanceled : kDeadline);
}

Result<std::vector<DialTarget>> guardDial(std::string_view host, uint16_t port, const Context& ctx) {
  auto addresses = resolve(std::string(host), ctx);
  if (!addresses) return std::unexpected(addresses.error());
  if (addresses->empty()) return err(std::string(kNoAddress));
  // All addresses are checked before any target is built, so one refused address among several
  // leaves the caller with none to try.
  for (auto& a : *addresses)
    if (!publicIP(ipBytes(a))) return err(std::string(kPrivateAddress));
  std::vector<DialTarget> targets;
  for (auto& a : *addresses) {
    DialTarget t;
    t.checked = a;
    setPort(t.checked, port);
    t.length = lengthOf(t.checked);
    t.text = addressText(a) + ":" + std::to_string(port);
    route(t);
    targets.push_back(std::move(t));
  }
  return targets;
}

Result<int> dialTargets(const std::vector<DialTarget>& targets, const Context& ctx) {
  if (targets.empty()) return err(std::string(kNoAddress));
  Error last;
  for (auto& t : targets) {
    // Checked again here so that nothing but a guarded address is ever dialled.
    if (!publicIP(ipBytes(t.checked))) return err(std::string(kPrivateAddress));
    auto fd = dialOne(t, ctx);
    if (fd) return fd;
    // With the context ended, the remaining targets are not tried.
    if (ctx.done()) return fd;
    last = fd.error();
  }
  return std::unexpected(last);
}

Result<> checkRedirect(std::string_view target, size_t requestsSoFar) {
  // The count includes the first request: the eighth redirect arrives with 8 and passes, the ninth
  // with 9 and is refused.
  if (requestsSoFar > 8 || !isHTTPS(target)) return err(std::string(kUnsafeRedirect));
  return {};
}
