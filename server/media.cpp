#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>

#include "library/text.h"
#include "server/gate.h"
#include "shell/app.h"
#include "sources/fetcher.h"

namespace {

std::string guessMedia(std::string_view address) {
  std::string path = toLowerASCII(address.substr(0, address.find('?')));
  auto ends = [&](std::string_view e) { return path.ends_with(e); };
  if (ends(".m4a") || ends(".mp4")) return "audio/mp4";
  if (ends(".ogg") || ends(".opus")) return "audio/ogg";
  if (ends(".wav")) return "audio/wav";
  if (ends(".aac")) return "audio/aac";
  return "audio/mpeg";
}

std::optional<time_t> parseHttpTime(const std::string& v) {
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(v.c_str(), form, &tm);
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

struct ByteRange {
  int64_t start, length;
};

// One range of a "bytes=" header against a file of `size` bytes. nullopt: ignore
// the header and send everything; a range with length -1: unsatisfiable.
std::optional<ByteRange> parseRange(const std::string& header, int64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string spec = header.substr(6);
  if (spec.find(',') != std::string::npos) return std::nullopt;
  auto trim = [](std::string_view s) { return std::string(trimBlanks(s)); };
  spec = trim(spec);
  auto dash = spec.find('-');
  if (dash == std::string::npos) return ByteRange{0, -1};
  std::string a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  auto number = [](const std::string& s, int64_t& out) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18) return false;
    out = std::stoll(s);
    return true;
  };
  int64_t start = 0, end = 0;
  if (a.empty()) {
    if (!number(b, end)) return ByteRange{0, -1};
    if (end == 0) return ByteRange{0, -1};
    if (end > size) end = size;
    return ByteRange{size - end, end};
  }
  if (!number(a, start)) return ByteRange{0, -1};
  if (start >= size) return ByteRange{0, -1};
  if (b.empty()) return ByteRange{start, size - start};
  if (!number(b, end) || end < start) return ByteRange{0, -1};
  if (end >= size) end = size - 1;
  return ByteRange{start, end - start + 1};
}

// Serves an open file with ranges and conditional requests; false when it could not.
bool serveFile(ResponseWriter& w, Request& r, int fd, const std::string& type) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int64_t size = st.st_size;
  if (auto since = parseHttpTime(r.header("If-Modified-Since")); since && st.st_mtime <= *since) {
    w.header().set(http::field::last_modified, httpTime(st.st_mtime));
    w.writeHeader(304);
    return true;
  }
  w.header().set(http::field::content_type, type);
  w.header().set(http::field::accept_ranges, "bytes");
  w.header().set(http::field::last_modified, httpTime(st.st_mtime));
  int64_t start = 0, length = size;
  int status = 200;
  if (std::string range = r.header("Range"); !range.empty()) {
    if (auto got = parseRange(range, size)) {
      if (got->length < 0) {
        w.header().set(http::field::content_range, "bytes */" + std::to_string(size));
        plainError(w, 416, "invalid range: failed to overlap");
        return true;
      }
      start = got->start;
      length = got->length;
      status = 206;
      w.header().set(http::field::content_range, "bytes " + std::to_string(start) + "-" +
                                                     std::to_string(start + length - 1) + "/" + std::to_string(size));
    }
  }
  w.header().set(http::field::content_length, std::to_string(length));
  w.writeHeader(status);
  if (r.method == "HEAD") return true;
  w.sendFile(fd, start, length);
  return true;
}

}  // namespace

void App::media(Request& r, ResponseWriter& w, const std::string& key) {
  if (!validKey(key)) return plainError(w, 404, "404 page not found");
  State s = store->snapshot();
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return plainError(w, 404, "404 page not found");
  const Entry& e = it->second;
  if (e.downloaded) {
    int fd = ::open(store->audio(key).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      bool served = serveFile(w, r, fd, guessMedia(e.episode.url));
      ::close(fd);
      if (served) return;
    }
  }

  Headers up;
  if (std::string range = r.header("Range"); !range.empty()) up["Range"] = {range};
  Context ctx{r.stop(), std::nullopt};
  bool head = r.method == "HEAD";
  bool notAudio = false;
  bool started = false;
  const std::string headOnly = "head only";
  ResponseSink sink;
  sink.head = [&](const ResponseHead& h) -> Result<> {
    auto header = [&](const char* name) -> const std::vector<std::string>* {
      auto f = h.headers.find(name);
      return f == h.headers.end() || f->second.empty() ? nullptr : &f->second;
    };
    auto type = header("Content-Type");
    if (!type || !mediaType(type->front())) {
      notAudio = true;
      return err("origem não devolveu áudio");
    }
    for (const char* name : {"Content-Length", "Content-Range", "Accept-Ranges", "Content-Type"})
      if (auto v = header(name))
        for (const auto& value : *v) w.header().insert(name, value);
    w.writeHeader(h.status);
    started = true;
    if (head) return err(headOnly);
    if (!w.flush()) return err("ligação interrompida");
    return {};
  };
  sink.body = [&](std::string_view chunk) -> Result<> {
    if (!w.write(chunk)) return err("ligação interrompida");
    return {};
  };
  auto got = fetch->response(ctx, e.episode.url, up, sink);
  if (got || started) return;
  if (notAudio) return fail(w, 502, "origem não devolveu áudio");
  fail(w, 502, got.error().message);
}
