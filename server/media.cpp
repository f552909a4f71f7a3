/*
 * Answers a request for an episode's audio from the downloaded file when that can be served, and
 * otherwise relays the podcast server's reply as it arrives. The local path works out ranges and
 * dates itself; the relayed path passes the Range header on and rebuilds the reply's headers from
 * checked values. In both, headers go out before the body, so a failure can turn into another
 * answer only until then: serveFile reports false before writing anything, and media sends its 502
 * only if the relay has not started. The sandbox policy is set ahead of all of these replies.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <optional>
#include <string_view>

#include "library/text.h"
#include "server/gate.h"
#include "server/routes.h"
#include "shell/app.h"
#include "sources/fetcher.h"

namespace {

// Goes by the ending of the address with the query cut off and case ignored: "Show.M4A?x=.wav"
// gives "audio/mp4". An unknown ending counts as "audio/mpeg".
std::string guessMedia(std::string_view address) {
  std::string path = toLowerASCII(address.substr(0, address.find('?')));
  auto ends = [&](std::string_view e) { return path.ends_with(e); };
  if (ends(".m4a") || ends(".mp4")) return "audio/mp4";
  if (ends(".ogg") || ends(".opus")) return "audio/ogg";
  if (ends(".wav")) return "audio/wav";
  if (ends(".aac")) return "audio/aac";
  return "audio/mpeg";
}

bool digitsOnly(std::string_view s) {
  // At most 18 digits always fit a signed 64-bit number, so callers can pass the text to stoll
  // without it throwing.
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "type/subtype" lower-cased when the value is one media type (parameters
// allowed and dropped); empty for anything else, a list included.
std::string singleMediaType(std::string_view v) {
  // A comma or a quote refuses the whole value, even inside a parameter, so no list has to be
  // taken apart.
  if (v.find_first_of(",\"") != std::string_view::npos) return "";
  for (char c : v)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return "";
  std::string_view type = trimBlanks(v.substr(0, v.find(';')));
  auto slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return "";
  for (size_t i = 0; i < type.size(); i++)
    if (i != slash && !tokenChar(type[i])) return "";
  return toLowerASCII(type);
}

// The Content-Type the window gets for relayed audio: the server's own audio
// or video type, or the guess from the address for a generic binary; empty
// when the reply is not audio.
std::string relayedType(std::string_view value, std::string_view address) {
  // A refused value comes back empty and matches none of the tests below, which ends in the empty
  // result.
  std::string t = singleMediaType(value);
  if (t.starts_with("audio/") || t.starts_with("video/")) return t;
  if (t == "application/octet-stream" || t == "binary/octet-stream") return guessMedia(address);
  return "";
}

// "bytes a-b/c", "bytes a-b/*" or "bytes */c", rewritten from its numbers;
// nothing when the value is anything else.
std::optional<std::string> contentRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view span = v.substr(0, slash), total = v.substr(slash + 1);
  if (total != "*" && !digitsOnly(total)) return std::nullopt;
  if (span == "*") {
    if (total == "*") return std::nullopt;
    return "bytes */" + std::to_string(std::stoll(std::string(total)));
  }
  auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = span.substr(0, dash), b = span.substr(dash + 1);
  if (!digitsOnly(a) || !digitsOnly(b)) return std::nullopt;
  long long first = std::stoll(std::string(a)), last = std::stoll(std::string(b));
  if (first > last) return std::nullopt;
  std::string out = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/";
  if (total == "*") return out + "*";
  long long whole = std::stoll(std::string(total));
  // The last position is inclusive: "bytes 0-99/100" passes, "bytes 0-100/100" does not.
  if (last >= whole) return std::nullopt;
  return out + std::to_string(whole);
}


// Tries the three HTTP date forms in turn. An empty or unknown value gives nothing, which makes
// serveFile ignore the condition.
std::optional<time_t> parseHttpTime(const std::string& v) {
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(v.c_str(), form, &tm);
    // The form must use up the whole string, so trailing text rejects it. timegm reads the fields
    // as UTC, whatever the local time zone.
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
  // A request for several ranges is answered with the whole file, not with a multipart reply.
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
  // Without a start, the number counts back from the end: "bytes=-500" of 2000 bytes gives start
  // 1500, length 500. A count above the size is cut to the whole file.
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
  // An end past the file is cut to its last byte: "bytes=100-9999" of 2000 bytes gives start 100,
  // length 1900.
  if (end >= size) end = size - 1;
  return ByteRange{start, end - start + 1};
}

