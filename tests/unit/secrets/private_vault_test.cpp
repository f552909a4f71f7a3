/*
 * Drives the private vault through App::api: a JSON request with an operation, a scope, a key and
 * perhaps a value goes in, and a status and a JSON answer come out. The fixture builds an App over
 * a fresh folder, sets its pairing by hand and supplies the local key, so tests can inspect,
 * damage or plant sealed files under that folder and ask again. A few tests call the key check,
 * the value check or PrivateVault directly. The key source is global and refers to the fixture, so
 * it has to be removed before the fixture goes away.
 */
#include "secrets/private_vault.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pairing/pair_manager.h"
#include "secrets/protect.h"
#include "server/gate.h"
#include "server/recorder.h"
#include "shell/app.h"
#include "sources/fetcher.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kDevice = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// The scope is the identity number, a colon and the device id. It has to agree with the
// credentials that SetUp gives the pairing, or requests are answered with 403.
constexpr const char* kScope = "4821:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// SHA-256 of kScope, worked out apart from the program.
constexpr const char* kScopeFolder = "4cffd9987ec4823f72b39ae09ce2d3f077dde0138945c8b9bcea110a32521bd0";
constexpr const char* kAuthFailure = "falha na autenticação dos dados cifrados";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Everything in the scope's folder that is not an item: what a write left behind.
std::vector<std::string> strays(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".vault-")) out.push_back(e.path().filename());
  return out;
}

// A program whose pairing the test sets, whose local key is the test's own,
// and the vault route reached through the route table.
class Vault : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random part in the name keeps tests that run at the same time out of each other's folders.
    dir = fs::temp_directory_path() / ("vault-" + randomToken().substr(0, 12));
    fs::create_directories(dir);
    auto store = loadStore(dir);
    ASSERT_TRUE(store) << store.error().message;
    app = newApp(std::move(*store), newFetcher(), "127.0.0.1:1");
    app->pair->creds = Credentials{"bearer", "", 4821, "marta", kDevice};
    // The callback reads keyError at each call, so a test can make the key unavailable and bring
    // it back while the App stays the same. The key bytes are fixed, which lets a test seal its
    // own file with protectLocal and have the vault open it.
    setLocalKeySource([this](bool) -> Result<LocalKey> {
      if (!keyError.empty()) return err(keyError);
      LocalKey k;
      k.bytes.fill(7);
      return k;
    });
  }
  void TearDown() override {
    // The source captured this, so it is cleared while the fixture still exists. The App is
    // released before its folder is deleted.
    setLocalKeySource({});
    app.reset();
    fs::remove_all(dir);
  }

  struct Answer {
    int status;
    json body;
  };
  Answer call(json request, std::string_view method = "POST") {
    auto r = Recorder::serve([this](Request& q, ResponseWriter& w) { app->api(q, w); }, method, "/api/private-vault",
                             request.dump());
    // With exceptions turned off, an answer that is not JSON parses to a discarded value. It then
    // fails the comparison in the test and does not throw out of the helper.
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  Answer op(std::string_view name, std::string_view key, std::optional<json> value = std::nullopt,
            std::string_view scope = kScope) {
    json request = {{"op", name}, {"scope", scope}, {"key", key}};
    // Without a value the field is left out altogether, which is a different request from one that
    // carries a JSON null.
    if (value) request["value"] = *value;
    return call(request);
  }

  fs::path scopeDir() const { return dir / "private-chat-v2" / kScopeFolder; }

  fs::path dir;
  std::shared_ptr<App> app;
  std::string keyError;
};

const json kRequestInvalid = {{"error", "request_invalid"}};
const json kSessionExpired = {{"error", "session_expired"}};

