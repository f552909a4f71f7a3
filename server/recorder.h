// An in-memory stand-in for a connection, so that a handler can be called with
// no socket: it hands the handler a request with the given body and keeps the
// bytes of the reply, read back as status, headers and body.
#pragma once

#include <string>
#include <string_view>

#include "server/http.h"

class Recorder : public Conduit {
 public:
  struct Reply {
    int status = 0;
    http::fields headers;
    std::string body;
  };

  // Runs handler once on method and target ("/api/x?a=b"), headers and body as given.
  static Reply serve(const Handler& handler, std::string_view method, std::string_view target,
                     std::string_view body = {}, const http::fields& headers = {});

  bool send(std::string_view bytes, bool more) override;
  bool sendFile(int fileFd, int64_t offset, int64_t count) override;
  Result<std::string> body(size_t limit, bool* overLimit) override;
  std::stop_token stop() override { return stopper.get_token(); }

 private:
  std::string input;
  std::string output;
  std::stop_source stopper;
};