// Serves an open file with ranges and conditional requests; false when it could not.
bool serveFile(ResponseWriter& w, Request& r, int fd, const std::string& type) {
  struct stat st{};
  // Nothing has been written at this point, so the caller can still answer in another way.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int64_t size = st.st_size;
  // Tested before the range, so an unchanged file gives 304 even when a range was asked for.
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
    // When parseRange gives nothing, the defaults stand: status 200 and the full length.
    if (auto got = parseRange(range, size)) {
      if (got->length < 0) {
        w.header().set(http::field::content_range, "bytes */" + std::to_string(size));
        plainError(w, 416, "invalid range: failed to overlap");
        // A 416 is a complete answer, so it counts as served and media does not go on to relay.
        return true;
      }
      start = got->start;
      length = got->length;
      status = 206;
      // The header names the last byte, not the end: start 1500 and length 500 of 2000 give "bytes
      // 1500-1999/2000".
      w.header().set(http::field::content_range, "bytes " + std::to_string(start) + "-" +
                                                     std::to_string(start + length - 1) + "/" + std::to_string(size));
    }
  }
  w.header().set(http::field::content_length, std::to_string(length));
  w.writeHeader(status);
  // HEAD gets the same status and headers as GET, range included, but no body.
  if (r.method == "HEAD") return true;
  w.sendFile(fd, start, length);
  return true;
}

}  // namespace

void sandboxReply(http::fields& h) {
  std::string policy(h["Content-Security-Policy"]);
  // Adds the directive to a policy already set instead of replacing it.
  h.set("Content-Security-Policy", policy.empty() ? "sandbox" : policy + "; sandbox");
}

void App::media(Request& r, ResponseWriter& w, const std::string& key) {
  sandboxReply(w.header());
  if (!validKey(key)) return plainError(w, 404, "404 page not found");
  State s = store->snapshot();
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return plainError(w, 404, "404 page not found");
  const Entry& e = it->second;
  // A file that cannot be opened, or is not a regular one, does not end the request: it falls
  // through to the relay below.
  if (e.downloaded) {
    int fd = ::open(store->audio(key).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      bool served = serveFile(w, r, fd, guessMedia(e.episode.url));
      ::close(fd);
      if (served) return;
    }
  }

  Headers up;
  // The range is passed on unparsed; the podcast server decides on it, and its status and
  // Content-Range come back through the head callback.
  if (std::string range = r.header("Range"); !range.empty()) up["Range"] = {range};
  Context ctx{r.stop(), std::nullopt};
  bool head = r.method == "HEAD";
  bool notAudio = false;
  bool started = false;
  // Returned as an error to stop the transfer once the headers are known; started is already set
  // by then, so it is not reported as a failure.
  const std::string headOnly = "head only";
  ResponseSink sink;
  sink.head = [&](const ResponseHead& h) -> Result<> {
    auto one = [&](const char* name) -> std::optional<std::string_view> {
      auto f = h.headers.find(name);
      if (f == h.headers.end() || f->second.empty()) return std::nullopt;
      // Repeats that disagree make the field ambiguous: treat it as absent.
      for (const auto& v : f->second)
        if (v != f->second.front()) return std::string_view();
      // The views point into the reply's own headers, so they are used only within this callback.
      // The empty view for conflicting repeats fails each check below, as a missing field would.
      return std::string_view(f->second.front());
    };
    std::string type = relayedType(one("Content-Type").value_or(""), e.episode.url);
    // Tested before any header is set, so the 502 after the fetch can still be sent. A page of
    // text from the server ends here too, whatever its status.
    if (type.empty()) {
      notAudio = true;
      return err("origem não devolveu áudio");
    }
    // Each value is rebuilt from what it parses as, never copied, so nothing
    // the podcast server puts in a field can reach the window's reply as-is.
    w.header().set(http::field::content_type, type);
    if (auto v = one("Content-Length"); v && digitsOnly(*v)) w.header().set(http::field::content_length, *v);
    if (auto v = one("Content-Range"))
      if (auto range = contentRange(*v)) w.header().set(http::field::content_range, *range);
    if (auto v = one("Accept-Ranges"))
      if (auto unit = toLowerASCII(*v); unit == "bytes" || unit == "none") w.header().set(http::field::accept_ranges, unit);
    // The server's status is kept, so a 206 reaches the window together with its Content-Range.
    w.writeHeader(h.status);
    started = true;
    if (head) return err(headOnly);
    // Sends the headers without waiting for the first chunk; a failure here, as in the body
    // callback, ends the fetch.
    if (!w.flush()) return err("ligação interrompida");
    return {};
  };
  sink.body = [&](std::string_view chunk) -> Result<> {
    if (!w.write(chunk)) return err("ligação interrompida");
    return {};
  };
  auto got = fetch->response(ctx, e.episode.url, up, sink);
  // Once the headers are out no second reply can follow, so a transfer that breaks midway just
  // ends.
  if (got || started) return;
  if (notAudio) return fail(w, 502, "origem não devolveu áudio");
  fail(w, 502, got.error().message);
}
