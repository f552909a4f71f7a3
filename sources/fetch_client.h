// The one HTTP client behind Fetcher: GET over HTTP/1.1 and TLS, every new
// connection made by the dial guard, redirects followed under the redirect rule.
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

 private:
  struct Pool;
  std::unique_ptr<Pool> pool;
};
