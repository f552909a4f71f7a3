/*
 * Finds a Chromium-family browser, runs it on a throwaway profile and waits for it to end.
 * openWindow starts the process and gives a waiter thread the job of reaping it, while the calling
 * thread watches for the browser's end, a signal or the closing of done. In the last two cases it
 * stops the browser itself. Before returning it joins the waiter and restores the signal handlers,
 * and the profile folder is deleted on the way out.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "library/text.h"
#include "shell/app.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoBrowser = "Instala o Chromium, Google Chrome ou Microsoft Edge para abrir a aplicação.";

bool regularFile(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Browser {
  fs::path path;
  bool chosen = false;  // named by DIZUDOR_BROWSER
};

#if defined(__APPLE__)
// The system folder first, then the user's; in each, Chrome, Edge, Chromium.
Result<Browser> findBrowser() {
  fs::path home;
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  static const char* apps[] = {"Google Chrome.app/Contents/MacOS/Google Chrome",
                               "Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                               "Chromium.app/Contents/MacOS/Chromium"};
  for (const fs::path& folder : {fs::path("/Applications"), home / "Applications"})
    for (const char* app : apps)
      if (regularFile(folder / app)) return Browser{folder / app, true};
  return err(std::string(kNoBrowser));
}
#else
// The first executable regular file of that name in a folder of PATH.
std::optional<fs::path> onPath(const fs::path& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    fs::path folder(std::string(rest.substr(0, colon)));
    // An empty PATH entry means the current directory: "/usr/bin::/bin" is searched as /usr/bin,
    // then ".", then /bin.
    if (folder.empty()) folder = ".";
    fs::path candidate = folder / name;
    if (regularFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<Browser> findBrowser() {
  if (const char* named = std::getenv("DIZUDOR_BROWSER"); named && *named) {
    fs::path p = named;
    // A name with a folder part is used as a path, and a bare name is searched on PATH. If the
    // named browser is not found, the search fails instead of falling back to the list below.
    if (p.has_parent_path()) {
      if (regularFile(p)) return Browser{p, true};
    } else if (auto found = onPath(p)) {
      return Browser{*found, true};
    }
    return err(std::string(kNoBrowser));
  }
  for (const char* name : {"google-chrome", "google-chrome-stable", "microsoft-edge", "microsoft-edge-stable",
                           "chromium", "chromium-browser"})
    if (auto found = onPath(name)) return Browser{*found, false};
  return err(std::string(kNoBrowser));
}
#endif

// The handler only sets this flag, which is about all that may be done portably inside a signal
// handler; the wait loop polls it.
volatile sig_atomic_t signalled = 0;
void onSignal(int) { signalled = 1; }

// Decodes a waitpid status: exit code 3 gives "exit status 3", and death by SIGTERM typically
// gives "signal: terminated".
std::string waitFailure(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = toLowerASCII(name[0]);
    return "signal: " + name;
  }
  return "wait: unknown status";
}

}  // namespace

Result<fs::path> browserPath() {
  auto b = findBrowser();
  if (!b) return std::unexpected(b.error());
  return b->path;
}

Result<> openWindow(const std::string& address, const fs::path& dataDir, DoneChannel& done) {
  auto browser = findBrowser();
  if (!browser) return std::unexpected(browser.error());

  // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name afterwards.
  std::string tmpl = (dataDir / ".browser-session-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return err("mkdtemp " + tmpl + ": " + systemError(errno));
  fs::path profile = tmpl;
  // Removes the profile on every return from here on. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  struct RemoveProfile {
    fs::path p;
    ~RemoveProfile() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } removeProfile{profile};
  if (::chmod(profile.c_str(), 0700) != 0) return err("chmod " + profile.string() + ": " + systemError(errno));

  std::vector<std::string> args = {browser->path.string(),
                                   "--user-data-dir=" + profile.string(),
                                   "--app=" + address,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-mode",
                                   "--disable-sync",
                                   "--disable-extensions",
                                   "--disable-features=Translate"};
  // Chromium refuses to start as root without it; a browser named explicitly
  // gets exactly the arguments above.
  if (::geteuid() == 0 && !browser->chosen) args.push_back("--no-sandbox");
  // These pointers refer to the strings inside args, so args must be complete before this loop; a
  // later push_back could move them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // The browser gets /dev/null for its three standard streams, so its output does not mix with the
  // program's own.
  for (int fd = 0; fd <= 2; fd++)
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the caller's signal mask. The empty one ensures that the SIGTERM sent below
  // is not blocked from the start.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, browser->path.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0)
    return err("Não foi possível abrir o navegador: fork/exec " + browser->path.string() + ": " + systemError(rc));

  // The waiting task: its result has room for one value and never blocks.
  std::atomic<bool> ended{false};
  int waitStatus = 0;
  std::thread waiter([&] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // The order matters: the status is stored before ended is set, so whoever sees ended may read
    // it, and done is closed last, so the woken loop finds ended already true.
    waitStatus = st;
    ended = true;
    done.close();  // wakes the wait below; the shutdown closes it again harmlessly
  });

  struct sigaction act{}, oldInt{}, oldTerm{};
  act.sa_handler = onSignal;
  sigemptyset(&act.sa_mask);
  signalled = 0;
  ::sigaction(SIGINT, &act, &oldInt);
  ::sigaction(SIGTERM, &act, &oldTerm);

  // The 50 ms timeout is there for signals, because the handler cannot notify the channel.
  while (!ended && !signalled && !done.wait(std::chrono::milliseconds(50))) {
  }
  Result<> result;
  if (ended) {
    // Only a browser that ended by itself can produce an error. When a signal or shutdown stops
    // it, the result is success however it exits.
    if (!(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0))
      result = err("A janela terminou: " + waitFailure(waitStatus));
  } else {
    ::kill(pid, SIGTERM);
    // Eighty pauses of 50 ms give the browser about 4 s to close after SIGTERM before it is
    // killed.
    for (int i = 0; i < 80 && !ended; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ended) ::kill(pid, SIGKILL);
  }
  // The thread refers to locals of this function, so it must finish before they go. Joining also
  // means the browser has been reaped before its profile is removed.
  waiter.join();
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  return result;
}
