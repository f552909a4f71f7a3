// The local key against a real Secret Service: this binary runs itself again
// inside a private session bus (dbus-run-session), where it starts a
// throw-away gnome-keyring with its own home and runtime folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "library/crypto.h"
#include "secrets/base64.h"
#include "secrets/protect.h"

namespace fs = std::filesystem;

namespace {

// The tests find the library's items by this service name together with the account, so it must
// equal the one protectLocal stores under.
constexpr const char* service = "zad.ivuduve.vorurode.vavadev.a1";
constexpr const char* unavailable =
    "Cofre do sistema indisponível. Desbloqueia o porta-chaves (Linux: Secret Service e secret-tool; macOS: "
    "Porta-chaves de início de sessão).";
// The explicit length 16 keeps the closing NUL, which a plain C string conversion would drop: 15
// visible characters and the NUL, then 40 filler bytes. The tests that open it expect a refusal
// over the key, so the filler never has to decrypt.
const std::string someSealedFile = std::string("ZUZIRAD-AVIDO-1\0", 16) + std::string(40, 'x');

fs::path scratch;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Wraps the text in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again, so a'b becomes 'a'\''b'.
std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A shell command's standard output and exit status (test plumbing only).
std::pair<std::string, int> shell(const std::string& command) {
  // A pipe that cannot be opened and a shell ended by a signal both give status -1, so callers
  // need only compare with 0.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The account is derived from the path's text, not from the folder itself: another spelling of the
// same path gives another account. Tests must therefore pass the very path given to
// setLocalDataFolder.
std::string account(const fs::path& folder) { return "vault-" + hexLower(sha256(folder.string())); }

// The stored value of the folder's item, or nullopt when there is none.
std::optional<std::string> stored(const fs::path& folder) {
  // Every non-zero status reads as "no item", an unreachable service included, so this is
  // meaningful only while the session bus can be reached. The output is not trimmed, which lets
  // tests check the exact length.
  auto [out, status] = shell(std::string("secret-tool lookup service ") + service + " account " +
                             shellQuoted(account(folder)) + " 2>/dev/null");
  if (status != 0) return std::nullopt;
  return out;
}

// How many items of the service (or of one folder's account) the keyring holds.
int itemCount(const fs::path* folder = nullptr) {
  std::string command = std::string("secret-tool search --all service ") + service;
  if (folder) command += " account " + shellQuoted(account(*folder));
  auto [out, status] = shell(command + " 2>/dev/null");
  int n = 0;
  std::istringstream in(out);
  // Each item found is headed by its object path in brackets, so lines that begin with "[/" count
  // items and attribute lines do not.
  for (std::string line; std::getline(in, line);) n += line.starts_with("[/");
  return n;
}

void storeValue(const fs::path& folder, const std::string& value) {
  // printf %s adds no newline, so the item holds exactly the given value. The status is that of
  // secret-tool, the last command of the pipe.
  auto [out, status] = shell("printf %s " + shellQuoted(value) + " | secret-tool store --label=test service " + service +
                             " account " + shellQuoted(account(folder)));
  ASSERT_EQ(status, 0) << out;
}

void clearItem(const fs::path& folder) {
  shell(std::string("secret-tool clear service ") + service + " account " + shellQuoted(account(folder)));
  ASSERT_FALSE(stored(folder));
}

// Runs once before the first test. The folders and variables come before the daemon starts,
// because the daemon and every later secret-tool call inherit this environment.
class Keyring : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/keyring-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch = tmpl;
    for (const char* f : {"share", "config", "runtime", "home"}) fs::create_directories(scratch / "keyring" / f);
    fs::permissions(scratch / "keyring" / "runtime", fs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (scratch / "keyring/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch / "keyring/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (scratch / "keyring/runtime").c_str(), 1);
    ::setenv("HOME", (scratch / "keyring/home").c_str(), 1);
    ::unsetenv("DIZUDOR_TEST_SECURITY");
    // The password arrives on standard input without a newline. Output goes to /dev/null because a
    // daemon left running with the pipe open would keep shell() waiting for end of file.
    auto [out, status] = shell("printf %s throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null");
    ASSERT_EQ(status, 0) << out;
    // A secret-tool call before the daemon owns its name would make the bus
    // start a second, locked daemon that waits for a password.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The question goes to the bus itself, so asking does not start the service. It is repeated
    // every 50 ms for at most 20 seconds.
    while (shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                 "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null")
               .first.find("boolean true") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the keyring never took org.freedesktop.secrets";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
};

// All tests share one keyring. Each works in a folder named after itself and so under its own
// account, which keeps items left by earlier tests out of its way.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    data = folder("data");
    setLocalKeySource({});
  }
  void TearDown() override { setLocalDataFolder({}); }