TEST(ItemKey, LettersDigitsUnderscoreAndHyphenUpTo120) {
  // 120 characters is the longest key and 121 one too many. The strings with an explicit length
  // keep their NUL byte, which a plain literal would cut off. "%2e%2e" is refused for its percent
  // signs, as a key is not URL-decoded.
  for (std::string k : {std::string("a"), std::string("msg-12-0001"), std::string("_"), std::string("-"),
                        std::string("identity"), std::string(120, 'z'), std::string("0123456789_-abc")})
    EXPECT_TRUE(validItemKey(k)) << k;
  for (std::string k : {std::string(), std::string(121, 'a'), std::string("A"), std::string("msg-A"),
                        std::string("a.b"), std::string("."), std::string(".."), std::string("a/b"), std::string("/"),
                        std::string("a\\b"), std::string("a\0b", 3), std::string("\0", 1), std::string("a b"),
                        std::string("a\n"), std::string("peça"), std::string("%2e%2e")})
    EXPECT_FALSE(validItemKey(k)) << k;
}

TEST(VaultValue, OneJsonValueOfAtMost32768Bytes) {
  // The two quotes count towards the size: text(32768) holds 32,766 letters, the largest accepted
  // value, and text(32769) holds one more.
  auto text = [](size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; };
  for (std::string v : {std::string("42"), std::string("null"), std::string("{\"a\":[1,true]}"), text(32768)})
    EXPECT_TRUE(validVaultValue(v)) << v.substr(0, 20);
  for (std::string v : {std::string(), text(32769), std::string("{"), std::string("42 43"), std::string("nul"),
                        std::string("'x'"), std::string("[1,]")})
    EXPECT_FALSE(validVaultValue(v)) << v.substr(0, 20);
}

TEST_F(Vault, StoresReadsListsAndDeletes) {
  // A key that was never stored reads as null and is not an error. Deleting such a key succeeds as
  // well, so a caller need not check for it first.
  EXPECT_EQ(op("get", "identity").body, json({{"value", nullptr}}));
  EXPECT_EQ(op("put", "identity", 42).body, json({{"ok", true}}));
  auto got = op("get", "identity");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, json({{"value", 42}}));

  const json message = {{"text", "olá <b>"}, {"at", 1700000000000}, {"nested", {1, 2.5, nullptr}}};
  // The keys are stored out of order to show that a listing is sorted. "msg-71-0001" shares the
  // start "msg-7" but not the hyphen after it, so the prefix "msg-7-" must leave it out.
  for (std::string k : {"msg-7-0002", "msg-7-0001", "msg-71-0001", "msg-8-0001"})
    ASSERT_EQ(op("put", k, message).status, 200);
  // A second put under the same key replaces the value, so the listing below has two rows and not
  // three.
  EXPECT_EQ(op("put", "msg-7-0002", "replaced").status, 200);
  auto rows = op("list", "msg-7-");
  EXPECT_EQ(
      rows.body,
      json({{"rows", {{{"key", "msg-7-0001"}, {"value", message}}, {{"key", "msg-7-0002"}, {"value", "replaced"}}}}}));
  EXPECT_EQ(op("list", "msg-9-").body, json({{"rows", json::array()}}));

  EXPECT_EQ(op("delete", "msg-7-0001").body, json({{"ok", true}}));
  EXPECT_EQ(op("get", "msg-7-0001").body, json({{"value", nullptr}}));
  EXPECT_EQ(op("delete", "never-stored").body, json({{"ok", true}}));
  EXPECT_EQ(op("list", "msg-7-").body["rows"].size(), 1u);
  EXPECT_FALSE(fs::exists(scopeDir() / "msg-7-0001.sealed"));
  EXPECT_TRUE(strays(scopeDir()).empty());
}

