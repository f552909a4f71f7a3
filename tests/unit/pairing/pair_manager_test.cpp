#include "pairing/pair_manager.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "library/json_codec.h"
#include "library/store.h"
#include "secrets/protect.h"
#include "server/gate.h"
#include "sources/fetcher.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

int strays(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(".pair-");
  return n;
}

Credentials record(std::string_view tag) {
  return Credentials{.token = "token-" + std::string(tag),
                     .libraryKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
                     .identity = 4821,
                     .username = "marta-" + std::string(tag),
                     .deviceId = "0f1e2d3c-" + std::string(tag)};
}

bool same(const Credentials& a, const Credentials& b) {
  return a.token == b.token && a.libraryKey == b.libraryKey && a.identity == b.identity &&
         a.username == b.username && a.deviceId == b.deviceId;
}

// The credentials of a data folder, sealed under a key of the test's own.
class Credential : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("pair-" + randomToken().substr(0, 12));
    fs::create_directories(dir);
    setLocalDataFolder(dir);
    setLocalKeySource([this](bool) -> Result<LocalKey> {
      if (!keyError.empty()) return err(keyError);
      LocalKey k;
      for (size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<unsigned char>(i * 7 + 1);
      return k;
    });
    auto s = loadStore(dir);
    ASSERT_TRUE(s) << s.error().message;
    store = std::move(*s);
    fetch = newFetcher();
  }
  void TearDown() override {
    setLocalKeySource({});
    setLocalDataFolder({});
    fs::remove_all(dir);
  }
  std::unique_ptr<PairManager> manager() { return newPairManager(*store, *fetch); }

  fs::path dir;
  std::string keyError;
  std::unique_ptr<Store> store;
  std::unique_ptr<Fetcher> fetch;
};

TEST_F(Credential, PersistedSealedAndLoadedAgain) {
  auto m = manager();
  std::lock_guard lock(m->mu);
  ASSERT_TRUE(m->persist(record("a")));
  EXPECT_TRUE(same(m->creds, record("a")));
  std::string bytes = readFile(dir / "pairing.secure");
  EXPECT_EQ(bytes.substr(0, 16), std::string_view("ZUZIRAD-AVIDO-1\0", 16));
  EXPECT_EQ(bytes.find("token-a"), std::string::npos);
  EXPECT_EQ(bytes.find(record("a").libraryKey), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((dir / "pairing.secure").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(strays(dir), 0);

  auto again = manager();
  EXPECT_TRUE(same(again->creds, record("a")));
  EXPECT_EQ(again->statusError, "");
  auto shown = again->publicLocked();
  EXPECT_EQ(shown.dump(), R"({"status":"paired","username":"marta-a","identity":4821,)"
                          R"("device_id":"0f1e2d3c-a","error":"","temporary":false})");
}

TEST_F(Credential, AFailedPersistChangesNothing) {
  auto m = manager();
  std::lock_guard lock(m->mu);
  ASSERT_TRUE(m->persist(record("a")));
  std::string before = readFile(dir / "pairing.secure");

  keyError = "Cofre do sistema indisponível.";
  auto refused = m->persist(record("b"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, keyError);
  keyError.clear();

  // A folder in the way: the rename fails after the write.
  fs::path other = fs::temp_directory_path() / ("pair-blocked-" + randomToken().substr(0, 8));
  fs::create_directories(other / "pairing.secure" / "inside");
  auto s = loadStore(other);
  ASSERT_TRUE(s);
  PairManager blocked(**s, *fetch);
  auto failed = blocked.persist(record("b"));
  EXPECT_FALSE(failed);
  EXPECT_TRUE(blocked.creds.token.empty());
  EXPECT_EQ(strays(other), 0);
  fs::remove_all(other);

  EXPECT_TRUE(same(m->creds, record("a")));
  EXPECT_EQ(readFile(dir / "pairing.secure"), before);
  EXPECT_EQ(strays(dir), 0);
}

TEST_F(Credential, WhatTheStoredFileCanMean) {
  auto sealed = [](std::string_view payload) { return protectLocal(payload).value(); };
  auto flipped = [](std::string bytes) {
    bytes[30] = static_cast<char>(bytes[30] ^ 0x01);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"changed after sealing", flipped(sealed(encodeJson(record("a")).value())),
       "Não foi possível abrir a credencial local."},
      {"not the sealed format", "{\"token\":\"plain\"}", "Não foi possível abrir a credencial local."},
      {"sealed, but not a record", sealed("[1,2,3]"), ""},
      {"sealed, not JSON", sealed("hello"), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir / "pairing.secure", c.bytes);
    auto m = manager();
    EXPECT_TRUE(m->creds.token.empty());
    EXPECT_EQ(m->publicLocked().dump(), R"({"status":"unpaired","error":")" + c.error + "\"}");
  }
}

TEST_F(Credential, DisconnectWhileUnpairedCallsNoServiceAndClearsTheMessage) {
  writeFile(dir / "pairing.secure", "garbage");
  auto m = manager();
  ASSERT_FALSE(m->statusError.empty());
  m->temporary = true;
  ASSERT_TRUE(m->disconnect(Context{}));
  EXPECT_EQ(m->statusError, "");
  EXPECT_FALSE(m->temporary);
  // The file was not ours to judge: it stays for the next pairing to replace.
  EXPECT_TRUE(fs::exists(dir / "pairing.secure"));
  std::lock_guard lock(m->mu);
  auto r = m->desktop(Context{}, "status", nlohmann::ordered_json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Computador não emparelhado");
}

// A process killed at any moment while it rewrites the credentials leaves
// the old record or the new one, never a mixture or nothing.
TEST_F(Credential, KilledDuringPersistLeavesTheOldOrTheNewRecord) {
  {
    auto m = manager();
    std::lock_guard lock(m->mu);
    ASSERT_TRUE(m->persist(record("0")));
  }
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay(1, 40);
  int generation = 0;
  for (int round = 0; round < 25; round++) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto m = manager();
      std::lock_guard lock(m->mu);
      for (int i = generation + 1;; i++)
        if (!m->persist(record(std::to_string(i)))) _exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    auto m = manager();
    ASSERT_EQ(m->statusError, "") << "round " << round;
    ASSERT_FALSE(m->creds.token.empty()) << "round " << round;
    int found = std::stoi(m->creds.token.substr(6));
    ASSERT_GE(found, generation) << "round " << round;
    EXPECT_TRUE(same(m->creds, record(std::to_string(found))));
    generation = found;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".pair-")) fs::remove(e.path());
  }
  EXPECT_GT(generation, 25) << "the writer hardly ran";
}

}  // namespace
