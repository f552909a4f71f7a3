/*
 * Drives the HTTP server over real loopback sockets and checks the status, headers and body that
 * come back. The fixture serves from its own thread above a temporary store, and its tests compose
 * raw request text and send it through roundTrip, which opens a new connection each time. Setup
 * order matters: the app needs the host string of a listening server, and the serving thread must
 * not start until the app exists. Two helper tests call the token and JSON functions directly, and
 * the last test runs a separate server to exercise body parsing alone.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <filesystem>
#include <thread>

#include "server/gate.h"
#include "shell/app.h"
#include "sources/fetcher.h"

namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

struct Reply {
  int status = 0;
  http::fields headers;
  std::string body;
};

// One request over a fresh connection, the reply read to its end.
Reply roundTrip(uint16_t port, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
  // that would end the whole test process.
  EXPECT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
  std::string in;
  char buf[8192];
  http::response_parser<http::string_body> p;
  // Without eager the parser stops once the header is complete, and body bytes that arrived with
  // it would wait for another receive.
  p.eager(true);
  while (!p.is_done()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Closing and failing both end the loop. A HEAD reply gets here: it announces a length but
    // sends no body, so the parser waits until the server closes. The error from put_eof is
    // dropped, since the parsed header stays readable.
    if (n <= 0) {
      boost::beast::error_code ec;
      p.put_eof(ec);
      break;
    }
    in.append(buf, n);
    boost::beast::error_code ec;
    size_t used = p.put(boost::asio::buffer(in), ec);
    // The parser may leave a partial line unread, so only the consumed bytes go and the rest is
    // joined with the next receive; need_more means just that and is no failure.
    in.erase(0, used);
    if (ec && ec != http::error::need_more) break;
  }
  ::close(fd);
  Reply r;
  r.status = p.get().result_int();
  r.headers = static_cast<const http::fields&>(p.get());
  r.body = p.get().body();
  return r;
}

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("gate-" + randomToken().substr(0, 12));
    fs::create_directories(dir);
    auto store = loadStore(dir);
    ASSERT_TRUE(store) << store.error().message;
    // app is still null here. The lambda captures this and reads app when a request arrives, which
    // works because app is assigned before serve() starts.
    auto s = HttpServer::listen([this](Request& r, ResponseWriter& w) { app->handler(r, w); });
    ASSERT_TRUE(s);
    server = std::move(*s);
    app = newApp(std::move(*store), newFetcher(), server->host());
    port = static_cast<uint16_t>(std::stoi(app->host.substr(app->host.find(':') + 1)));
    serving = std::thread([this] { (void)server->serve(); });
  }
  void TearDown() override {
    // close() has to come first, because join() waits for serve() to return. The server object
    // goes only after the thread has stopped using it.
    server->close();
    serving.join();
    server.reset();
    fs::remove_all(dir);
  }
  // extra must hold complete header lines ending in CRLF, as cookie() and origin() return them. An
  // empty host means the app's own. POST carries the two-byte body {}, hence Content-Length: 2.
  // Connection: close makes the server end the connection, which roundTrip relies on for HEAD.
  std::string request(const std::string& method, const std::string& target, const std::string& extra,
                      const std::string& host = "") {
    std::string h = host.empty() ? app->host : host;
    std::string body = method == "POST" ? "{}" : "";
    return method + " " + target + " HTTP/1.1\r\nHost: " + h + "\r\n" + extra +
           (body.empty() ? "" : "Content-Length: 2\r\n") + "Connection: close\r\n\r\n" + body;
  }
  std::string cookie() const { return "Cookie: rudizov_irizidu=" + app->token + "\r\n"; }
  std::string origin() const { return "Origin: http://" + app->host + "\r\n"; }

  fs::path dir;
  std::unique_ptr<HttpServer> server;
  std::shared_ptr<App> app;
  uint16_t port = 0;
  std::thread serving;
};

TEST_F(Gate, ChecksHostOriginCookieAndMethodInOrderWithProtectiveHeadersEverywhere) {
  // 63 of the 64 characters, so a comparison that accepted a prefix would fail the rows using it.
  std::string wrongToken = app->token.substr(0, 63);
  struct Case {
    std::string label, raw;
    int status;
    std::string body;
  };
  // A row satisfies the checks that come before the one it aims at: the POST to /index.html has a
  // good host, origin and cookie, so only its method is left to refuse. An empty body means the
  // reply body is not compared.
  const std::vector<Case> cases = {
      {"localhost is not the host", request("GET", "/", cookie(), "localhost:" + std::to_string(port)), 403,
       "Host inválido\n"},
      {"host without port", request("GET", "/", cookie(), "127.0.0.1"), 403, "Host inválido\n"},
      {"POST without Origin", request("POST", "/api/alive", cookie()), 403, "Origem inválida\n"},
      {"POST with a foreign Origin", request("POST", "/api/exit", cookie() + "Origin: http://evil.test\r\n"), 403,
       "Origem inválida\n"},
      {"no cookie", request("GET", "/app.js", ""), 401,
       "Abre a aplicação através do executável Dizudor Izedirav.\n"},
      {"cookie one character short", request("GET", "/", "Cookie: rudizov_irizidu=" + wrongToken + "\r\n"), 401,
       "Abre a aplicação através do executável Dizudor Izedirav.\n"},
      {"short token in t", request("GET", "/?t=" + wrongToken, ""), 401,
       "Abre a aplicação através do executável Dizudor Izedirav.\n"},
      {"HEAD with the token sets no cookie", request("HEAD", "/?t=" + app->token, ""), 401, ""},
      {"GET without Origin passes", request("GET", "/api/alive", cookie()), 200, "{\"ok\":true}\n"},
      {"wrong token but a valid cookie", request("GET", "/?t=nope", cookie()), 200, ""},
      {"missing interface file", request("GET", "/nothing.js", cookie()), 404, "404 page not found\n"},
      {"POST to an interface file", request("POST", "/index.html", cookie() + origin()), 405,
       "Método inválido\n"},
      {"/api/ alone reaches the router", request("GET", "/api/", cookie()), 404, "404 page not found\n"},
      {"unknown API path", request("GET", "/api/nothing", cookie()), 404, "404 page not found\n"},
      {"wrong method on an API path", request("DELETE", "/api/state", cookie() + origin()), 405,
       "{\"error\":\"método inválido\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = roundTrip(port, c.raw);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(r.headers["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(r.headers["Cache-Control"], "no-store");
    EXPECT_EQ(r.headers["X-Frame-Options"], "DENY");
    EXPECT_EQ(r.headers["Content-Security-Policy"],
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "media-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
              "frame-ancestors 'none'; form-action 'self'");
    EXPECT_EQ(r.headers.count(http::field::set_cookie), 0u);
    // Leaves the plain-text refusals outside the API: the host, cookie and missing-file rows. The
    // search covers the whole request text, so the two Origin rows, which target /api/ paths, are
    // left out as well.
    if (c.status >= 400 && c.status != 405 && c.raw.find("/api/") == std::string::npos) {
      EXPECT_EQ(r.headers[http::field::content_type], "text/plain; charset=utf-8");
    }
  }
}

TEST_F(Gate, TokenHandOffSetsTheSessionCookieAndRedirects) {
  // With t given twice the first value counts. The redirect to / leaves the token out of the
  // address, and the cookie carries the session from then on.
  Reply r = roundTrip(port, request("GET", "/?t=" + app->token + "&t=other", ""));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.headers[http::field::location], "/");
  EXPECT_EQ(r.headers[http::field::set_cookie],
            "rudizov_irizidu=" + app->token + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(r.headers["X-Frame-Options"], "DENY");

  Reply page = roundTrip(port, request("GET", "/", cookie()));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Dizudor Izedirav</title>"), std::string::npos);
}

TEST_F(Gate, InterfaceFilesCarryTheirContentTypesAndHeadHasNoBody) {
  for (auto [path, type] : {std::pair{"/logo.png", "image/png"}, std::pair{"/logo.svg", "image/svg+xml"},
                            std::pair{"/", "text/html; charset=utf-8"}}) {
    SCOPED_TRACE(path);
    Reply get = roundTrip(port, request("GET", path, cookie()));
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.headers[http::field::content_type], type);
    Reply head = roundTrip(port, request("HEAD", path, cookie()));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers[http::field::content_length], std::to_string(get.body.size()));
  }
}

TEST_F(Gate, StateAnswersWithTheLibraryNoJobsAndTheVersion) {
  Reply r = roundTrip(port, request("GET", "/api/state", cookie()));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers[http::field::content_type], "application/json; charset=utf-8");
  auto j = nlohmann::ordered_json::parse(r.body);
  // ordered_json keeps the order of the text; plain json sorts its keys and would put jobs first.
  EXPECT_EQ(j.begin().key(), "state");
  EXPECT_EQ(j["jobs"], nlohmann::ordered_json::object());
  EXPECT_EQ(j["version"], "1.0.2");
  EXPECT_EQ(j["state"]["settings"]["country"], "PT");
  EXPECT_EQ(r.body.back(), '\n');
}

TEST(GateHelpers, JsonRepliesEscapeMarkupAndLineSeparators) {
  nlohmann::ordered_json v = {{"t", "<b>&\xe2\x80\xa8</b>"}};
  EXPECT_EQ(encodeJSON(v), "{\"t\":\"\\u003cb\\u003e\\u0026\\u2028\\u003c/b\\u003e\"}");
}

TEST(GateHelpers, TokenIsSixtyFourLowerHexDigitsAndComparedWhole) {
  std::string t = randomToken();
  ASSERT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t, randomToken());
  EXPECT_TRUE(equalToken(t, t));
  EXPECT_FALSE(equalToken(t, t.substr(0, 63)));
  EXPECT_FALSE(equalToken(t, t + "0"));
  std::string last = t;
  // Swaps the last digit for a different valid one, f to 0 or 0 to 1, so the only difference sits
  // at the very end.
  last.back() = last.back() == '0' ? '1' : '0';
  EXPECT_FALSE(equalToken(t, last));
  EXPECT_FALSE(equalToken(t, ""));
}

struct AnyBody {
  nlohmann::json value;
};
void fields(Is<AnyBody> auto& b, auto&& m) { m("value", b.value); }

// Bodies read as free JSON (readJSON) and into records (decode) refuse nesting
// beyond the bound as bad requests, at once and whatever the depth.
TEST(GateBodies, NestingBeyondTheBoundIsABadRequest) {
  // /free takes the readJSON way, other paths go through decode. Both allow 1 << 20 = 1048576
  // bytes and the largest body here is about 200 kB, so a refusal comes from depth and not from
  // size.
  auto listening = HttpServer::listen([](Request& r, ResponseWriter& w) {
    if (r.path == "/free") {
      auto v = readJSON(r, 1 << 20);
      if (!v) return fail(w, 400, v.error().message);
      return jsonTextResponse(w, v->dump());
    }
    AnyBody b;
    if (auto d = decode(r, b, 1 << 20); !d) return fail(w, 400, d.error().message);
    jsonTextResponse(w, b.value.dump());
  });
  ASSERT_TRUE(listening);
  auto server = std::move(*listening);
  std::thread serving([&] { (void)server->serve(); });
  auto port = static_cast<uint16_t>(std::stoi(server->host().substr(server->host().find(':') + 1)));
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };

  struct Case {
    const char* label;
    std::string path, body;
    std::string echoed;  // empty: refused with "pedido inválido"
  };
  const std::string atBound = arrays(kMaxJsonDepth);
  // The bound applies to the member's own value: the object around it does not count, so value may
  // nest as deep as a bare document. Text after the first complete value is ignored, even 1000
  // unclosed brackets.
  const Case cases[] = {
      {"free: at the bound", "/free", atBound, atBound},
      {"free: one over", "/free", arrays(kMaxJsonDepth + 1), ""},
      {"free: 100000 deep", "/free", arrays(100000), ""},
      {"free: only the first value counts", "/free", "[1] " + std::string(1000, '['), "[1]"},
      {"record: member at the bound", "/record", "{\"value\":" + atBound + "}", atBound},
      {"record: member one over", "/record", "{\"value\":" + arrays(kMaxJsonDepth + 1) + "}", ""},
      {"record: member 100000 deep", "/record", "{\"value\":" + arrays(100000) + "}", ""},
      {"record: an unknown member is skipped at any depth", "/record",
       "{\"other\":" + arrays(100000) + ",\"value\":7}", "7"},
  };
  for (const auto& c : cases) {
    auto reply = roundTrip(port, "POST " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                     std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" + c.body);
    if (c.echoed.empty()) {
      EXPECT_EQ(reply.status, 400) << c.label;
      EXPECT_EQ(reply.body, "{\"error\":\"pedido inválido\"}\n") << c.label;
    } else {
      EXPECT_EQ(reply.status, 200) << c.label;
      EXPECT_EQ(reply.body, c.echoed + "\n") << c.label;
    }
  }
  server->close();
  serving.join();
}

}  // namespace
