/*
 * Serves HTTP/1.1 on a loopback socket: serve() accepts, and each admitted socket becomes a
 * Connection whose run() calls serveOne() on a thread of its own until the connection can't be
 * reused. Received bytes collect in inbuf, from which the head, the body and any following request
 * are parsed in turn. The handler sees a Request and a ResponseWriter, which holds back the head
 * until the first body bytes, a flush or finish() decide how the body is framed. The accept loop,
 * close() and the connection threads share the live set under mu, while busy and idleSince are
 * atomics.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>

#include "library/text.h"
#include "server/http.h"

namespace {

using Clock = std::chrono::steady_clock;
// Covers the whole head, not a single read, so a client sending a byte at a time can't stretch it.
constexpr auto kHeaderLimit = std::chrono::seconds(10);
constexpr auto kIdleLimit = std::chrono::seconds(120);
constexpr size_t kMaxHeaderBytes = 32768;

// Percent-decoding; form decoding also turns "+" into a blank.
std::optional<std::string> unescape(std::string_view s, bool form) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string: "%41" has size 3 and gives 4 * 16 + 1 = 65, "A",
      // while "%4" gives nullopt. One bad escape rejects the whole string.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (form && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string httpTime(std::time_t t) {
  // A local tm, because gmtime's shared buffer would be overwritten by other connection threads.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The result points into the caller's bytes, so they must outlive it. A string of blanks alone
// comes back empty.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Owns the accepted socket and carries its requests one after another. Its own thread does the
// reading and parsing; the watcher only polls the socket, and the server's other threads are
// limited to drop(), busy and idleSince. Deleting it closes the descriptors, so that has to wait
// until run() has returned.
class Connection : public Conduit {
 public:
  Connection(HttpServer* s, int fd) : server(s), fd(fd) {}
  ~Connection() override {
    ::close(fd);
    if (wake >= 0) ::close(wake);
  }
  void run();

  bool send(std::string_view bytes, bool more) override;
  bool sendFile(int fileFd, int64_t offset, int64_t count) override;
  Result<std::string> body(size_t limit, bool* overLimit) override;
  std::stop_token stop() override { return startWatch(); }

  enum class Read { data, timeout, closed };
  Read readSome(std::optional<Clock::time_point> deadline);
  bool sendAll(std::string_view data) { return send(data, false); }
  // Shuts the socket down without closing it: a blocked poll or send wakes up, while the
  // descriptor number stays taken until the destructor runs.
  void drop() { ::shutdown(fd, SHUT_RDWR); }

  HttpServer* server;
  int fd;
  // Bytes received but not yet consumed by the parser. They may already hold the start of the next
  // request, so they survive from one serveOne() to the next.
  std::string inbuf;
  // Made anew for each request, since a Beast parser handles a single message.
  std::optional<http::request_parser<http::string_body>> parser;
  bool expectContinue = false;
  // Set when reading the body failed. The end of the request is then unknown, so the connection
  // can't go on to another one.
  bool broken = false;

  // Cancellation of the running request: the client going away or the server closing.
  std::mutex watchMu;
  std::optional<std::stop_source> requestStop;
  std::optional<std::stop_callback<std::function<void()>>> onServerStop;
  std::thread watcher;
  std::atomic<bool> handlerDone{false};
  // Created with the first watcher and kept for later requests on the same connection.
  int wake = -1;  // an eventfd that ends the watcher's wait at once
  Clock::time_point accepted;
  // Between requests (or before the first), a connection may give way to a newcomer.
  std::atomic<bool> busy{false};
  // From the accept on: one whose thread has not started yet is the newest, not the oldest.
  std::atomic<int64_t> idleSince{Clock::now().time_since_epoch().count()};
  bool linger = false;

  std::stop_token startWatch();
  void endWatch();
  bool serveOne(bool first);
  void simpleReply(int status, std::string_view text);
};

// ---- Request

std::string Request::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

// Walks the raw query part by part and decodes after splitting, so an escaped "&" or "=" stays
// inside its name or value. "a&b=2" gives "" for a and "2" for b. A part with a malformed escape
// is skipped, so a later one of the same name can still answer.
std::string Request::query(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = unescape(part.substr(0, eq), true);
    if (!k || *k != name) continue;
    if (eq == std::string_view::npos) return "";
    auto v = unescape(part.substr(eq + 1), true);
    if (!v) continue;
    return *v;
  }
  return "";
}

// Looks through all Cookie fields in order, as a client may send several. Pairs without "=" are
// passed over, the name is matched case-sensitively, and one pair of enclosing quotes is taken off
// the value.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& field : headers) {
    if (field.name() != http::field::cookie) continue;
    std::string_view line = field.value();
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view v = trimBlanks(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

Result<std::string> Request::body(size_t limit, bool* overLimit) { return conn->body(limit, overLimit); }

std::stop_token Request::stop() { return conn->stop(); }

// Feeds the parser from inbuf, then from the socket, until the message is complete or the body
// exceeds the limit. The parser keeps the body, so a second call after a complete read returns the
// same bytes. Stopping early leaves the parser unfinished, which serveOne() takes as a reason to
// close.
Result<std::string> Connection::body(size_t limit, bool* overLimit) {
  Connection* conn = this;
  if (overLimit) *overLimit = false;
  auto& p = *conn->parser;
  // A declared length over the limit is turned down before anything is read, and before a client
  // waiting for "100 Continue" is told to send.
  if (!p.is_done() && p.content_length() && *p.content_length() > limit) {
    if (overLimit) *overLimit = true;
    return std::string();
  }
  if (conn->expectContinue) {
    // Cleared first, so that a second call doesn't send the interim reply again.
    conn->expectContinue = false;
    if (!conn->sendAll("HTTP/1.1 100 Continue\r\n\r\n")) return err("ligação interrompida");
  }
  p.eager(true);
  while (!p.is_done()) {
    // Chunked bodies declare no length, so their size is checked as they grow. One put takes at
    // most 65536 bytes, which bounds how far the body can overshoot before the cut below.
    if (p.get().body().size() > limit) break;
    if (conn->inbuf.empty()) {
      auto r = conn->readSome(std::nullopt);
      if (r != Connection::Read::data) {
        conn->broken = true;
        return err("ligação interrompida");
      }
    }
    boost::beast::error_code ec;
    size_t take = std::min<size_t>(conn->inbuf.size(), 65536);
    size_t n = p.put(boost::asio::buffer(conn->inbuf.data(), take), ec);
    conn->inbuf.erase(0, n);
    if (ec == http::error::need_more) {
      // The parser consumed nothing, for instance because a chunk header is incomplete. Trying the
      // same bytes again would spin, so more are appended first.
      if (n == 0 && take == conn->inbuf.size()) {
        auto r = conn->readSome(std::nullopt);
        if (r != Connection::Read::data) {
          conn->broken = true;
          return err("ligação interrompida");
        }
      }
      continue;
    }
    if (ec) {
      conn->broken = true;
      return err("pedido inválido");
    }
  }
  std::string b = p.get().body();
  if (b.size() > limit) {
    if (overLimit) *overLimit = true;
    b.resize(limit);
  }
  return b;
}

// ---- ResponseWriter

namespace {
// Informational, 204 and 304 replies end at their head; body bytes after it would be read as the
// start of the next reply.
bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }
}  // namespace

// Fixes the status and the announced length but sends nothing yet. Headers can still change until
// takeHead() runs. A Content-Length that can't be parsed is dropped, and the body is then framed
// as if none had been given.
void ResponseWriter::writeHeader(int s) {
  if (wroteHeader) return;
  wroteHeader = true;
  status = s;
  auto it = headers.find(http::field::content_length);
  if (it != headers.end()) {
    try {
      length = std::stoull(std::string(it->value()));
    } catch (...) {
      headers.erase(http::field::content_length);
    }
  }
}

namespace {
// The explicit length 3 keeps the NUL in the set; made from the bare literal, the view would end
// before it.
bool safeField(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::string headBlock(int status, const http::fields& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += http::obsolete_reason(static_cast<http::status>(status));
  out += "\r\n";
  for (const auto& f : headers) {
    // A line break inside a value would start a header of someone else's choosing.
    if (!safeField(f.name_string()) || !safeField(f.value())) continue;
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}
}  // namespace

std::string ResponseWriter::takeHead() {
  sent = true;
  if (headers.find(http::field::date) == headers.end()) headers.set(http::field::date, httpTime(std::time(nullptr)));
  // A reply ahead of an unread body ends the connection: say so, or the client sends its next request into the drain.
  if (auto* c = dynamic_cast<Connection*>(conn); c && c->parser && !c->parser->is_done()) headers.set(http::field::connection, "close");
  return headBlock(status, headers);
}

// Takes one of three paths: with a known length the bytes go straight out, in chunked mode each
// call becomes a chunk, otherwise they wait in pending. For HEAD and bodiless statuses the data is
// dropped and true returned, so handlers need no special case. After a failed send every later
// call returns false.
bool ResponseWriter::write(std::string_view data) {
  if (!wroteHeader) writeHeader(200);
  if (failed) return false;
  if (head || !bodyAllowed(status)) return true;
  if (length) {
    // Bytes beyond the announced length would be taken for the next reply. With length 5 and 3
    // written, "abcd" is cut to "ab".
    if (data.size() > *length - written) {
      data = data.substr(0, *length - written);
    }
    written += data.size();
    if (!sent) {
      // Head and body leave together: a reply in two small writes waits for
      // the peer's delayed acknowledgement. A large body is not copied: the
      // head is held back for it instead.
      std::string block = takeHead();
      // If either send fails, the right-hand side records the failure and yields false.
      if (data.size() > 65536) return (conn->send(block, true) && conn->send(data)) || !(failed = true);
      block.append(data);
      if (!conn->send(block)) return !(failed = true);
      return true;
    }
    if (!conn->send(data)) return !(failed = true);
    return true;
  }
  if (chunked) {
    // A chunk of size zero marks the end of the body, so an empty write must not produce one.
    if (data.empty()) return true;
    char size[32];
    // The size line is hexadecimal: 26 bytes are announced as "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string block = size;
    block.append(data);
    block.append("\r\n");
    if (!conn->send(block)) return !(failed = true);
    return true;
  }
  pending.append(data);
  // Past 65536 bytes the length is no longer awaited: flush() switches to chunks, and later writes
  // go out directly.
  if (pending.size() > 65536) return flush();
  return true;
}

bool ResponseWriter::sendFile(int fileFd, int64_t offset, int64_t count) {
  if (!wroteHeader) writeHeader(200);
  if (failed) return false;
  if (head || !bodyAllowed(status)) return true;
  if (!length) {
    // Without a length the bytes go through the ordinary path.
    std::string buf(65536, '\0');
    while (count > 0) {
      ssize_t n = ::pread(fileFd, buf.data(), static_cast<size_t>(std::min<int64_t>(count, buf.size())), offset);
      if (n <= 0) return false;
      if (!write(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
      offset += n;
      count -= n;
    }
    return true;
  }
  // Caps the range at what the announced length still allows, for the same reason as in write().
  count = std::min<int64_t>(count, static_cast<int64_t>(*length - written));
  if (!sent) {
    std::string p;
    p.swap(pending);
    std::string block = takeHead();
    block += p;
    if (!conn->send(block, count > 0)) return !(failed = true);
  }
  if (count <= 0) return true;
  if (!conn->sendFile(fileFd, offset, count)) return !(failed = true);
  written += static_cast<uint64_t>(count);
  return true;
}

// Without a length this commits the reply to chunked framing, because the head leaves before the
// size of the body is known. Once the head is out nothing is held back, so further calls have
// nothing to do.
bool ResponseWriter::flush() {
  if (!wroteHeader) writeHeader(200);
  if (failed) return false;
  if (sent) return true;
  if (length || head || !bodyAllowed(status)) {
    std::string p;
    p.swap(pending);
    if (!length && !head) headers.erase(http::field::content_length);
    if (p.empty() || !length) {
      if (!conn->send(takeHead())) return !(failed = true);
      return true;
    }
    return write(p);
  }
  chunked = true;
  headers.set(http::field::transfer_encoding, "chunked");
  std::string p;
  p.swap(pending);
  std::string block = takeHead();
  if (!p.empty()) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    block += size;
    block += p;
    block += "\r\n";
  }
  if (!conn->send(block)) return !(failed = true);
  return true;
}

// Sends whatever is still held back and decides on reuse. A handler that wrote "ok\n" without a
// length or flush gets Content-Length 3, with head and body in one send. A chunked reply gets its
// closing zero chunk.
bool ResponseWriter::finish(bool closeAfter) {
  if (!wroteHeader) writeHeader(200);
  if (boost::beast::iequals(headers[http::field::connection], "close")) closeAfter = true;
  if (closeAfter && !sent) headers.set(http::field::connection, "close");
  if (!sent) {
    if (!length && bodyAllowed(status) && !(head && headers.find(http::field::content_length) != headers.end()))
      headers.set(http::field::content_length, std::to_string(pending.size()));
    if (!length && bodyAllowed(status)) length = head ? 0 : pending.size();
    std::string block = takeHead();
    if (!head && bodyAllowed(status)) block += pending;
    written = head ? 0 : pending.size();
    if (!conn->send(block)) failed = true;
    return !failed && !closeAfter;
  }
  if (chunked) {
    if (!failed && !conn->send("0\r\n\r\n")) failed = true;
    return !failed && !closeAfter;
  }
  // A body shorter than its announced length leaves the client waiting: end the connection.
  bool complete = head || !length || written == *length || !bodyAllowed(status);
  // Checks the header again, since takeHead() may have announced "close" while the body was
  // unread, even if the handler read it afterwards. The client has been told, so the connection
  // must end.
  return !failed && complete && !closeAfter && headers[http::field::connection] != "close";
}

void plainError(ResponseWriter& w, int status, std::string_view message) {
  w.header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // A length set for the intended body would cut off or misframe the message.
  w.header().erase(http::field::content_length);
  w.writeHeader(status);
  w.write(message);
  w.write("\n");
}

// ---- Connection

Connection::Read Connection::readSome(std::optional<Clock::time_point> deadline) {
  // Waits with poll so that a deadline can apply, then appends at most one buffer to inbuf.
  // Without a deadline it waits until data arrives or the connection ends, which drop() brings
  // about from another thread.
  char buf[16384];
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Read::timeout;
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Read::closed;
    }
    if (r == 0) return Read::timeout;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Read::closed;
    }
    if (n == 0) return Read::closed;
    inbuf.append(buf, static_cast<size_t>(n));
    return Read::data;
  }
}

bool Connection::sendFile(int fileFd, int64_t offset, int64_t count) {
  off_t off = offset;
  while (count > 0) {
    ssize_t n = ::sendfile(fd, fileFd, &off, static_cast<size_t>(std::min<int64_t>(count, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before count bytes. The announced length can't be met then, so it
    // counts as a failure too.
    if (n <= 0) return false;
    count -= n;
  }
  return true;
}

bool Connection::send(std::string_view data, bool more) {
  while (!data.empty()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
    // peer into an error instead of a SIGPIPE that would end the process; MSG_MORE holds a partial
    // packet for the bytes that follow.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Set up on the first stop() of a request, so handlers that never ask cost no extra thread. Later
// calls share the same source.
std::stop_token Connection::startWatch() {
  std::lock_guard lock(watchMu);
  if (!requestStop) {
    requestStop.emplace();
    auto token = requestStop->get_token();
    std::stop_source src = *requestStop;
    // If the server has already closed, the callback runs right here and the token comes back
    // already stopped.
    onServerStop.emplace(server->stopAll.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
    handlerDone = false;
    if (wake < 0) wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Only a hang-up counts: pipelined bytes stay unread for the next request.
    try {
      watcher = std::thread([this, src]() mutable {
        while (!handlerDone.load()) {
          pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
          // Without an eventfd nothing can wake the wait, so handlerDone is polled every 100 ms
          // instead.
          int r = ::poll(p, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 100);
          if (r > 0 && (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            src.request_stop();
            return;
          }
        }
      });
    } catch (const std::system_error&) {
      // Without a thread to spare, only the server's closing stops the handler.
    }
  }
  return requestStop->get_token();
}

void Connection::endWatch() {
  std::unique_lock lock(watchMu);
  handlerDone = true;
  if (watcher.joinable()) {
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
    // Released for the join: a stop callback running on the watcher may call stop(), which needs
    // this mutex.
    lock.unlock();
    watcher.join();
    lock.lock();
    // Empties the eventfd; left readable, it would make the next request's watcher spin.
    if (wake >= 0) (void)!::read(wake, &one, sizeof one);
  }
  onServerStop.reset();
  requestStop.reset();
}

// For requests that never reach the handler. It sends no Content-Length: the close that follows
// marks the end of the text.
void Connection::simpleReply(int status, std::string_view text) {
  http::fields h = server->defaults;
  h.set(http::field::content_type, "text/plain; charset=utf-8");
  h.set(http::field::connection, "close");
  sendAll(headBlock(status, h) + std::string(text));
}

// Handles one request from head to finished reply; false ends the connection. Malformed requests
// get their reply here without reaching the handler.
bool Connection::serveOne(bool first) {
  // Pipelined bytes are already here, so the idle wait applies only to an empty buffer.
  if (!first && inbuf.empty()) {
    if (readSome(Clock::now() + kIdleLimit) != Read::data) return false;
  }
  // The first request is timed from the start of the connection's thread, later ones from the
  // arrival of their first bytes, so idle time isn't charged to the head.
  auto deadline = (first ? accepted : Clock::now()) + kHeaderLimit;
  parser.emplace();
  parser->header_limit(kMaxHeaderBytes);
  // Beast's own cap would fail the request before body() could apply the caller's limit.
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  // Stops the parser after the head, leaving body bytes in inbuf until the handler asks for them.
  parser->eager(false);
  for (;;) {
    if (!inbuf.empty()) {
      boost::beast::error_code ec;
      size_t n = parser->put(boost::asio::buffer(inbuf), ec);
      inbuf.erase(0, n);
      if (!ec || parser->is_header_done()) break;
      if (ec == http::error::header_limit) {
        simpleReply(431, "431 Request Header Fields Too Large");
        return false;
      }
      if (ec != http::error::need_more) {
        simpleReply(400, "400 Bad Request");
        return false;
      }
      if (inbuf.size() > kMaxHeaderBytes + 4096) {
        simpleReply(431, "431 Request Header Fields Too Large");
        return false;
      }
    }
    if (parser->is_header_done()) break;
    if (readSome(deadline) != Read::data) return false;
  }

  // Set only once the head is complete: a connection still sending its head counts as idle and may
  // be dropped for a newcomer.
  busy = true;
  struct Idle {
    Connection* c;
    ~Idle() {
      // The time is stored before busy is cleared, so roomLocked() doesn't see an idle connection
      // with an outdated time.
      c->idleSince = Clock::now().time_since_epoch().count();
      c->busy = false;
    }
  } markIdle{this};
  auto& msg = parser->get();
  Request req;
  req.conn = this;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.headers = static_cast<const http::fields&>(msg);
  std::string_view target = req.target;
  // Only origin-form targets pass; "*" and absolute URLs get a 400.
  if (target.empty() || target.front() != '/') {
    simpleReply(400, "400 Bad Request");
    return false;
  }
  size_t qm = target.find('?');
  // Decoded after the split at "?", so "%3F" remains part of the path. "+" is kept as it is.
  auto path = unescape(target.substr(0, qm), false);
  if (!path) {
    simpleReply(400, "400 Bad Request");
    return false;
  }
  req.path = std::move(*path);
  if (qm != std::string_view::npos) req.rawQuery = std::string(target.substr(qm + 1));
  if (msg.find(http::field::host) == msg.end()) {
    simpleReply(400, "400 Bad Request: missing required Host header");
    return false;
  }
  // Only a plain chunked body can be framed; anything else would be read as
  // bodiless and its body taken for the next request.
  if (auto te = msg.find(http::field::transfer_encoding);
      te != msg.end() && !boost::beast::iequals(trimBlanks(te->value()), "chunked")) {
    simpleReply(400, "400 Bad Request: unsupported transfer encoding");
    return false;
  }
  auto expect = msg.find(http::field::expect);
  expectContinue = expect != msg.end() && boost::beast::iequals(expect->value(), "100-continue");
  bool keepAlive = msg.keep_alive();

  ResponseWriter w(this);
  w.head = req.method == "HEAD";
  // Runs on the connection's thread, so the handler is called from several threads at once and
  // must allow for that.
  server->handler(req, w);
  // Joins the watcher, so that it can't carry over into the next request.
  endWatch();
  // Bytes of an unread body would be parsed as the next request, so the connection isn't reused.
  bool unread = !parser->is_done();
  bool closeAfter = !keepAlive || broken || unread || server->closed();
  bool reusable = w.finish(closeAfter);
  // A reply given before the body was read: the client may still be sending it.
  if (unread && !broken) linger = true;
  return reusable;
}

void Connection::run() {
  accepted = Clock::now();
  idleSince = accepted.time_since_epoch().count();
  bool first = true;
  while (serveOne(first)) first = false;
  if (linger) {
    // Closing with unread bytes would reset the connection and lose the reply
    // under a client still writing; read and drop them for a short while.
    ::shutdown(fd, SHUT_WR);
    auto until = Clock::now() + std::chrono::seconds(2);
    size_t drained = 0;
    while (drained < (64u << 20) && readSome(until) == Read::data) {
      drained += inbuf.size();
      inbuf.clear();
    }
  }
}

// ---- HttpServer

Result<std::unique_ptr<HttpServer>> HttpServer::listen(Handler handler, http::fields defaults) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(std::string("listen tcp 127.0.0.1:0: ") + systemError(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 128) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    // Saved first, because closing the socket may change errno.
    int e = errno;
    ::close(fd);
    return err(std::string("listen tcp 127.0.0.1:0: ") + systemError(e));
  }
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->fd = fd;
  // The bind asked for port 0; getsockname filled in the one the system picked.
  s->port = ntohs(addr.sin_port);
  s->handler = std::move(handler);
  s->defaults = std::move(defaults);
  return s;
}

// serve() must have returned by now, as it uses the descriptor and the members.
HttpServer::~HttpServer() {
  close();
  waitIdle(std::chrono::seconds(5));
  if (fd >= 0) ::close(fd);
}

std::string HttpServer::host() const { return "127.0.0.1:" + std::to_string(port); }

Result<> HttpServer::serve() {
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // close() sets the flag before shutting the socket down, so the failure it causes ends the
      // loop as a normal stop.
      if (isClosed.load()) return {};
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The waiting connection stays queued, so accept would fail again at once; the pause keeps
        // the loop from spinning until resources come free.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return err(std::string("accept: ") + systemError(errno));
    }
    if (isClosed.load()) {
      ::close(c);
      return {};
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* conn = new Connection(this, c);
    {
      std::unique_lock lock(mu);
      // Connections that gave way may still be ending: wait for them rather
      // than outrun them, so that a burst of newcomers queues instead.
      roomFreed.wait_for(lock, std::chrono::seconds(1),
                         [&] { return live.size() < kMaxConnections + kEndingConnections || isClosed.load(); });
      if (!roomLocked()) {
        delete conn;
        continue;
      }
      live.insert(conn);
    }
    bool started = connections.spawn([this, conn](std::stop_token) {
      conn->run();
      connectionDone(conn);
    });
    // No thread will run it, so it is taken out of the set and freed here.
    if (!started) connectionDone(conn);
  }
}

// Called with mu held. Below 512 connections there is room at once. From 512 to 543 the longest
// idle one is dropped and the newcomer admitted, so the set grows for a moment; at 544 the
// newcomer is refused.
bool HttpServer::roomLocked() {
  if (live.size() < kMaxConnections) return true;
  // Connections told to give way are still ending; a burst of newcomers must
  // not outrun them, or threads would grow with the burst.
  if (live.size() >= kMaxConnections + kEndingConnections) return false;
  Connection* oldest = nullptr;
  for (Connection* c : live)
    if (!c->busy && (!oldest || c->idleSince < oldest->idleSince)) oldest = c;
  if (!oldest) return false;
  // Its thread ends on its own and leaves the set then; the newcomer waits for nothing.
  oldest->busy = true;
  oldest->drop();
  return true;
}

void HttpServer::connectionDone(Connection* c) {
  {
    std::lock_guard lock(mu);
    live.erase(c);
    // Freed under the lock, because close() and roomLocked() use the pointers in live while
    // holding it.
    delete c;
  }
  roomFreed.notify_all();
}

// The first call does the work and later ones return at once. The listening descriptor is only
// shut down, which wakes accept; its number stays reserved until the destructor. Waiting for the
// connection threads is left to waitIdle().
void HttpServer::close() {
  if (isClosed.exchange(true)) return;
  stopAll.request_stop();
  ::shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard lock(mu);
    for (Connection* c : live) c->drop();
  }
  roomFreed.notify_all();
}

void HttpServer::waitIdle(std::chrono::milliseconds limit) { connections.wait(limit); }
