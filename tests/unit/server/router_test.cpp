/*
 * Checks API dispatch without sockets: the fixture builds an app over a fresh store, and call()
 * hands an in-memory request straight to app->api, so no cookie or origin is needed. Two tests
 * loop over routeTable() itself, which means a route added there is checked for its methods and
 * body limit too. The others cover exact path matching and the replies of read-only routes.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "server/gate.h"
#include "server/recorder.h"
#include "shell/app.h"
#include "sources/fetcher.h"

namespace fs = std::filesystem;

namespace {

class RouteTable : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("router-" + randomToken().substr(0, 12));
    fs::create_directories(dir);
    auto store = loadStore(dir);
    ASSERT_TRUE(store) << store.error().message;
    app = newApp(std::move(*store), newFetcher(), "127.0.0.1:1");
  }
  void TearDown() override {
    app.reset();
    fs::remove_all(dir);
  }
  Recorder::Reply call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Recorder::serve([this](Request& r, ResponseWriter& w) { app->api(r, w); }, method, target, body);
  }
  fs::path dir;
  std::shared_ptr<App> app;
};

// A JSON object of exactly n bytes.
std::string objectOfSize(size_t n) {
  std::string s = "{\"pad\":\"\"}";
  // The empty object is 10 bytes and index 8 is the closing quote of its value, so the padding
  // lands inside the string: n = 12 inserts two x. n must be at least 10, as the subtraction is
  // unsigned.
  s.insert(8, n - s.size(), 'x');
  return s;
}

TEST_F(RouteTable, EachPathAnswersOnlyItsMethods) {
  std::map<std::string_view, std::set<std::string_view>> methods;
  // A path may have several rows, so its methods are gathered first and only the remaining ones
  // must give 405.
  for (const Route& row : routeTable()) methods[row.path].insert(row.method);
  ASSERT_FALSE(methods.empty());
  for (const auto& [path, allowed] : methods) {
    for (std::string_view m : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"}) {
      if (allowed.count(m)) continue;
      auto r = call(m, path);
      EXPECT_EQ(r.status, 405) << m << " " << path;
      if (m != "HEAD") EXPECT_EQ(r.body, "{\"error\":\"método inválido\"}\n") << m << " " << path;
      EXPECT_EQ(r.headers[http::field::content_type], "application/json; charset=utf-8") << path;
    }
  }
}

TEST_F(RouteTable, PathsMatchExactly) {
  for (std::string_view target : {"/api/", "/api/nothing", "/api/state/", "/api/State", "/api/stat", "/api/statex",
                                  "/api//state", "/api/alive.json"}) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
  // The query string takes no part in the match.
  auto alive = call("GET", "/api/alive?x=1");
  EXPECT_EQ(alive.status, 200);
  EXPECT_EQ(alive.body, "{\"ok\":true}\n");
}

TEST_F(RouteTable, BodiesOneByteOverTheirLimitAreRefused) {
  // The sync route reads its body only once a pairing exists.
  const std::set<std::string_view> unread = {"/api/listening-sync"};
  int checked = 0;
  for (const Route& row : routeTable()) {
    if (row.bodyLimit == 0 || unread.count(row.path)) continue;
    auto over = call(row.method, row.path, objectOfSize(row.bodyLimit + 1));
    EXPECT_EQ(over.status, 400) << row.path;
    EXPECT_EQ(over.body, "{\"error\":\"pedido inválido\"}\n") << row.path;
    // A pairing start at its limit would go out to the service.
    if (row.path != "/api/pair-start") {
      // At the limit the route may still reject the padded object for its content, so only the
      // error text of an oversized body is ruled out.
      auto at = call(row.method, row.path, objectOfSize(row.bodyLimit));
      EXPECT_NE(at.body, "{\"error\":\"pedido inválido\"}\n") << row.path << " refused at its limit";
    }
    checked++;
  }
  // Keeps the test from passing with hardly a route checked.
  EXPECT_GE(checked, 10);
}

TEST_F(RouteTable, ReadOnlyRoutesNeedNoBody) {
  auto state = call("GET", "/api/state");
  EXPECT_EQ(state.status, 200);
  // rfind from position 0 can only match at the start, so state must be the first member; the
  // closing brace in the next check makes version the last.
  EXPECT_EQ(state.body.rfind("{\"state\":", 0), 0u);
  EXPECT_NE(state.body.find("\"version\":\"1.0.2\"}"), std::string::npos);
  auto space = call("GET", "/api/space-by-podcast");
  EXPECT_EQ(space.body, "[]\n");
}

}  // namespace
