/*
 * Sends HTTPS requests through libcurl and follows redirects itself, one transfer per address.
 * Client::send takes a handle from the pool, lets perform run the transfer, gives the handle back,
 * and then returns the head or goes on to the next address. A Hop carries the state of one
 * request: the curl callbacks write status, headers, redirect target and failure into it, and
 * perform reads them once the transfer has ended. Body bytes go to the caller's sink as they
 * arrive. Idle handles are shared between calls under the pool's mutex, and a reaper thread closes
 * those left unused.
 */
#include "sources/fetch_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "library/text.h"
#include "library/version.h"
#include "sources/guard.h"

#ifdef DIZUDOR_TEST_HOOKS
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fstream>
#include <sstream>
#endif

namespace {

using Clock = std::chrono::steady_clock;

const std::string kUserAgent = "ZivarezEvizurar-Oruzuzo/" + std::string(kVersion);
// Counted from the moment the dial returned, not from the start of the request.
constexpr auto kTLSHandshake = std::chrono::seconds(12);
// Counted from the moment curl was ready to send the request, so sending a POST body uses up part
// of it.
constexpr auto kHeaderWait = std::chrono::seconds(25);
constexpr auto kIdleLifetime = std::chrono::seconds(60);
// A limit over all origins together: the 33rd idle handle pushes out the oldest.
constexpr size_t kIdleKept = 32;

// "Get", "Post": how a failure names the request it ended.
std::string methodWord(std::string_view method) {
  std::string out(method);
  // Only index 0 is raised, the rest is lowered: "HEAD" gives "Head".
  for (size_t i = 0; i < out.size(); i++)
    out[i] = i ? toLowerASCII(out[i]) : toUpperASCII(out[i]);
  return out;
}

std::string transportError(std::string_view method, std::string_view address, std::string_view cause) {
  return methodWord(method) + " \"" + std::string(address) + "\": " + std::string(cause);
}

// Why a transfer failed, in the listener's words; a rare cause keeps curl's.
std::string transferCause(CURL* easy, CURLcode rc, const char* detail) {
  // The system error is looked at before curl's code because a reset can surface under several
  // codes, for example as a failed TLS handshake when the peer hangs up early.
  long os = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os);
  if (os == ECONNRESET || os == EPIPE || os == ECONNABORTED) return "ligação interrompida";
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "tempo esgotado";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "certificado inválido";
    case CURLE_SSL_CONNECT_ERROR:
      return "falha ao estabelecer a ligação segura";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "ligação interrompida";
    case CURLE_GOT_NOTHING:
      return "o servidor fechou a ligação sem responder";
    case CURLE_PARTIAL_FILE:
      return "resposta incompleta";
    case CURLE_WEIRD_SERVER_REPLY:
      return "resposta HTTP inválida";
    case CURLE_BAD_CONTENT_ENCODING:
      return "compressão da resposta inválida";
    case CURLE_OUT_OF_MEMORY:
      return "memória insuficiente";
    default:
      // The detail buffer is empty when curl wrote nothing into it; then the general text for the
      // code is used.
      return *detail ? detail : curl_easy_strerror(rc);
  }
}

// The characters HTTP allows in a field name. The cast matters: isalnum is undefined for a
// negative char.
bool headerNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Owns a parsed URL. Copying is deleted because two owners would free the same handle twice.
struct Url {
  CURLU* handle = curl_url();
  Url() = default;
  Url(const Url&) = delete;
  ~Url() { curl_url_cleanup(handle); }
  std::string part(CURLUPart which, unsigned flags = 0) const {
    char* p = nullptr;
    // A part that is absent and one that cannot be read both come back as an empty string, so
    // callers test for empty.
    if (curl_url_get(handle, which, &p, flags) != CURLUE_OK) return {};
    std::string s(p);
    curl_free(p);
    return s;
  }
};