TEST_F(Vault, ItemsAreSealedFilesInAPrivateFolderOfTheScope) {
  ASSERT_EQ(op("put", "peer-keys", {{"secret", "segredo-em-claro"}}).status, 200);
  fs::path file = scopeDir() / "peer-keys.sealed";
  std::string bytes = readFile(file);
  EXPECT_EQ(bytes.substr(0, 16), std::string("ZUZIRAD-AVIDO-1\0", 16));
  // A sealed file is 44 bytes longer than its JSON: 16 of magic, 12 of nonce and 16 of tag. The
  // text here is 29 bytes, which makes a file of 73.
  EXPECT_EQ(bytes.size(), std::string(R"({"secret":"segredo-em-claro"})").size() + 44);
  EXPECT_EQ(bytes.find("segredo"), std::string::npos);
  EXPECT_EQ(modeOf(dir / "private-chat-v2"), 0700u);
  EXPECT_EQ(modeOf(scopeDir()), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
}

// In several cases the scope is exactly what the credentials would spell, such as "0:" and the
// device for identity 0, or "4821:" with no device. Matching text is therefore not enough: the
// token, a positive identity and the device must all be there.
TEST_F(Vault, OnlyTheCurrentPairingsScopeIsServed) {
  struct Case {
    const char* name;
    Credentials creds;
    std::string scope;
  };
  const Case cases[] = {
      {"not paired", Credentials{}, kScope},
      {"not paired, empty scope", Credentials{}, ":"},
      {"another identity", Credentials{"bearer", "", 4821, "marta", kDevice}, std::string("4822:") + kDevice},
      {"another device", Credentials{"bearer", "", 4821, "marta", kDevice}, "4821:0f1e2d3c"},
      {"scope with a space", Credentials{"bearer", "", 4821, "marta", kDevice}, std::string(kScope) + " "},
      {"no token", Credentials{"", "", 4821, "marta", kDevice}, kScope},
      {"identity 0", Credentials{"bearer", "", 0, "marta", kDevice}, std::string("0:") + kDevice},
      {"negative identity", Credentials{"bearer", "", -4821, "marta", kDevice}, std::string("-4821:") + kDevice},
      {"no device", Credentials{"bearer", "", 4821, "marta", ""}, "4821:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->pair->creds = c.creds;
    for (const char* name : {"get", "put", "list", "delete", "other"}) {
      // A bad key as well: the pairing is judged first.
      for (const char* key : {"identity", "../x"}) {
        auto a = op(name, key, 1, c.scope);
        EXPECT_EQ(a.status, 403) << name;
        EXPECT_EQ(a.body, kSessionExpired) << name;
      }
    }
  }
  // A refused request must leave no trace, not even the empty top folder.
  EXPECT_FALSE(fs::exists(dir / "private-chat-v2"));
}

TEST_F(Vault, ABadKeyIsRefusedBeforeAnyFileIsTouched) {
  // The empty key is refused for list as well, so a listing needs a prefix of at least one
  // character. The NUL key has an explicit length of 6 and travels through JSON as an escape.
  const std::string keys[] = {
      "",     std::string(121, 'a'),     "Identity", "a.sealed", "..", ".", "a/b", "../../library", "/etc",
      "a\\b", std::string("msg\0-1", 6), "é"};
  for (const std::string& key : keys) {
    for (const char* name : {"get", "put", "list", "delete", "other"}) {
      auto a = call({{"op", name}, {"scope", kScope}, {"key", key}, {"value", 1}});
      EXPECT_EQ(a.status, 400) << name << " " << key;
      EXPECT_EQ(a.body, kRequestInvalid) << name << " " << key;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "private-chat-v2"));
  // The longest key that is allowed is a file like any other.
  ASSERT_EQ(op("put", std::string(120, 'k'), true).status, 200);
  EXPECT_TRUE(fs::exists(scopeDir() / (std::string(120, 'k') + ".sealed")));
}

TEST_F(Vault, PutRefusesMissingAndOversizedValues) {
  // The limit is on the JSON text, quotes included, while this returns the bare string.
  // text(32768) is 32,766 letters, and dumping it adds the two quotes.
  auto text = [](size_t bytes) { return std::string(bytes - 2, 'x'); };  // a JSON string of `bytes` bytes
  ASSERT_EQ(op("put", "draft", "earlier").status, 200);
  EXPECT_EQ(op("put", "draft").body, kRequestInvalid);
  EXPECT_EQ(op("put", "draft", text(32769)).body, kRequestInvalid);
  // Neither refused put may have touched the stored item.
  EXPECT_EQ(op("get", "draft").body, json({{"value", "earlier"}}));
  EXPECT_EQ(op("put", "draft", text(32768)).status, 200);
  EXPECT_EQ(op("get", "draft").body["value"].get<std::string>().size(), 32766u);
  EXPECT_EQ(op("other", "draft", 1).body, kRequestInvalid);
  // A value that is not JSON cannot come through the body; the vault refuses it itself.
  auto vault = PrivateVault::open(dir, kScope);
  ASSERT_TRUE(vault);
  for (std::string_view bad : {"", "{\"a\":", "42 43"})
    EXPECT_EQ(vault->put("draft", bad).error().message, "request_invalid");
  // The vault itself hands back the JSON text, so the quotes are still there. Through the route
  // the same value arrives parsed and is two bytes shorter.
  EXPECT_EQ(vault->get("draft").value(), "\"" + text(32768) + "\"");
}

TEST_F(Vault, ListPassesOverWhatIsNotAnItem) {
  ASSERT_EQ(op("put", "msg-3-b", "b").status, 200);
  ASSERT_EQ(op("put", "msg-3-a", "a").status, 200);
  fs::path d = scopeDir();
  // Each name planted from here on breaks one condition: being a regular file, ending in .sealed,
  // or having a valid key before that ending. "msg-3-e.f" fails for its dot and ".sealed" for its
  // empty key.
  fs::create_directory(d / "msg-3-folder.sealed");
  writeFile(d / "msg-3-plain", "not sealed");
  writeFile(d / "msg-3-c.sealed.tmp", "not sealed");
  writeFile(d / ".vault-0011.tmp", "not sealed");
  writeFile(d / "MSG-3-D.sealed", "not sealed");
  writeFile(d / "msg-3-e.f.sealed", "not sealed");
  writeFile(d / ".sealed", "not sealed");
  // The link leads to a genuine item that would open without an error, so following it would show
  // up as a third row.
  fs::create_symlink(d / "msg-3-a.sealed", d / "msg-3-link.sealed");
  // The planted files hold plain text, so trying to open one would turn the whole answer into an
  // error.
  EXPECT_EQ(op("list", "msg-3-").body,
            json({{"rows", {{{"key", "msg-3-a"}, {"value", "a"}}, {{"key", "msg-3-b"}, {"value", "b"}}}}}));
  // The same names one by one: only an item opens.
  EXPECT_EQ(op("get", "msg-3-folder").status, 500);
}

TEST_F(Vault, AChangedOrForeignFileIsAnError) {
  ASSERT_EQ(op("put", "msg-5-a", "a").status, 200);
  ASSERT_EQ(op("put", "msg-5-b", "b").status, 200);
  fs::path file = scopeDir() / "msg-5-b.sealed";
  std::string sealed = readFile(file);
  std::string changed = sealed;
  // Offsets 0 to 15 are the magic and 16 to 27 the nonce. The value "b" with its quotes takes 28
  // to 30, so this flips one bit in the last byte of the ciphertext.
  changed[30] ^= 1;
  // Sealing with the fixture's own key gives files that authenticate, so only their content or
  // size can be the reason for a refusal.
  auto seal = [](std::string_view payload) { return protectLocal(payload).value(); };
  // The largest file still read: 40,960 bytes sealing a JSON string.
  const std::string largest = "\"" + std::string(40960 - 44 - 2, 'x') + "\"";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"a changed byte", changed, kAuthFailure},
      {"cut short", sealed.substr(0, 16 + 27), "Registo de cofre inválido"},
      {"no magic", "{\"b\":1}", "Formato de cofre inválido"},
      {"sealed text that is not JSON", seal("{\"b\":"), "registo privado inválido"},
      {"sealed, one byte over the bound", seal(largest + " "), "registo privado inválido"},
      {"far over the bound", std::string(1 << 20, 'x'), "registo privado inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file, c.bytes);
    EXPECT_EQ(op("get", "msg-5-b").status, 500);
    EXPECT_EQ(op("get", "msg-5-b").body, json({{"error", c.error}}));
    // One bad item fails the whole listing, so the caller is not given a shorter list as if it
    // were complete. The item next to it can still be read by its own key.
    EXPECT_EQ(op("list", "msg-5-").body, json({{"error", c.error}}));
    EXPECT_EQ(op("get", "msg-5-a").body, json({{"value", "a"}}));
  }
  writeFile(file, seal(largest));
  // Takes the quotes off, as the route returns the parsed string.
  EXPECT_EQ(op("get", "msg-5-b").body, json({{"value", largest.substr(1, largest.size() - 2)}}));
}

TEST_F(Vault, AFailedPutKeepsTheEarlierValue) {
  ASSERT_EQ(op("put", "endpoint", "earlier").status, 200);

  // Without the key neither sealing nor opening works, and the key source's message reaches the
  // caller word for word. Once the key is back the earlier value must still be there.
  keyError = "Cofre do sistema indisponível.";
  EXPECT_EQ(op("put", "endpoint", "later").body, json({{"error", keyError}}));
  EXPECT_EQ(op("get", "endpoint").body, json({{"error", keyError}}));
  keyError.clear();
  EXPECT_EQ(op("get", "endpoint").body, json({{"value", "earlier"}}));

  // The disk refuses the new file part-way through writing it.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Passing the file size limit raises SIGXFSZ, which ends the process by default. While it is
  // ignored, the write fails with "File too large" and the vault can report it.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered, so the process may raise it again afterwards. The value needs
  // 10,000 + 2 + 44 = 10,046 bytes, so the write crosses 4,096 part-way.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = op("put", "endpoint", std::string(10000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  // The limit and the signal handling belong to the whole process, so both are restored before the
  // checks write anything.
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, json({{"error", "File too large"}}));
  EXPECT_EQ(op("get", "endpoint").body, json({{"value", "earlier"}}));
  EXPECT_TRUE(strays(scopeDir()).empty());
}