  // Also makes the new folder the library's current one, so the last call decides which key
  // protectLocal and unprotectLocal use.
  fs::path folder(const std::string& name) {
    fs::path f = scratch / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name);
    fs::create_directories(f);
    setLocalDataFolder(f);
    return f;
  }

  fs::path data;
};

TEST_F(SecretService, FirstSealCreatesOneItemAndTheMarker) {
  // Earlier tests may have left items of the same service, so the total is compared with a
  // starting count instead of 1.
  int before = itemCount();
  auto sealed = protectLocal("{\"token\":\"abc\"}");
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(sealed->substr(0, 16), std::string("ZUZIRAD-AVIDO-1\0", 16));
  EXPECT_EQ(itemCount(), before + 1);
  EXPECT_EQ(itemCount(&data), 1);
  auto value = stored(data);
  ASSERT_TRUE(value);
  // A 32-byte key in base64: ten groups of three bytes give 40 characters, and the last two bytes
  // give 4 more with padding.
  EXPECT_EQ(value->size(), 44u);
  EXPECT_EQ(base64Decode(*value).value().size(), 32u);

  EXPECT_EQ(readFile(data / ".vault-initialized"), "1\n");
  struct stat st;
  ASSERT_EQ(::stat((data / ".vault-initialized").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(unprotectLocal(*sealed).value(), "{\"token\":\"abc\"}");
  auto second = protectLocal("segundo");
  ASSERT_TRUE(second);
  EXPECT_EQ(unprotectLocal(*second).value(), "segundo");
  EXPECT_EQ(itemCount(&data), 1);
  EXPECT_EQ(stored(data), value);
}

TEST_F(SecretService, TheKeyTravelsOnStandardInputOnly) {
  // secret-tool behind a recorder of its arguments
  fs::path shim = scratch / "shim";
  fs::create_directories(shim);
  // Resolved before PATH changes; afterwards the lookup would find the shim, which would then exec
  // itself without end.
  auto real = shell("command -v secret-tool").first;
  while (!real.empty() && real.back() == '\n') real.pop_back();
  ASSERT_FALSE(real.empty());
  // "$*" logs each call as one line, while "$@" hands the arguments on unchanged. exec keeps
  // standard input, so the key still reaches the real tool.
  writeFile(shim / "secret-tool", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + shellQuoted((shim / "args").string()) +
                                      "\nexec " + shellQuoted(real) + " \"$@\"\n");
  fs::permissions(shim / "secret-tool", fs::perms::owner_all);
  std::string path = std::getenv("PATH");
  ::setenv("PATH", (shim.string() + ":" + path).c_str(), 1);
  auto sealed = protectLocal("p");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(sealed) << sealed.error().message;

  // PATH is already restored, so this lookup does not add a line to the recorded arguments.
  auto value = stored(data);
  ASSERT_TRUE(value);
  std::string args = readFile(shim / "args");
  const std::string lookup = std::string("lookup service ") + service + " account " + account(data);
  // Exactly three calls in this order: a lookup that finds nothing, the store, and a second
  // lookup.
  EXPECT_EQ(args, lookup + "\nstore --label=Dizudor Izedirav service " + service + " account " + account(data) +
                      "\n" + lookup + "\n");
  EXPECT_EQ(args.find(value->substr(0, 16)), std::string::npos);
}

TEST_F(SecretService, EachRefusalInItsOrder) {
  auto sealed = protectLocal("credenciais");
  ASSERT_TRUE(sealed) << sealed.error().message;
  writeFile(data / "pairing.secure", *sealed);
  writeFile(data / "private-chat-v2" / std::string(64, 'a') / "identity.sealed", *sealed);
  auto lost = stored(data);
  clearItem(data);

  struct Step {
    fs::path removed;  // taken away before the seal is tried
    std::string want;
  };
  // Removals add up from step to step. With the key gone, the marker, the pairing file and the
  // conversation file each block a new one; taking one away uncovers the next refusal, and only
  // when all three are gone does a seal succeed.
  const Step steps[] = {
      {{}, "Chave local indisponível; não será substituída."},
      {data / ".vault-initialized", "Chave da associação indisponível; não será substituída."},
      {data / "pairing.secure", "Chave das conversas indisponível; não será substituída."},
  };
  for (const auto& s : steps) {
    if (!s.removed.empty()) fs::remove(s.removed);
    auto r = protectLocal("p");
    ASSERT_FALSE(r) << s.want;
    EXPECT_EQ(r.error().message, s.want);
    EXPECT_FALSE(stored(data));
    // Openings fail with the keychain's message throughout.
    EXPECT_EQ(unprotectLocal(*sealed).error().message, unavailable);
  }
  fs::remove(data / "private-chat-v2" / std::string(64, 'a') / "identity.sealed");
  auto fresh = protectLocal("p");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_NE(stored(data), lost);
  EXPECT_EQ(unprotectLocal(*fresh).value(), "p");
  // A key exists again, so the failure moves from the keychain to authentication: data sealed
  // under the lost key stays unreadable.
  EXPECT_EQ(unprotectLocal(*sealed).error().message, "falha na autenticação dos dados cifrados");
}

TEST_F(SecretService, OpeningNeverCreatesAKey) {
  int before = itemCount();
  EXPECT_EQ(unprotectLocal(someSealedFile).error().message, unavailable);
  EXPECT_FALSE(stored(data));
  EXPECT_EQ(itemCount(), before);
  EXPECT_FALSE(fs::exists(data / ".vault-initialized"));
}

TEST_F(SecretService, AStoredValueThatIsNotAKey) {
  // One value is not base64; the other decodes well but to 16 bytes instead of 32. Both must be
  // refused and left in place, not replaced.
  for (std::string value : {std::string("not a key"), base64Encode(std::string(16, 'k'))}) {
    storeValue(data, value);
    EXPECT_EQ(protectLocal("p").error().message, "Chave do cofre inválida");
    EXPECT_EQ(unprotectLocal(someSealedFile).error().message, "Chave do cofre inválida");
    EXPECT_EQ(stored(data), value);
    EXPECT_EQ(itemCount(&data), 1);
    EXPECT_FALSE(fs::exists(data / ".vault-initialized"));
  }
}

TEST_F(SecretService, TwoDataFoldersTwoAccounts) {
  auto first = protectLocal("primeira").value();
  fs::path other = folder("other");
  // folder("other") has switched the current folder, so this seal creates a second key, and the
  // first text opens again only after the switch back below.
  auto second = protectLocal("segunda").value();
  ASSERT_TRUE(stored(data) && stored(other));
  EXPECT_NE(account(data), account(other));
  EXPECT_NE(*stored(data), *stored(other));
  EXPECT_EQ(itemCount(&data), 1);
  EXPECT_EQ(itemCount(&other), 1);
  EXPECT_EQ(unprotectLocal(first).error().message, "falha na autenticação dos dados cifrados");
  EXPECT_EQ(unprotectLocal(second).value(), "segunda");
  setLocalDataFolder(data);
  EXPECT_EQ(unprotectLocal(first).value(), "primeira");
}

TEST_F(SecretService, AServiceThatCannotBeReachedIsNotAMissingItem) {
  std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scratch / "no-bus").string()).c_str(), 1);
  // The bus address is put back before any check, since stored() needs the real bus to tell that
  // no item was made.
  auto r = protectLocal("p");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, unavailable);
  EXPECT_FALSE(stored(data));
  EXPECT_FALSE(fs::exists(data / ".vault-initialized"));
}

}  // namespace

int main(int argc, char** argv) {
  // The variable marks the second run, inside the private bus. Without it the program would start
  // itself again forever.
  if (!std::getenv("DIZUDOR_KEYRING_SESSION")) {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      std::perror("keychain_tests: /proc/self/exe");
      return 1;
    }
    // readlink does not terminate its result; the buffer size less one passed above leaves room
    // for this byte.
    self[n] = '\0';
    ::setenv("DIZUDOR_KEYRING_SESSION", "1", 1);
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when execvp fails, as success replaces the process.
    std::perror("keychain_tests: dbus-run-session");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Keyring);
  return RUN_ALL_TESTS();
}