// The address a Location header points to, resolved against the current one.
std::optional<std::string> redirectTarget(std::string_view current, std::string_view location) {
  // Setting a URL on a handle that already holds one resolves it as a relative reference: with the
  // current path /a/x, a location "y" leads to /a/y, while a full address replaces everything.
  Url u;
  if (curl_url_set(u.handle, CURLUPART_URL, std::string(current).c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.handle, CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto s = u.part(CURLUPART_URL);
  if (s.empty()) return std::nullopt;
  return s;
}

bool redirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request of a fetch: the state its curl callbacks share.
struct Hop {
  // The pointers in a Hop are borrowed from the caller and must outlive the transfer; body is null
  // once a POST has turned into a GET.
  const Context* ctx = nullptr;
  const ResponseSink* sink = nullptr;
  std::string method = "GET";
  const std::string* body = nullptr;
  std::string address;
  std::vector<DialTarget> targets;
  bool gzipAsked = false;
  CURL* easy = nullptr;

  Clock::time_point start;
  // Stays empty when a kept-alive connection is reused, and then no handshake limit applies.
  std::optional<Clock::time_point> dialed;
  // Kept aside because curl itself reports no more than that it could not connect.
  std::optional<Error> dialError;

  int status = 0;
  ResponseHead head;
  bool headDone = false;
  std::optional<std::string> location;  // set when the answer is a redirect to follow
  std::optional<Error> stopped;         // why a callback stopped the transfer

  void stop(std::string cause) { stopped = Error{transportError(method, address, cause)}; }
  std::string fault(std::string_view cause) const { return transportError(method, address, cause); }
};

// curl calls this for one header line at a time, the blank line that closes the block included.
// Any return value other than size * n aborts the transfer; location or stopped then tells perform
// why.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 on give 200. A
    // line without a space gives 0.
    hop->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    // A new status line starts a new answer, so fields of an interim one do not leak into the
    // final head.
    hop->head.headers.clear();
    return size * n;
  }
  if (!line.empty()) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A repeated field keeps its values in order of arrival, under one spelling of the name
    // whatever case the server used.
    hop->head.headers[canonicalHeader(line.substr(0, colon))].emplace_back(value);
    return size * n;
  }
  if (hop->status >= 100 && hop->status < 200) return size * n;  // an interim answer; the real one follows

  // From here on overdue applies only the context's limits.
  hop->headDone = true;
  hop->head.status = hop->status;
  hop->head.address = hop->address;
  auto& h = hop->head.headers;
  if (redirectStatus(hop->status) && h.contains("Location")) {
    // The redirect's own body is never wanted; the transfer ends here.
    hop->location = h["Location"].front();
    // The abort reaches perform as a curl write error, which it ignores because location is set.
    return 0;
  }
  if (hop->gzipAsked && h.contains("Content-Encoding")) {
    // curl unpacks the body before onBody sees it, so the encoding and the compressed length would
    // no longer match what the sink receives.
    h.erase("Content-Encoding");
    h.erase("Content-Length");
  }
  // An absent sink function counts as success. An error from the sink is passed on as it is,
  // without the method and address in front.
  if (auto r = hop->sink->head ? hop->sink->head(hop->head) : Result<>{}; !r) {
    hop->stopped = r.error();
    return 0;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  // A steady stream of data meets a stop or deadline here, at the next piece.
  if (hop->ctx->done()) {
    hop->stop(contextError(*hop->ctx));
    return 0;
  }
  if (auto r = hop->sink->body ? hop->sink->body(std::string_view(data, size * n)) : Result<>{}; !r) {
    hop->stopped = r.error();
    return 0;
  }
  return size * n;
}

// The first limit of this request that has passed, if any, and when to look
// again: the context, the TLS handshake after a fresh dial, the wait for headers.
std::optional<std::string> overdue(Hop& hop, Clock::time_point& next) {
  auto now = Clock::now();
  // Look again after a second at the latest, even when no limit is near.
  next = now + std::chrono::seconds(1);
  if (hop.ctx->done()) return contextError(*hop.ctx);
  if (hop.ctx->deadline) next = std::min(next, *hop.ctx->deadline);
  // Once the head is complete, a slow body is bounded by the context alone.
  if (hop.headDone) return std::nullopt;
  curl_off_t tls = 0, sent = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_APPCONNECT_TIME_T, &tls);
  curl_easy_getinfo(hop.easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
  // A zero time means the handshake has not finished. After a dial that returned at second 3, the
  // limit falls at second 15.
  if (hop.dialed && tls == 0) {
    auto limit = *hop.dialed + kTLSHandshake;
    if (now >= limit) return "tempo esgotado ao estabelecer a ligação segura";
    next = std::min(next, limit);
  }
  // curl gives this time in microseconds since the transfer began, hence the sum with hop.start:
  // ready to send after 2 s means the headers must be in by second 27.
  if (sent > 0) {
    auto limit = hop.start + std::chrono::microseconds(sent) + kHeaderWait;
    if (now >= limit) return "tempo esgotado à espera da resposta do servidor";
    next = std::min(next, limit);
  }
  return std::nullopt;
}

