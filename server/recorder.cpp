/*
 * Runs one handler call in memory: whatever the writer sends through the Conduit calls gathers in
 * output, and a Beast parser turns those bytes back into a reply. The recorder, request and writer
 * are locals of serve, so a handler must not keep pointers to them.
 */
#include "server/recorder.h"

#include <unistd.h>

Recorder::Reply Recorder::serve(const Handler& handler, std::string_view method, std::string_view target,
                                std::string_view body, const http::fields& headers) {
  Recorder rec;
  rec.input = std::string(body);
  Request r;
  r.conn = &rec;
  r.method = std::string(method);
  r.target = std::string(target);
  size_t qm = target.find('?');
  r.path = std::string(target.substr(0, qm));
  if (qm != std::string_view::npos) r.rawQuery = std::string(target.substr(qm + 1));
  r.headers = headers;
  ResponseWriter w(&rec);
  w.head = method == "HEAD";
  handler(r, w);
  w.finish(false);

  Reply reply;
  http::response_parser<http::string_body> p;
  p.eager(true);
  // A HEAD reply can announce a length with no body after it; without skip the parser would wait
  // for those bytes.
  if (w.head) p.skip(true);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(rec.output), ec);
  // A body with neither a length nor chunking ends where the connection does, so the parser is
  // told of the end.
  if (!p.is_done()) p.put_eof(ec);
  reply.status = p.get().result_int();
  reply.headers = static_cast<const http::fields&>(p.get());
  reply.body = p.get().body();
  return reply;
}

bool Recorder::send(std::string_view bytes, bool) {
  output.append(bytes);
  return true;
}

bool Recorder::sendFile(int fileFd, int64_t offset, int64_t count) {
  std::string buf(static_cast<size_t>(count), '\0');
  ssize_t n = ::pread(fileFd, buf.data(), buf.size(), offset);
  if (n != count) return false;
  output.append(buf);
  return true;
}

Result<std::string> Recorder::body(size_t limit, bool* overLimit) {
  if (overLimit) *overLimit = input.size() > limit;
  return input.substr(0, limit);
}
