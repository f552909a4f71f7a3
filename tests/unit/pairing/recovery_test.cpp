/*
 * Tests the recovery side of pairing: the values derived from a secret, the request posted and how
 * its reply is read, and what the manager refuses by itself. The fixture tests share one fake
 * service and one fetcher across the suite. A test usually sets a reply with script(), sends the
 * request with call() and reads what arrived through log(). SetUp() resets the service before each
 * test, so exact log sizes and positions can be asserted.
 */
#include "pairing/recovery.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../sources/fetch_world.h"
#include "library/crypto.h"
#include "library/store.h"
#include "pairing/pair.h"
#include "pairing/pair_manager.h"
#include "pairing/pair_rpc.h"
#include "secrets/base64.h"
#include "sources/fetcher.h"

using nlohmann::json;

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each pair of digits becomes one byte, so 64 digits give 32 bytes. A lone last digit is dropped,
// and std::stoi throws when it can read no digit from a pair.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Values worked out with the openssl command line, apart from this code.
TEST(RecoveryValues, DigestProofAndHandOver) {
  std::string id = recoveryDigest(kSecret);
  EXPECT_EQ(id, "a8ae6e6ee929abea3afcfc5258c8ccd6f85273e0d4626d26c7279f3250f77c8e");
  EXPECT_EQ(recoveryProof(kSecret, id, "A1BA13C7DCAF8846544503BE9A28BE30", "ref-7"),
            "f12d99fdc74287b9b7c092b27c128da2ac5c0993c65cede4e57f3d7613135589");
  // The final 0 only moves from the fingerprint to the reference, so the two joined strings are
  // the same; equal proofs would mean the boundary is not covered.
  EXPECT_NE(recoveryProof(kSecret, id, "A15794800E5E8519B901E5C267D1234", "0ref-7"),
            recoveryProof(kSecret, id, "A1BA13C7DCAF8846544503BE9A28BE30", "ref-7"))
      << "the line feeds keep fingerprint and reference apart";

  const std::string library(32, '\x3c');
  auto sealed = recoveryHandover(kSecret, id, library);
  ASSERT_TRUE(sealed) << sealed.error().message;
  // The key is a constant rather than derived here, so a change in how recoveryHandover() derives
  // it, or in its label, makes unseal() fail.
  std::string wrap = unhex("af0a5ec1a8051c3c08bbb049caf78cec65635e21281c6eed588ccda6e76c9f73");
  auto opened = unseal(wrap, *sealed, "brivane-recovery-v1:" + id);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, library);
  EXPECT_FALSE(unseal(wrap, *sealed, "brivane-recovery-v1:" + recoveryDigest("other")));
}

// A curl write callback: it can run several times for one body, hence append, and returning
// another count than it was given aborts the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The recovery endpoint of the fake service on pairing.fake.test, answering
// with scripted replies.
class RecoveryCall : public ::testing::Test {
 protected:
  // The world must exist first because the variables carry its CA and port; they are set before
  // newFetcher() so the fetcher has them from construction on. The static pointers own both
  // objects until TearDownTestSuite().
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

  // Uses curl directly, so control traffic bypasses the fetcher under test. A reply that is not
  // JSON gives a discarded value instead of an exception.
  static json control(const std::string& method, const std::string& path, const std::string& body = "") {
    CURL* easy = curl_easy_init();
    std::string out, url = "http://127.0.0.1:" + std::to_string(world->controlPort) + path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    // An empty string makes curl ignore proxy variables in the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (method == "POST") {
      // curl keeps only the pointer, so body must outlive curl_easy_perform().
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
  static void script(json entry) {
    entry["op"] = "recovery";
    control("POST", "/pairing/script", entry.dump());
  }
  static json log() { return control("GET", "/pairing/log?op=recovery"); }
  static Result<RecoveryFields> call(std::string_view action, const RecoveryFields& data = {}) {
    return recoveryRPC(*fetcher, Context{}, "tok-9", action, recoveryDigest(kSecret), data);
  }

  static FetchWorld* world;
  static Fetcher* fetcher;
};
FetchWorld* RecoveryCall::world = nullptr;
Fetcher* RecoveryCall::fetcher = nullptr;

TEST_F(RecoveryCall, PostsActionIdAndDataUnderTheBearerAndKeepsTextMembers) {
  script({{"body", {{"status", "staged"}, {"proof", "ab"}, {"count", 5}, {"nested", {{"a", "b"}}}, {"list", {"x"}}}}});
  auto got = call("approve", {{"fingerprint", "F1"}, {"wrapped", "c2VhbGVk"}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (RecoveryFields{{"proof", "ab"}, {"status", "staged"}}));
  json seen = log();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/functions/v1/podcasts-recovery");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok-9");
  EXPECT_EQ(seen[0]["text"], R"({"action":"approve","id":")" + recoveryDigest(kSecret) +
                                 R"(","data":{"fingerprint":"F1","wrapped":"c2VhbGVk"}})");

  script({{"body", json::object()}});
  ASSERT_TRUE(call("start"));
  // Index 1, as this test's first request is still logged. Empty data must go out as {}, neither
  // null nor left out.
  EXPECT_EQ(log()[1]["body"]["data"], json::object());
}

