// The local key against a real Secret Service, against floors measured in
// the same run: one seal and one opening of the stored credentials (each
// fetches the key afresh) against spawning /bin/true twice and against two
// bare keychain lookups; the first seal of a folder, which makes the key,
// against three spawns. The keychain commands dominate: the ratio to two
// lookups is what the program adds. This binary runs itself again inside a
// private session bus with a throw-away gnome-keyring, as the keychain
// tests do.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "library/crypto.h"
#include "secrets/protect.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 41;

// A shell command's standard output (bench plumbing only).
std::string shell(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool startKeyring(const fs::path& scratch) {
  for (const char* f : {"share", "config", "runtime", "home"}) fs::create_directories(scratch / f);
  fs::permissions(scratch / "runtime", fs::perms::owner_all);
  ::setenv("XDG_DATA_HOME", (scratch / "share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (scratch / "runtime").c_str(), 1);
  ::setenv("HOME", (scratch / "home").c_str(), 1);
  if (std::system("printf %s throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null") != 0)
    return false;
  // The daemon must own its name before the first secret-tool call, or the
  // bus starts a second, locked one.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
               "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null")
             .find("boolean true") == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void row(const char* what, double ms, double floor) {
  std::printf("%-52s %10.2f %10.2f %8.2f\n", what, ms, floor, ms / floor);
}

}  // namespace

int main(int, char** argv) {
  if (!std::getenv("DIZUDOR_KEYRING_SESSION")) {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    ::setenv("DIZUDOR_KEYRING_SESSION", "1", 1);
    char* args[] = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), self, nullptr};
    ::execvp(args[0], args);
    std::perror("pair_bench: dbus-run-session");
    return 1;
  }
  (void)argv;
  char tmpl[] = "/tmp/pair-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path scratch = tmpl;
  if (!startKeyring(scratch / "keyring")) {
    std::fprintf(stderr, "pair_bench: the keyring did not start\n");
    return 1;
  }
  std::string secretTool = shell("command -v secret-tool");
  while (!secretTool.empty() && secretTool.back() == '\n') secretTool.pop_back();

  fs::path data = scratch / "data";
  fs::create_directories(data);
  setLocalDataFolder(data);
  const std::string credentials =
      R"({"token":"Qk9PS0VFUEVSX1RPS0VOX1RIQVRfSVNfNDNfQ0hBUlNfTE9ORw","library_key":"WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=","identity":4821,"username":"marta","device_id":"3f0c8a52-7d1e-4b8a-9c55-0a1b2c3d4e5f"})";
  auto first = protectLocal(credentials);
  if (!first) {
    std::fprintf(stderr, "pair_bench: %s\n", first.error().message.c_str());
    return 1;
  }

  bool failed = false;
  double roundTrip = medianMs(kRuns, [&] {
    auto sealed = protectLocal(credentials);
    auto opened = sealed ? unprotectLocal(*sealed) : Result<std::string>(std::unexpected(sealed.error()));
    if (!opened || *opened != credentials) failed = true;
  });
  double twoTrue = medianMs(kRuns, [&] {
    for (int i = 0; i < 2; ++i)
      if (!keyringCommand(Context{}, "", "/bin/true", {}).ok()) failed = true;
  });
  const std::vector<std::string> lookup = {"lookup", "service", std::string(kKeychainService), "account",
                                           "vault-" + hexLower(sha256(data.string()))};
  double twoLookups = medianMs(kRuns, [&] {
    for (int i = 0; i < 2; ++i)
      if (!keyringCommand(Context{}, "", secretTool, lookup).ok()) failed = true;
  });

  // A folder of its own per run: the first seal looks up, stores and confirms.
  int fresh = 0;
  double firstSeal = medianMs(11, [&] {
    fs::path f = scratch / ("fresh-" + std::to_string(fresh++));
    fs::create_directories(f);
    setLocalDataFolder(f);
    if (!protectLocal(credentials)) failed = true;
  });
  double threeTrue = medianMs(kRuns, [&] {
    for (int i = 0; i < 3; ++i)
      if (!keyringCommand(Context{}, "", "/bin/true", {}).ok()) failed = true;
  });
  setLocalDataFolder({});

  std::printf("%-52s %10s %10s %8s\n", "measure (gnome-keyring, secret-tool)", "ms", "floor ms", "ratio");
  row("seal + open credentials / spawn /bin/true x2", roundTrip, twoTrue);
  row("seal + open credentials / secret-tool lookup x2", roundTrip, twoLookups);
  row("first seal of a folder / spawn /bin/true x3", firstSeal, threeTrue);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (failed) {
    std::fprintf(stderr, "pair_bench: a keychain call failed during the run\n");
    return 1;
  }
  return 0;
}
