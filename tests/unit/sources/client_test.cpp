/*
 * Sends requests through a real fetcher to a fake HTTPS service and checks both the reply and what
 * reached the service. One service and one fetcher serve the whole suite, and the service is reset
 * before each test. The fetcher is created last, after the environment variables that carry the
 * certificate path and the host mapping are set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "fetch_world.h"
#include "sources/fetcher.h"

using nlohmann::json;
using testing::EndsWith;

namespace {

// A world of its own: these cases look at what reached it.
class ClientRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new FetchWorld();
    setenv("DIZUDOR_TEST_CA", world->ca.c_str(), 1);
    std::string hosts = "service.fake.test=203.0.113.40@" + std::to_string(world->port);
    setenv("DIZUDOR_TEST_HOSTS", hosts.c_str(), 1);
    fetcher = newFetcher().release();
  }
  // Deletes in reverse order of creation, so the world outlives the fetcher that talks to it.
  static void TearDownTestSuite() {
    delete fetcher;
    delete world;
  }
  void SetUp() override { world->reset(); }
  // Static because GoogleTest builds a new fixture object for each test, while these two last for
  // the suite.
  static FetchWorld* world;
  static Fetcher* fetcher;
};
FetchWorld* ClientRequests::world = nullptr;
Fetcher* ClientRequests::fetcher = nullptr;

// A status of 500 is a normal result, not an error. The reply is far shorter than the limit of
// 1000, so it is not marked as cut.
TEST_F(ClientRequests, PostCarriesItsBodyAndHeaders) {
  world->routes(json::array({{{"host", "service.fake.test"}, {"path", "/op"}, {"status", 500}, {"body", R"({"error":"x"})"}}}));
  ClientRequest req;
  req.method = "POST";
  req.address = "https://service.fake.test/op";
  req.headers["Content-Type"] = {"application/json"};
  req.headers["Authorization"] = {"Bearer abc"};
  req.body = std::string(5000, 'a');  // beyond the size at which an Expect would be sent
  req.followRedirects = false;
  auto got = fetcher->call(Context{}, req, 1000);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(got->body, R"({"error":"x"})");
  EXPECT_FALSE(got->cut);
  json seen = world->requests("service.fake.test");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["headers"]["content-length"], "5000");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer abc");
  EXPECT_FALSE(seen[0]["headers"].contains("expect"));
}

// With followRedirects off, a redirect becomes an error that names the method and address. The
// single recorded request shows that /next was not asked for.
TEST_F(ClientRequests, RefusedRedirectSendsNothingMore) {
  world->routes(json::array({{{"host", "service.fake.test"}, {"path", "/op"}, {"redirect", "https://service.fake.test/next"}},
                             {{"host", "service.fake.test"}, {"path", "/next"}, {"body", "{}"}}}));
  ClientRequest req;
  req.method = "POST";
  req.address = "https://service.fake.test/op";
  req.body = "{}";
  req.followRedirects = false;
  auto got = fetcher->call(Context{}, req, 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Post \"https://service.fake.test/op\": redirecionamento não permitido");
  EXPECT_EQ(world->requests("service.fake.test").size(), 1u);
}

// The service sends 300000 bytes. A limit of 299999 returns that many and sets cut; a limit of
// 300000 returns the whole body with cut unset, so reaching the limit exactly is not a cut.
TEST_F(ClientRequests, BodyCutAtTheLimit) {
  world->routes(json::array({{{"host", "service.fake.test"}, {"path", "/big"}, {"size", 300000}}}));
  ClientRequest req;
  req.address = "https://service.fake.test/big";
  for (size_t limit : {size_t(299999), size_t(300000)}) {
    auto got = fetcher->call(Context{}, req, limit);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body.size(), limit);
    EXPECT_EQ(got->cut, limit < 300000) << limit;
  }
}

TEST_F(ClientRequests, PlainHttpNeverLeaves) {
  ClientRequest req;
  req.address = "http://service.fake.test/op";
  auto got = fetcher->call(Context{}, req, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kNotPublicHTTPS);
  EXPECT_TRUE(world->requests("service.fake.test").empty());
}

}  // namespace