// A non-empty text in error fails the call with that text, even under a 200. An empty or non-text
// error does not count, and then a 500 gives kRecoveryUnavailable, as does a reply that is not one
// whole JSON object.
TEST_F(RecoveryCall, TheServiceErrorThenTheStatusDecide) {
  std::string unavailable(kRecoveryUnavailable);
  // The JSON around the padding takes 13 bytes, 11 before it and 2 after, so this reply is exactly
  // as long as the limit. The last case is 13 bytes longer and loses its closing quote and brace
  // when cut.
  std::string padded = R"({"status":")" + std::string(kRecoveryReplyLimit - 13, 'p') + R"("})";
  ASSERT_EQ(padded.size(), kRecoveryReplyLimit);
  struct Case {
    const char* what;
    json entry;
    std::string error;  // empty: success
  } cases[] = {
      {"an empty error with 200", {{"body", {{"error", ""}, {"status", "started"}}}}, ""},
      {"an empty error with 500", {{"body", {{"error", ""}}}, {"status", 500}}, unavailable},
      {"an error with 200", {{"body", {{"error", "recovery_not_found"}}}, {"status", 200}}, "recovery_not_found"},
      {"an error with 404", {{"body", {{"error", "Pedido desconhecido"}}}, {"status", 404}}, "Pedido desconhecido"},
      {"an error that is not text", {{"body", {{"error", 7}, {"status", "started"}}}}, ""},
      {"an empty object with 500", {{"body", json::object()}, {"status", 500}}, unavailable},
      {"not JSON", {{"raw", "<html>oops</html>"}}, unavailable},
      {"an array", {{"raw", R"(["error"])"}}, unavailable},
      {"text after the object", {{"raw", R"({"status":"started"} x)"}}, unavailable},
      {"a body at the limit", {{"raw", padded}}, ""},
      {"a body cut at the limit", {{"raw", R"({"status":")" + std::string(kRecoveryReplyLimit, 'p') + R"("})"}}, unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(c.entry);
    auto got = call("desktop_status");
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST_F(RecoveryCall, ARedirectIsNotFollowed) {
  // The target is the same host and path, so even a redirect within the service is refused.
  script({{"redirect", "https://pairing.fake.test/functions/v1/podcasts-recovery?again"}});
  auto got = call("start");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.ends_with("redirecionamento não permitido")) << got.error().message;
  EXPECT_EQ(log().size(), 1u);
}

// What the manager refuses on its own, in its order, with nothing sent.
TEST_F(RecoveryCall, RefusalsComeBeforeAnyServiceCall) {
  // mkdtemp() writes the final name into its argument, so this must be a writable array.
  char tmpl[] = "/tmp/recovery-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  auto store = loadStore(tmpl);
  ASSERT_TRUE(store) << store.error().message;
  const std::string goodKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // The row that is both temporary and has a bad key fixes the order: recovery() complains about
  // the device before the key, while sync() reports the key. An empty syncError leaves the sync
  // calls out for that row.
  struct Case {
    const char* what;
    Credentials creds;
    bool temporary;
    std::string recoveryError, syncError;
  } cases[] = {
      {"not paired", {}, false, "Computador não emparelhado", "Computador não emparelhado"},
      {"temporary", {"tok", goodKey, 4821, "marta", "d"}, true, "A recuperação exige um dispositivo de confiança.", ""},
      {"temporary, and a bad key", {"tok", "AAAA", 4821, "marta", "d"}, true,
       "A recuperação exige um dispositivo de confiança.", "chave local inválida"},
      {"a key of 31 bytes", {"tok", base64Encode(std::string(31, 'k')), 4821, "marta", "d"}, false,
       "Chave da biblioteca indisponível", "chave local inválida"},
      {"a key that is not base64", {"tok", "not base64!", 4821, "marta", "d"}, false,
       "Chave da biblioteca indisponível", "chave local inválida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PairManager m(**store, *fetcher);
    m.creds = c.creds;
    m.temporary = c.temporary;
    for (std::string_view action : {"start", "status", "approve", "cancel"}) {
      auto r = m.recovery(Context{}, action, "AB");
      ASSERT_FALSE(r) << action;
      EXPECT_EQ(r.error().message, c.recoveryError) << action;
    }
    if (!c.syncError.empty()) {
      for (std::string_view direction : {"inspect", "send", "receive"}) {
        auto r = m.sync(Context{}, direction, 0);
        ASSERT_FALSE(r) << direction;
        EXPECT_EQ(r.error().message, c.syncError) << direction;
      }
    }
  }
  // Unlike log(), this has no op filter, so a sync request would be counted too.
  EXPECT_EQ(control("GET", "/pairing/log").size(), 0u);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