// Ignores the address curl offers and dials the guarded targets instead. The dial runs inside
// curl_multi_perform, so overdue is not consulted meanwhile; the context passed along is what can
// limit it. The socket returned belongs to curl.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr*) {
  auto* hop = static_cast<Hop*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto fd = dialTargets(hop->targets, *hop->ctx);
  if (!fd) {
    hop->dialError = fd.error();
    return CURL_SOCKET_BAD;
  }
  hop->dialed = Clock::now();
  return *fd;
}

// The socket from onOpenSocket is connected already; without this answer curl would call connect
// on it again.
int onSocketOptions(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

#ifdef DIZUDOR_TEST_HOOKS
// DIZUDOR_TEST_CA: certificates trusted beside the system's.
std::string seamCertificates() {
  const char* path = std::getenv("DIZUDOR_TEST_CA");
  // An unset or empty variable gives an empty string, and perform then installs no certificate
  // callback.
  if (!path || !*path) return {};
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// curl calls this while setting up a TLS context, before the handshake. The string behind user
// must therefore live as long as the transfer; it is the pool's own.
CURLcode addSeamCertificates(CURL*, void* sslctx, void* user) {
  auto* pem = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so the one from reading is released here.
    X509_free(cert);
  }
  BIO_free(bio);
  // The read that ends the loop leaves an entry in OpenSSL's error queue, which could later be
  // taken for a failure of the handshake.
  ERR_clear_error();
  return CURLE_OK;
}
#endif

// curl's global setup runs once per process, whichever Client comes first.
std::once_flag curlReady;

// One transfer at a time: the easy handle, and the multi handle that runs it and
// keeps its connection between transfers.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Either member may be null, as take closes a pair of which only one half could be created. The
// easy handle must not be inside a transfer; perform takes it out of the multi handle before
// returning.
void closeHandle(Handle h) {
  if (h.easy) curl_easy_cleanup(h.easy);
  if (h.multi) curl_multi_cleanup(h.multi);
}

}  // namespace

std::string canonicalHeader(std::string_view name) {
  // An empty name or one with a forbidden character is returned unchanged, so perform can still
  // recognise and refuse the latter. Otherwise "content-TYPE" becomes "Content-Type".
  if (name.empty() || !std::all_of(name.begin(), name.end(), headerNameChar)) return std::string(name);
  std::string out(name);
  bool up = true;
  for (auto& c : out) {
    c = up ? toUpperASCII(c) : toLowerASCII(c);
    up = c == '-';
  }
  return out;
}

// Idle transfer handles, each holding at most one kept-alive connection, newest
// last. A request takes the newest one last used for its host and port, so that
// its connection is reused; one idle for 60 s is closed by the reaper thread.
struct Client::Pool {
  // Entries are appended with the current time under the lock, so the deque is ordered by since
  // and the front is the oldest. Both give and reap rely on that.
  struct Idle {
    Handle handle;
    std::string origin;
    Clock::time_point since;
  };
  // Guards idle. The certificates are set before the first request and afterwards only read,
  // without the lock.
  std::mutex mu;
  std::condition_variable_any changed;
  std::deque<Idle> idle;
  std::string certificates;
  std::jthread reaper;

