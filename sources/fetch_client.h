// The program's one way out: every outbound request (feeds, directory,
// chapters, audio, artwork, the pairing and recovery service) goes through a
// Client, over HTTP/1.1 and TLS, every connection made by the dial guard and
// checked again before each request, under the same test seams. Redirects are
// followed under the redirect rule or refused, as the request asks.
// Safe for concurrent use; idle keep-alive connections (at most 32, each for at
// most 60 s) are reused by later requests from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/error.h"
#include "sources/context.h"

// Header names in canonical form ("Content-Type"), values in the order sent.
using Headers = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type"; a name with characters not allowed in a
// header name is returned unchanged.
std::string canonicalHeader(std::string_view name);

// The final answer of a fetch. When the client undid a gzip transfer encoding,
// Content-Encoding and Content-Length are gone, since they describe other bytes.
struct ResponseHead {
  int status = 0;
  Headers headers;
  std::string address;  // after redirects
};

// Takes an answer as it arrives: head once, then the body in pieces, in order.
// An error from either stops the transfer and becomes the result of the fetch.
struct ResponseSink {
  std::function<Result<>(const ResponseHead&)> head;
  std::function<Result<>(std::string_view)> body;
};

// The text that ends a refused redirect: `Post "<address>": redirecionamento não permitido`.
inline constexpr std::string_view kRedirectRefused = "redirecionamento não permitido";

struct ClientRequest {
  std::string method = "GET";  // GET, HEAD, POST or another verb
  std::string address;
  Headers headers;
  std::string body;  // sent with POST
  bool followRedirects = true;
};

// A whole answer read into memory, at most the asked limit of body bytes.
struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
  bool cut = false;  // the body went on beyond the limit and was cut there
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends GET address with the User-Agent of the program and the given headers
  // (the same on every redirect), follows redirects, and hands the final answer,
  // whatever its status, to sink. Transport failures read
  // `Get "<address>": <cause>`; errors of the sink come back unchanged.
  Result<ResponseHead> get(const Context& ctx, std::string_view address, const Headers& headers,
                           const ResponseSink& sink);

  // The request as described, its answer handed to sink. A redirect that the
  // request does not follow fails with kRedirectRefused, sending nothing more;
  // failures read `<Method> "<address>": <cause>`. The deadline is the context's.
  Result<ResponseHead> send(const Context& ctx, const ClientRequest& req, const ResponseSink& sink);

  // The request with its body read into memory up to limit bytes (more is cut
  // off, and the transfer ends there).
  Result<Reply> exchange(const Context& ctx, const ClientRequest& req, size_t limit);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool;
};
