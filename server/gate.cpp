/*
 * Decides which requests reach the application and shapes the replies they get. App::handler sets
 * the protective headers, then checks Host, Origin and the session cookie in that order before
 * handing over to api() or to the embedded interface files. A GET of "/" with an accepted "t" is
 * answered earlier, with the cookie that later requests must present. JSON replies share one
 * writer that escapes and measures the body, and the body readers report every failure with the
 * same message.
 */
#include "server/gate.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "library/crypto.h"
#include "server/embedded.h"
#include "shell/app.h"

std::string randomToken() {
  auto token = randomHex(32);
  // Without random bytes the process ends, so no caller ever receives an empty token.
  if (!token) {
    std::fputs((token.error().message + "\n").c_str(), stderr);
    std::abort();
  }
  return *token;
}

// Handlers run after this and can still replace a header through set.
void protect(http::fields& h) {
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  h.set(http::field::cache_control, "no-store");
  h.set("X-Frame-Options", "DENY");
  h.set("Content-Security-Policy",
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "media-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
        "frame-ancestors 'none'; form-action 'self'");
}

// The time taken must not tell how much of a guess was right, which an ordinary == could.
bool equalToken(std::string_view token, std::string_view presented) { return constantTimeEqual(token, presented); }

// Invalid UTF-8 in a string is replaced instead of making dump throw.
std::string encodeJSON(const nlohmann::ordered_json& value) {
  return escapeJSON(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

namespace {

// The bytes of one character to escape at i, or 0.
size_t escapeAt(std::string_view raw, size_t i) {
  char c = raw[i];
  if (c == '<' || c == '>' || c == '&') return 1;
  // E2 80 A8 and E2 80 A9 are U+2028 and U+2029 in UTF-8. The bound comes first, so a sequence cut
  // off at the end counts as ordinary bytes.
  if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9'))
    return 3;
  return 0;
}

}  // namespace

// The escapes stand for the same characters, so a parser reads the same value. Escaping twice
// changes nothing, since the output holds none of the escaped bytes.
std::string escapeJSON(std::string raw) {
  // Outside strings compact JSON holds none of these bytes, so a plain scan is enough.
  size_t first = 0;
  while (first < raw.size() && !escapeAt(raw, first)) first++;
  if (first == raw.size()) return raw;
  std::string out(raw, 0, first);
  out.reserve(raw.size() + 16);
  for (size_t i = first; i < raw.size(); i++) {
    switch (escapeAt(raw, i)) {
      case 0:
        out.push_back(raw[i]);
        break;
      case 1:
        out += raw[i] == '<' ? "\\u003c" : raw[i] == '>' ? "\\u003e" : "\\u0026";
        break;
      default:
        out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        // Together with the loop's own step this passes all three bytes.
        i += 2;
    }
  }
  return out;
}

namespace {

void writeJSONBody(ResponseWriter& w, int status, std::string body) {
  body = escapeJSON(std::move(body));
  body.push_back('\n');
  w.header().set(http::field::content_type, "application/json; charset=utf-8");
  // Taken after escaping and the line break, both of which change the size: "<" alone grows from
  // one byte to six.
  w.header().set(http::field::content_length, std::to_string(body.size()));
  w.writeHeader(status);
  w.write(body);
}

}  // namespace

void jsonResponse(ResponseWriter& w, const nlohmann::ordered_json& value) {
  writeJSONBody(w, 200, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The text must already be valid JSON, as it is escaped but not parsed.
void jsonTextResponse(ResponseWriter& w, std::string compact) { writeJSONBody(w, 200, std::move(compact)); }

void fail(ResponseWriter& w, int status, std::string_view error) {
  nlohmann::ordered_json j;
  j["error"] = std::string(error);
  writeJSONBody(w, status, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Result<std::string> readBody(Request& r, size_t limit) {
  bool over = false;
  auto body = r.body(limit, &over);
  if (!body || over) return err("pedido inválido");
  return body;
}

Result<nlohmann::json> readJSON(Request& r, size_t limit) {
  auto body = readBody(r, limit);
  if (!body) return std::unexpected(body.error());
  // Checked before parsing, so a body nested too deeply never becomes a value.
  if (!jsonNestingWithin(*body)) return err("pedido inválido");
  // Only the first value counts; what follows it is not read.
  std::istringstream in(*body);
  nlohmann::json value;
  try {
    in >> value;
  } catch (const std::exception&) {
    // An empty body ends here too, because the parser throws on it.
    return err("pedido inválido");
  }
  return value;
}

namespace {

// Goes by the last dot and is case-sensitive: "app.min.js" gives ".js". Under nosniff a browser
// refuses scripts and styles with a wrong type, so a new kind of file needs its line here.
std::string_view contentType(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".webp") return "image/webp";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Compares whole segments: "/a/../b" is caught, "/a..b" is not.
bool hasDotDot(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

void serveInterface(Request& r, ResponseWriter& w) {
  if (hasDotDot(r.path)) {
    w.header().set(http::field::connection, "close");
    plainError(w, 400, "invalid URL path");
    return;
  }
  // The relative target leads to the enclosing folder, so "/index.html" ends at "/".
  if (r.path.ends_with("/index.html")) {
    w.header().set(http::field::location, "./");
    w.writeHeader(301);
    return;
  }
  // The path must hold at least its leading slash, since substr(1) throws on an empty string.
  std::string name = r.path.substr(1);
  if (name.empty()) name = "index.html";
  const EmbeddedFile* file = findEmbedded(name);
  if (!file) {
    plainError(w, 404, "404 page not found");
    return;
  }
  w.header().set(http::field::content_type, contentType(name));
  w.header().set(http::field::content_length, std::to_string(file->data.size()));
  w.writeHeader(200);
  w.write(file->data);
}

void App::handler(Request& r, ResponseWriter& w) {
  // Set before any check, so refusals carry these headers too.
  protect(w.header());
  // A refused request ends its connection: whoever sent it gets no second try on it.
  auto refuse = [&](int status, std::string_view text) {
    w.header().set(http::field::connection, "close");
    plainError(w, status, text);
  };
  if (r.header("Host") != host) return refuse(403, "Host inválido");
  // GET and HEAD pass without an Origin, so they must not change state on the strength of this
  // check.
  if (r.method != "GET" && r.method != "HEAD" && r.header("Origin") != "http://" + host)
    return refuse(403, "Origem inválida");
  // takeHandoff is asked only when equal has turned the value down.
  if (r.path == "/" && r.method == "GET" && (equal(r.query("t")) || takeHandoff(r.query("t")))) {
    w.header().set(http::field::set_cookie,
                   std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    // The redirect drops "t" from the address, and the next request is admitted by the cookie
    // alone.
    w.header().set(http::field::location, "/");
    w.header().set(http::field::content_type, "text/html; charset=utf-8");
    w.writeHeader(303);
    w.write("<a href=\"/\">See Other</a>.\n\n");
    return;
  }
  auto cookie = r.cookie(kSessionCookie);
  if (!cookie || !equal(*cookie)) return refuse(401, "Abre a aplicação através do executável Dizudor Izedirav.");
  if (r.path.size() > 4 && r.path.starts_with("/api/")) {
    api(r, w);
    return;
  }
  // Comes after the API branch, so API routes still receive other methods. The caller has passed
  // the checks by now, so the connection is not closed as in refuse.
  if (r.method != "GET" && r.method != "HEAD") {
    plainError(w, 405, "Método inválido");
    return;
  }
  serveInterface(r, w);
}