  // A handle taken out belongs to the caller until give, so two requests to one origin at the same
  // time use two handles.
  std::optional<Handle> take(const std::string& origin) {
    {
      std::lock_guard lock(mu);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->origin != origin) continue;
        Handle h = it->handle;
        // A reverse iterator's base lies one past its element, so the step forward before base()
        // yields the element itself: for rbegin, the last entry.
        idle.erase(std::next(it).base());
        return h;
      }
    }
    // No match: a fresh pair is made, outside the lock. Null means curl could not allocate it.
    Handle h{curl_multi_init(), curl_easy_init()};
    if (!h.multi || !h.easy) {
      closeHandle(h);
      return std::nullopt;
    }
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 1L);
    return h;
  }

  // Takes the handle back after success and failure alike.
  void give(Handle h, std::string origin) {
    std::vector<Handle> closing;
    {
      std::lock_guard lock(mu);
      idle.push_back({h, std::move(origin), Clock::now()});
      while (idle.size() > kIdleKept) {
        closing.push_back(idle.front().handle);
        idle.pop_front();
      }
    }
    changed.notify_all();
    // Closed after the lock is released, since shutting a connection down may take time and other
    // requests would wait for it.
    for (auto& c : closing) closeHandle(c);
  }

  void reap(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      if (idle.empty()) {
        changed.wait(lock, stop, [&] { return !idle.empty(); });
        continue;
      }
      auto expiry = idle.front().since + kIdleLifetime;
      if (Clock::now() < expiry) {
        // The constant false lets only the expiry or a stop end this wait. Newer entries join at
        // the back and expire later, so they need no earlier look; if the front was taken
        // meanwhile, the loop simply starts over.
        changed.wait_until(lock, stop, expiry, [] { return false; });
        continue;
      }
      std::vector<Handle> closing;
      while (!idle.empty() && idle.front().since + kIdleLifetime <= Clock::now()) {
        closing.push_back(idle.front().handle);
        idle.pop_front();
      }
      // Closing happens unlocked, as in give; the loop reads idle afresh after locking again.
      lock.unlock();
      for (auto& c : closing) closeHandle(c);
      lock.lock();
    }
  }

  // The reaper is joined first, because idle is then walked without the lock. Handles still taken
  // out are not in idle, so no request may be running when the pool goes.
  ~Pool() {
    reaper.request_stop();
    if (reaper.joinable()) reaper.join();
    for (auto& i : idle) closeHandle(i.handle);
  }
};

Client::Client() : pool(std::make_unique<Pool>()) {
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
#ifdef DIZUDOR_TEST_HOOKS
  pool->certificates = seamCertificates();
#endif
  // The plain pointer stays valid: the pool has its own place on the heap, and its destructor
  // joins this thread.
  pool->reaper = std::jthread([p = pool.get()](std::stop_token stop) { p->reap(stop); });
}

// Defined here, where Pool is a complete type, as unique_ptr needs for deleting it.
Client::~Client() = default;

