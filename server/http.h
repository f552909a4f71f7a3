// A small HTTP/1.1 server for the loopback window: one thread per connection,
// Beast's parser for requests, handlers as plain functions over a request and
// a response writer. Limits: 10 s to read a request's headers, 120 s idle
// between requests, headers at most 32768 bytes, no time limit on bodies, at
// most kMaxConnections at once (the longest idle one gives way to a newcomer;
// with none idle the newcomer is refused). A response header holding CR, LF or
// NUL is never written.
#pragma once

#include <atomic>
#include <chrono>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "library/error.h"
#include "library/task_group.h"

namespace http = boost::beast::http;

class Connection;
class Recorder;

// What a request and its response need of the connection beneath them. The
// server's connections implement it over a socket; a Recorder implements it in
// memory, so that handlers run in tests without one.
class Conduit {
 public:
  virtual ~Conduit() = default;
  // All of the bytes, in order; false when the peer is gone. `more` says that
  // further bytes follow at once, so that they may leave in the same packet.
  virtual bool send(std::string_view bytes, bool more = false) = 0;
  // count bytes of the file from offset; false when the peer is gone.
  virtual bool sendFile(int fileFd, int64_t offset, int64_t count) = 0;
  // The request body as Request::body promises it.
  virtual Result<std::string> body(size_t limit, bool* overLimit) = 0;
  virtual std::stop_token stop() = 0;
};

class Request {
 public:
  std::string method;
  std::string target;    // as sent
  std::string path;      // percent-decoded
  std::string rawQuery;  // after "?", undecoded
  http::fields headers;
  // The byte limit of the body for the route that serves the request.
  size_t bodyLimit = 0;

  std::string header(std::string_view name) const;
  // First value of a query parameter, form-decoded; empty when absent.
  std::string query(std::string_view name) const;
  // First cookie of that name, if any.
  std::optional<std::string> cookie(std::string_view name) const;
  // Reads the body, at most limit bytes; over the limit gives the bytes read so
  // far and sets overLimit. A broken connection is an error.
  Result<std::string> body(size_t limit, bool* overLimit = nullptr);
  // Fires when the client goes away or the server closes.
  std::stop_token stop();

 private:
  friend class Connection;
  friend class Recorder;
  Conduit* conn = nullptr;
};

class ResponseWriter {
 public:
  http::fields& header() { return headers; }
  // Sends the status line and headers; later calls do nothing.
  void writeHeader(int status);
  // Body bytes; false when the client is gone. Without a Content-Length the
  // body is kept until the handler returns, unless flush() asks for chunks.
  bool write(std::string_view data);
  bool flush();
  // Body bytes straight from a file, for a response with a Content-Length.
  bool sendFile(int fileFd, int64_t offset, int64_t length);
  bool headerWritten() const { return wroteHeader; }

 private:
  friend class Connection;
  friend class Recorder;
  explicit ResponseWriter(Conduit* c) : conn(c) {}
  // Ends the response; true when the connection may serve another request.
  bool finish(bool closeAfter);
  // The status line and headers (with a Date), marking them sent.
  std::string takeHead();
  bool sent = false;
  uint64_t written = 0;
  Conduit* conn;
  http::fields headers;
  int status = 200;
  bool wroteHeader = false;
  bool chunked = false;
  bool head = false;
  std::optional<uint64_t> length;
  std::string pending;
  bool failed = false;
};

// An HTTP date: "Fri, 18 Dec 2026 14:55:12 GMT".
std::string httpTime(std::time_t t);
// Without blanks and tabs at either end.
std::string_view trimBlanks(std::string_view s);

// Writes a plain-text error: the message and a line break.
void plainError(ResponseWriter& w, int status, std::string_view message);

using Handler = std::function<void(Request&, ResponseWriter&)>;

inline constexpr size_t kMaxConnections = 512;
// How many more may stand while connections that gave way are still ending.
inline constexpr size_t kEndingConnections = 32;

class HttpServer {
 public:
  // Binds 127.0.0.1 on a port the system picks.
  // `defaults` are the headers of the replies the server writes by itself.
  static Result<std::unique_ptr<HttpServer>> listen(Handler handler, http::fields defaults = {});
  ~HttpServer();
  std::string host() const;  // "127.0.0.1:<port>"
  // Accepts until close(); gives an error only when accepting fails otherwise.
  Result<> serve();
  // Stops accepting, drops every connection and cancels handlers; waits for
  // the connection threads to end. Safe from any thread, any number of times.
  void close();
  bool closed() const { return isClosed.load(); }
  // After close(): waits, at most `limit`, for the connection threads to end.
  void waitIdle(std::chrono::milliseconds limit);

 private:
  friend class Connection;
  HttpServer() = default;
  void connectionDone(Connection* c);
  // Makes room for one more connection; false when every one is busy.
  bool roomLocked();
  int fd = -1;
  uint16_t port = 0;
  Handler handler;
  http::fields defaults;
  std::atomic<bool> isClosed{false};
  std::stop_source stopAll;
  std::mutex mu;
  std::set<Connection*> live;
  std::condition_variable roomFreed;
  TaskGroup connections;  // last: joined before the rest goes
};