TEST_F(Vault, ARequestWaitsForThePairingManager) {
  std::unique_lock held(app->pair->mu);
  // The async policy gives the request a thread of its own. A deferred call would not start until
  // get().
  auto pending = std::async(std::launch::async, [this] { return op("put", "identity", 1); });
  // A timeout here means the request is still blocked on the mutex held above.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // A pairing that changes meanwhile is the one the request is judged by.
  app->pair->creds.deviceId = "another-device";
  // The lock has to be released before get(), which would otherwise wait for a request that is
  // itself waiting for the lock.
  held.unlock();
  auto answer = pending.get();
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, kSessionExpired);
}

TEST_F(Vault, OtherMethodsAndBrokenBodies) {
  auto got = Recorder::serve([this](Request& q, ResponseWriter& w) { app->api(q, w); }, "GET", "/api/private-vault");
  EXPECT_EQ(got.status, 405);
  // Compared as raw text, so the final newline and the unescaped accent are part of what is
  // checked.
  EXPECT_EQ(got.body, "{\"error\":\"método inválido\"}\n");
  // A body that cannot be taken as a request gets "pedido inválido", while a well-formed request
  // with a refused key, operation or value gets "request_invalid". The cases are broken JSON, an
  // operation that is not a string, an array, and a body of 34,828 bytes.
  for (std::string body :
       {std::string("{\"op\":\"put\",\"scope\":\"") + kScope + "\",\"key\":\"k\",\"value\":}",
        std::string("{\"op\":1}"), std::string("[]"), std::string("{\"value\":\"") + std::string(34816, 'x') + "\"}"}) {
    auto r =
        Recorder::serve([this](Request& q, ResponseWriter& w) { app->api(q, w); }, "POST", "/api/private-vault", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(r.body, "{\"error\":\"pedido inválido\"}\n");
  }
  EXPECT_FALSE(fs::exists(dir / "private-chat-v2"));
}

}  // namespace