namespace {

// curl keeps the pointer to such a list and makes no copy, so it must outlive the transfer that
// uses it.
struct Slist {
  curl_slist* list = nullptr;
  Slist() = default;
  Slist(const Slist&) = delete;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

enum class HopEnd { done, redirect };

// The key under which a handle's kept-alive connection is found again.
std::string originOf(const std::string& address) {
  // Host in lower case plus port, with the scheme's default filled in: an https address without a
  // port and the same one with ":443" share a key.
  Url u;
  if (curl_url_set(u.handle, CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return {};
  return toLowerASCII(u.part(CURLUPART_HOST)) + ":" + u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// One request through the handle; the answer goes to hop.
Result<HopEnd> perform(Handle handle, Hop& hop, const Headers& headers, const std::string& certificates) {
  // Checks the address, asks the guard, sets up the handle, drives the transfer and sorts out how
  // it ended. The guard is asked for every request, even one that will reuse an open connection.
  CURL* easy = handle.easy;
  Url url;
  if (auto rc = curl_url_set(url.handle, CURLUPART_URL, hop.address.c_str(), 0); rc != CURLUE_OK)
    return err(hop.fault(curl_url_strerror(rc)));
  std::string host = url.part(CURLUPART_HOST);
  std::string port = url.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // The bare address is wanted for the guard and for inet_pton: "[::1]" becomes "::1", and a zone
  // such as "%eth0" is dropped.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  int portNumber = std::atoi(port.c_str());
  if (host.empty() || portNumber <= 0 || portNumber > 65535)
    return err(hop.fault("invalid host or port"));

  if (hop.ctx->done()) return err(hop.fault(contextError(*hop.ctx)));
  auto targets = guardDial(host, static_cast<uint16_t>(portNumber), *hop.ctx);
  if (!targets) return err(hop.fault(targets.error().message));
  hop.targets = std::move(*targets);

  // Clears the options of the previous request but leaves live connections open, which is what
  // makes pooling worthwhile.
  curl_easy_reset(easy);
  hop.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_CURLU, url.handle);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals, which do not mix with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // An empty string also switches off proxies named in the environment. curl would otherwise speak
  // to a proxy over a socket that leads to the target host.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent.c_str());
  if (hop.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The explicit size lets the body contain zero bytes. curl does not copy the data, so the body
    // must stay in place until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body ? hop.body->size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body ? hop.body->data() : "");
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (hop.method != "GET") {
    // Replaces only the method word; the exchange otherwise runs like a GET, without a body.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
  // Keeps curl from reusing a connection past the idle time even if the reaper has not got to it
  // yet.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLifetime.count()));
  // Fewer, larger pieces for audio: each piece is one write into the file.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 262144L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef DIZUDOR_TEST_HOOKS
  if (!certificates.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, addSeamCertificates);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &certificates);
  }
#else
  (void)certificates;
#endif

  // Connections are made only by the guard: curl is told the first checked
  // address so that it never asks a resolver itself, and the socket it would
  // open comes from dialTargets.
  Slist resolveList;
  // Only scratch space large enough for either address family; what matters is whether the parse
  // succeeds. A literal address needs no resolver entry.
  sockaddr_storage probe{};
  bool isLiteral = inet_pton(AF_INET, host.c_str(), &probe) == 1 || inet_pton(AF_INET6, host.c_str(), &probe) == 1;
  if (!isLiteral) {
    // With port 443 and a target text of the form ip:443, the entry reads host:443:ip. The cut is
    // at the last colon because an IPv6 address has colons of its own. The guard has to return at
    // least one target on success, as front() is read.
    auto& first = hop.targets.front().text;
    resolveList.add(host + ":" + port + ":" + first.substr(0, first.rfind(':')));
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolveList.list);
  }
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocketOptions);

  Slist headerList;
  bool ranged = false, encoded = false;
  for (auto& [name, values] : headers) {
    auto canonical = canonicalHeader(name);
    // The program's own User-Agent stays first, as does the Host of the address.
    if (canonical == "User-Agent" || canonical == "Host") continue;
    ranged = ranged || canonical == "Range";
    encoded = encoded || canonical == "Accept-Encoding";
    for (auto& v : values) {
      // A line break in a value would start a header line of its own. Names are tested here
      // because canonicalHeader lets bad ones through unchanged.
      if (v.find_first_of("\r\n") != std::string::npos || !std::all_of(canonical.begin(), canonical.end(), headerNameChar))
        return err(hop.fault("invalid header field for \"" + canonical + "\""));
      // "Name;" is curl's way to send a field with an empty value; "Name:" would remove the field
      // instead.
      headerList.add(v.empty() ? canonical + ";" : canonical + ": " + v);
    }
  }
  // The body goes at once; waiting for "100 Continue" would only add a round trip.
  if (hop.method == "POST") headerList.add("Expect:");
  if (headerList.list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.list);
  // Transparent gzip, except where the caller asks for byte ranges or encodings
  // itself: ranges of a compressed body would not be the bytes asked for.
  hop.gzipAsked = !ranged && !encoded;
  if (hop.gzipAsked) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);

