#include "pairing/pair_rpc.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "../sources/fetch_world.h"
#include "sources/fetcher.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const std::string kStartAddress = "https://pairing.fake.test/functions/v1/podcasts-pairing/start";

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The pairing service answering through the fake world's pairing.fake.test.
class PairCall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new FetchWorld();
    setenv("DIZUDOR_TEST_CA", world->ca.c_str(), 1);
    std::string hosts = "pairing.fake.test=203.0.113.30@" + std::to_string(world->port);
    setenv("DIZUDOR_TEST_HOSTS", hosts.c_str(), 1);
    setenv("DIZUDOR_TEST_PAIRING_BASE", "https://pairing.fake.test", 1);
    fetcher = newFetcher().release();
  }
  static void TearDownTestSuite() {
    delete fetcher;
    delete world;
    unsetenv("DIZUDOR_TEST_PAIRING_BASE");
  }
  void SetUp() override { control("POST", "/reset"); }

  static json control(const std::string& method, const std::string& path, const std::string& body = "") {
    CURL* easy = curl_easy_init();
    std::string out, url = "http://127.0.0.1:" + std::to_string(world->controlPort) + path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    EXPECT_EQ(rc, CURLE_OK) << path;
    return json::parse(out, nullptr, false);
  }
  static void script(const json& entry) { control("POST", "/pairing/script", entry.dump()); }
  static json log() { return control("GET", "/pairing/log"); }

  static FetchWorld* world;
  static Fetcher* fetcher;
};
FetchWorld* PairCall::world = nullptr;
Fetcher* PairCall::fetcher = nullptr;

TEST_F(PairCall, PostsTheBodyUnderTheBearerAndDecodesTheReply) {
  script({{"op", "start"}, {"body", {{"expires_in", 300}, {"status", "pending"}}}});
  auto got = pairRPC(*fetcher, Context{}, "start", "tok-123", ordered_json{{"code", "AB"}, {"label", "Linux"}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->expiresIn, 300);
  EXPECT_EQ(got->status, "pending");
  json seen = log();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/functions/v1/podcasts-pairing/start");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok-123");
  EXPECT_EQ(seen[0]["text"], R"({"code":"AB","label":"Linux"})");
}

TEST_F(PairCall, FailuresInTheServicesWordsOrOurs) {
  const std::string big = std::string(R"({"status":"pending","pad":")");
  auto sized = [&](size_t n) { return big + std::string(n - big.size() - 2, 'x') + "\"}"; };
  struct Case {
    const char* what;
    json entry;
    std::string error;  // empty: success
  } cases[] = {
      {"the service's error wins over the status", {{"status", 500}, {"body", {{"error", "session_expired"}}}},
       "session_expired"},
      {"a code with a client status", {{"status", 410}, {"body", {{"error", "pair_expired"}}}}, "pair_expired"},
      {"no error text: the status", {{"status", 500}, {"body", json::object()}}, "serviço HTTP 500"},
      {"an empty error text is no error", {{"status", 503}, {"body", {{"error", ""}}}}, "serviço HTTP 503"},
      {"not JSON under 200", {{"status", 200}, {"raw", "<html>ok</html>"}}, std::string(kServiceUnavailable)},
      {"not JSON under 503", {{"status", 503}, {"raw", "Service Unavailable"}}, std::string(kServiceUnavailable)},
      {"a wrong member type", {{"status", 200}, {"body", {{"identity", "42"}}}}, std::string(kServiceUnavailable)},
      {"a reply of exactly the limit", {{"status", 200}, {"raw", sized(kPairReplyLimit)}}, ""},
      {"a reply cut at the limit", {{"status", 200}, {"raw", sized(kPairReplyLimit + 1)}},
       std::string(kServiceUnavailable)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    json entry = c.entry;
    entry["op"] = "poll";
    script(entry);
    auto got = pairRPC(*fetcher, Context{}, "poll", "t", ordered_json{{"code", "X"}});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->status, "pending");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST_F(PairCall, ARedirectIsRefusedWithNoSecondRequest) {
  script({{"op", "start"}, {"redirect", "https://pairing.fake.test/functions/v1/podcasts-pairing/poll"}});
  auto got = pairRPC(*fetcher, Context{}, "start", "t", ordered_json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Post \"" + kStartAddress + "\": redirecionamento não permitido");
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(PairCall, TransportFailuresComeBackUnchanged) {
  script({{"op", "start"}, {"drop", true}});
  auto got = pairRPC(*fetcher, Context{}, "start", "t", ordered_json::object());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, testing::StartsWith("Post \"" + kStartAddress + "\": "));

  std::stop_source gone;
  gone.request_stop();
  auto cancelled = pairRPC(*fetcher, Context{gone.get_token(), std::nullopt}, "start", "t", ordered_json::object());
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled.error().message, testing::StartsWith("Post \"" + kStartAddress + "\": "));
}

TEST_F(PairCall, AnEncodingErrorIsReturnedAndNothingIsSent) {
  ordered_json deep = ordered_json::array();
  for (size_t i = 0; i < kMaxJsonDepth + 10; i++) deep = ordered_json::array({deep});
  auto got = pairRPC(*fetcher, Context{}, "start", "t", ordered_json{{"x", deep}});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, testing::Not(testing::HasSubstr("Post")));
  EXPECT_EQ(log().size(), 0u);
}

TEST(ServiceBase, TheOptionOverTheSeamOverTheBuiltIn) {
  unsetenv("DIZUDOR_TEST_PAIRING_BASE");
  std::string builtIn = pairingServiceBase();
  EXPECT_TRUE(validServiceBase(builtIn)) << builtIn;
  setenv("DIZUDOR_TEST_PAIRING_BASE", "https://seam.test/", 1);
  EXPECT_EQ(pairingServiceBase(), "https://seam.test");
  setPairingServiceBase("https://chosen.test/prefix/");
  EXPECT_EQ(pairingServiceBase(), "https://chosen.test/prefix");
  setPairingServiceBase("");
  unsetenv("DIZUDOR_TEST_PAIRING_BASE");
  EXPECT_EQ(pairingServiceBase(), builtIn);

  for (const char* good : {"https://sync.example.org", "HTTPS://sync.example.org:443/base"})
    EXPECT_TRUE(validServiceBase(good)) << good;
  for (const char* bad : {"http://sync.example.org", "https://sync.example.org:8443", "https://user@sync.example.org",
                          "https://sync.example.org/?x=1", "https://sync.example.org/#top", "sync.example.org", ""})
    EXPECT_FALSE(validServiceBase(bad)) << bad;
}

}  // namespace