  // The transfer is driven here rather than by curl_easy_perform so that the
  // limits are looked at on time and a stop wakes the wait at once.
  hop.start = Clock::now();
  CURLcode rc = CURLE_OK;
  if (curl_multi_add_handle(handle.multi, easy) != CURLM_OK) return err(hop.fault("cannot start"));
  {
    // curl_multi_wakeup may be called from another thread. The callback lives in this inner scope,
    // and its destructor waits for a running call, so no late wake-up reaches a handle already
    // back in the pool.
    std::stop_callback wake(hop.ctx->stop, [m = handle.multi] { curl_multi_wakeup(m); });
    for (int running = 1;;) {
      if (curl_multi_perform(handle.multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (!running) {
        // The result of a finished transfer is found only in the multi handle's message queue.
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(handle.multi, &left))
          if (m->msg == CURLMSG_DONE && m->easy_handle == easy) rc = m->data.result;
        break;
      }
      Clock::time_point next;
      if (auto cause = overdue(hop, next)) {
        // rc is still CURLE_OK on this way out; hop.stopped is what makes the request fail.
        hop.stop(*cause);
        break;
      }
      // Rounded up: with 0.4 ms left, rounding down would poll with 0 ms and spin until the limit.
      // A limit already past gives 0.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      curl_multi_poll(handle.multi, nullptr, 0, static_cast<int>(std::max<long long>(wait, 0)), nullptr);
    }
  }
  // curl closes the connection of a transfer removed midway and keeps that of a completed one for
  // the next request.
  curl_multi_remove_handle(handle.multi, easy);
  // These options refer to memory that is gone when this function returns, while the handle lives
  // on in the pool.
  curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  // The order matters: redirects and callback failures also show up as a curl write error, which
  // says nothing of the real cause, so they are settled before rc is looked at.
  if (hop.location) return HopEnd::redirect;
  if (hop.stopped) return std::unexpected(*hop.stopped);
  if (rc != CURLE_OK) {
    // An ended context goes before curl's code, since a failed dial or read may be just its
    // consequence.
    if (hop.ctx->done()) return err(hop.fault(contextError(*hop.ctx)));
    if (rc == CURLE_COULDNT_CONNECT && hop.dialError) return err(hop.fault(hop.dialError->message));
    return err(hop.fault(transferCause(easy, rc, errbuf)));
  }
  if (!hop.headDone) return err(hop.fault("resposta HTTP inválida"));
  return HopEnd::done;
}

}  // namespace

Result<ResponseHead> Client::get(const Context& ctx, std::string_view address, const Headers& headers,
                                 const ResponseSink& sink) {
  ClientRequest req;
  req.address = std::string(address);
  req.headers = headers;
  return send(ctx, req, sink);
}

// Runs one Hop per address until an answer is not a redirect. The sink sees only that last answer,
// because onHeader ends a redirect before calling it. The loop has no limit of its own:
// checkRedirect gets the number of requests made so far, 1 at the first redirect, and its refusal
// ends the chain.
Result<ResponseHead> Client::send(const Context& ctx, const ClientRequest& req, const ResponseSink& sink) {
  std::string current = req.address;
  std::string method = req.method;
  const std::string* body = &req.body;
  for (size_t requests = 1;; ++requests) {
    Hop hop;
    hop.ctx = &ctx;
    hop.sink = &sink;
    hop.method = method;
    hop.body = body;
    hop.address = current;
    std::string origin = originOf(current);
    auto handle = pool->take(origin);
    if (!handle) return err(hop.fault("out of memory"));
    auto end = perform(*handle, hop, req.headers, pool->certificates);
    // Given back before the result is looked at, so that no return below can leak the handle.
    pool->give(*handle, origin);
    if (!end) return std::unexpected(end.error());
    if (*end == HopEnd::done) return std::move(hop.head);
    // Without permission to follow, a redirect is an error, not an answer; a redirect status
    // without a Location still counts as an answer.
    if (!req.followRedirects) return err(hop.fault(kRedirectRefused));
    auto target = redirectTarget(current, *hop.location);
    if (!target) return err(hop.fault(kUnsafeRedirect));
    // The failure names the refused target, whereas hop.fault would name the address that pointed
    // there.
    if (auto allowed = checkRedirect(*target, requests); !allowed)
      return err(transportError(method, *target, allowed.error().message));
    // As browsers do: after 301, 302 and 303 a POST becomes a GET without its body.
    if (method == "POST" && hop.status != 307 && hop.status != 308) {
      method = "GET";
      body = nullptr;
    }
    current = std::move(*target);
  }
}

// Collects the body in memory, at most limit bytes. A longer one is not a failure: the reply comes
// back with the first limit bytes and cut set.
Result<Reply> Client::exchange(const Context& ctx, const ClientRequest& req, size_t limit) {
  Reply reply;
  ResponseSink sink;
  sink.head = [&](const ResponseHead& h) -> Result<> {
    reply.status = h.status;
    reply.headers = h.headers;
    return {};
  };
  sink.body = [&](std::string_view chunk) -> Result<> {
    // Cannot wrap, as the body grows by at most room. With limit 10 and 8 bytes held, a chunk of 5
    // adds 2 and sets cut; a body of exactly 10 is not cut.
    size_t room = limit - reply.body.size();
    reply.body.append(chunk.substr(0, room));
    if (chunk.size() > room) {
      reply.cut = true;
      // The error only serves to stop the transfer; cut distinguishes it from a real failure
      // below.
      return err("cut");
    }
    return {};
  };
  auto head = send(ctx, req, sink);
  if (!head && !reply.cut) return std::unexpected(head.error());
  return reply;
}
