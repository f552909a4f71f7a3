#include "secrets/protect.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>

#include <openssl/crypto.h>

#include "library/crypto.h"
#include "library/files.h"
#include "secrets/base64.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* unavailable =
    "Cofre do sistema indisponível. Desbloqueia o porta-chaves (Linux: Secret Service e secret-tool; macOS: "
    "Porta-chaves de início de sessão).";
constexpr auto kKeyDeadline = std::chrono::seconds(25);

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// A string that wipes its bytes when it goes: for anything that holds the key
// in text form (command output, the line fed to the keychain).
struct SecretText {
  std::string text;
  ~SecretText() { wipe(text); }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string& raw) {
  size_t from = 0, to = raw.size();
  while (from < to && isSpace(raw[from])) ++from;
  while (to > from && isSpace(raw[to - 1])) --to;
  std::string out = raw.substr(from, to - from);
  wipe(raw);
  return out;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int fd) : fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
#ifdef __APPLE__
  // No pipe2 here; the window in which another thread's child could inherit
  // these ends is closed again by exec, which every child of the program does.
  if (::pipe(p) != 0) return false;
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
#endif
  readEnd.fd = p[0];
  writeEnd.fd = p[1];
  return true;
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Appends what can be read now; closes the end at end of file or on error.
void drain(Fd& fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    fd.reset();
    break;
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void becomeProgram(const char* path, char* const* argv, int in, int out, int err, int report) {
  const int from[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (from[target] == target) {
      ::fcntl(target, F_SETFD, 0);
    } else if (::dup2(from[target], target) < 0) {
      int e = errno;
      (void)!::write(report, &e, sizeof e);
      ::_exit(127);
    }
  }
#ifdef __linux__
  // Descriptors the rest of the program opened without O_CLOEXEC (the
  // instance lock among them) stay with it.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(path, argv);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// Milliseconds until the deadline, at most cap; 0 when it has passed.
int pollTimeout(const Context& ctx, int cap) {
  if (!ctx.deadline) return cap;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, cap));
}

}  // namespace

CommandResult keyringCommand(const Context& ctx, std::string_view input, const std::string& program,
                             const std::vector<std::string>& args) {
  CommandResult result;
  auto fail = [&](std::string text) {
    result.failure = Error{std::move(text)};
    return result;
  };
  if (ctx.done()) return fail("o comando foi interrompido");

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite, reportRead, reportWrite, wakeRead, wakeWrite;
  if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) || !makePipe(errRead, errWrite) ||
      !makePipe(reportRead, reportWrite) || !makePipe(wakeRead, wakeWrite))
    return fail("não foi possível executar " + program + ": " + systemError(errno));

  // A child that stops reading early must not end this process with SIGPIPE:
  // the signal is held back in this thread while the input is written, and
  // one that was raised meanwhile is taken off again before it is released.
  sigset_t pipeSignal, before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  bool brokenPipe = false;
  struct RestoreMask {
    const sigset_t& pipeSignal;
    const sigset_t& before;
    const bool& brokenPipe;
    ~RestoreMask() {
      if (brokenPipe && !sigismember(&before, SIGPIPE)) {
        sigset_t pending;
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
#ifdef __APPLE__
          int taken;
          ::sigwait(&pipeSignal, &taken);
#else
          timespec none{};
          ::sigtimedwait(&pipeSignal, nullptr, &none);
#endif
        }
      }
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
  } restoreMask{pipeSignal, before, brokenPipe};

  pid_t pid = ::fork();
  if (pid < 0) return fail("não foi possível executar " + program + ": " + systemError(errno));
  if (pid == 0) becomeProgram(program.c_str(), argv.data(), inRead.fd, outWrite.fd, errWrite.fd, reportWrite.fd);

  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  reportWrite.reset();
  nonBlocking(inWrite.fd);
  nonBlocking(outRead.fd);
  nonBlocking(errRead.fd);
  nonBlocking(wakeRead.fd);

  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (ctx.stop.stop_possible()) {
    int wake = wakeWrite.fd;
    onStop.emplace(ctx.stop, std::function<void()>([wake] { (void)!::write(wake, "x", 1); }));
  }

  std::string out, errOut;
  size_t written = 0;
  if (input.empty()) inWrite.reset();
  int status = 0;
  bool exited = false, killed = false, lost = false;
  while (true) {
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      lost = w < 0 && errno != EINTR;
      exited = w == pid || lost;
    }
    if (exited) {
      // Whatever is left; a descendant that kept the pipes open is not waited for.
      if (outRead.fd >= 0) drain(outRead, out);
      if (errRead.fd >= 0) drain(errRead, errOut);
      break;
    }
    if (ctx.done()) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      killed = true;
      break;
    }
    pollfd fds[4];
    int n = 0;
    fds[n++] = {wakeRead.fd, POLLIN, 0};
    if (inWrite.fd >= 0) fds[n++] = {inWrite.fd, POLLOUT, 0};
    if (outRead.fd >= 0) fds[n++] = {outRead.fd, POLLIN, 0};
    if (errRead.fd >= 0) fds[n++] = {errRead.fd, POLLIN, 0};
    // With the pipes closed only the exit is left to see, and it comes soon.
    bool pipesOpen = outRead.fd >= 0 || errRead.fd >= 0;
    int ready = ::poll(fds, static_cast<nfds_t>(n), pollTimeout(ctx, pipesOpen ? 100 : 5));
    if (ready <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == wakeRead.fd) {
        char sink[16];
        while (::read(wakeRead.fd, sink, sizeof sink) > 0) {
        }
      } else if (fds[i].fd == inWrite.fd) {
        ssize_t w = ::write(inWrite.fd, input.data() + written, std::min<size_t>(input.size() - written, SSIZE_MAX));
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno == EPIPE) brokenPipe = true;
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) inWrite.reset();
      } else if (fds[i].fd == outRead.fd) {
        drain(outRead, out);
      } else if (fds[i].fd == errRead.fd) {
        drain(errRead, errOut);
      }
    }
  }
  onStop.reset();

  result.out = trimmed(out);
  result.errOut = trimmed(errOut);
  int execError = 0;
  bool notStarted = false;
  while (true) {
    ssize_t r = ::read(reportRead.fd, &execError, sizeof execError);
    if (r < 0 && errno == EINTR) continue;
    notStarted = r == static_cast<ssize_t>(sizeof execError);
    break;
  }
  if (notStarted) return fail("não foi possível executar " + program + ": " + systemError(execError));
  if (killed) return fail("o comando foi interrompido");
  if (lost) return fail("o comando terminou de forma inesperada");
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
    if (*result.exitStatus != 0) return fail("o comando terminou com o estado " + std::to_string(*result.exitStatus));
    return result;
  }
  if (WIFSIGNALED(status)) return fail("o comando terminou pelo sinal " + std::to_string(WTERMSIG(status)));
  return fail("o comando terminou de forma inesperada");
}

// ---- the keychain

namespace {

// What a lookup found: the stored text, nothing (the keychain's "no such
// item"), or a failure of any other kind, an empty answer among them.
struct Lookup {
  enum class Kind { found, missing, failed };
  Kind kind = Kind::failed;
  SecretText value;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual Lookup lookup(const Context& ctx, const std::string& account) = 0;
  // The value goes on standard input only.
  virtual bool store(const Context& ctx, const std::string& account, std::string_view value) = 0;
};

Lookup fromRun(CommandResult& run, bool missing) {
  Lookup l;
  l.value.text = std::move(run.out);
  wipe(run.out);
  if (run.ok() && !l.value.text.empty()) {
    l.kind = Lookup::Kind::found;
  } else if (missing) {
    l.kind = Lookup::Kind::missing;
  }
  return l;
}

// macOS login keychain through security(1), or a stand-in program for it.
class SecurityKeychain : public Keychain {
 public:
  explicit SecurityKeychain(std::string program) : program(std::move(program)) {}

  Lookup lookup(const Context& ctx, const std::string& account) override {
    auto run = keyringCommand(ctx, "", program,
                              {"find-generic-password", "-s", std::string(kKeychainService), "-a", account, "-w"});
    return fromRun(run, !run.ok() && run.exitStatus == 44);
  }

  bool store(const Context& ctx, const std::string& account, std::string_view value) override {
    // Interactive mode reads the command from standard input, so the key is
    // never among the arguments that any user of the machine can list.
    SecretText line;
    line.text = "add-generic-password -a " + account + " -s " + std::string(kKeychainService) + " -w ";
    line.text.append(value);
    line.text.push_back('\n');
    auto run = keyringCommand(ctx, line.text, program, {"-i"});
    return run.ok();
  }

 private:
  std::string program;
};

// The Secret Service through secret-tool(1).
class SecretToolKeychain : public Keychain {
 public:
  SecretToolKeychain() : program(findProgram("secret-tool")) {}

  Lookup lookup(const Context& ctx, const std::string& account) override {
    if (program.empty()) return {};
    auto run = keyringCommand(ctx, "", program,
                              {"lookup", "service", std::string(kKeychainService), "account", account});
    // An absent item is exit status 1 with nothing said; a bus or service
    // failure also exits with 1 but explains itself on standard error.
    return fromRun(run, !run.ok() && run.exitStatus == 1 && run.out.empty() && run.errOut.empty());
  }

  bool store(const Context& ctx, const std::string& account, std::string_view value) override {
    if (program.empty()) return false;
    auto run = keyringCommand(ctx, value, program,
                              {"store", "--label=Dizudor Izedirav", "service", std::string(kKeychainService),
                               "account", account});
    return run.ok();
  }

 private:
  // The first executable regular file of that name in a folder of PATH.
  static std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
      auto colon = rest.find(':');
      fs::path folder(std::string(rest.substr(0, colon)));
      if (folder.empty()) folder = ".";
      fs::path candidate = folder / name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate.string();
      if (colon == std::string_view::npos) return {};
      rest.remove_prefix(colon + 1);
    }
  }

  std::string program;
};

std::unique_ptr<Keychain> systemKeychain() {
#ifdef DIZUDOR_TEST_HOOKS
  if (const char* stand = std::getenv("DIZUDOR_TEST_SECURITY"); stand && *stand)
    return std::make_unique<SecurityKeychain>(stand);
#endif
#ifdef __APPLE__
  return std::make_unique<SecurityKeychain>("/usr/bin/security");
#else
  return std::make_unique<SecretToolKeychain>();
#endif
}

// True when something is at path or its absence cannot be shown.
bool mayExist(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

struct Dir {
  DIR* d;
  ~Dir() {
    if (d) ::closedir(d);
  }
};

// Whether a folder directly under private-chat-v2 holds a "*.sealed" file, or
// the search could not finish.
bool sealedConversationsMayExist(const fs::path& dataFolder) {
  fs::path root = dataFolder / "private-chat-v2";
  Dir top{::opendir(root.c_str())};
  if (!top.d) return errno != ENOENT && errno != ENOTDIR;
  for (;;) {
    errno = 0;
    dirent* scope = ::readdir(top.d);
    if (!scope) return errno != 0;
    std::string_view name = scope->d_name;
    if (name == "." || name == "..") continue;
    Dir folder{::opendir((root / scope->d_name).c_str())};
    if (!folder.d) {
      if (errno == ENOTDIR || errno == ENOENT) continue;
      return true;
    }
    for (;;) {
      errno = 0;
      dirent* item = ::readdir(folder.d);
      if (!item) {
        if (errno != 0) return true;
        break;
      }
      if (std::string_view(item->d_name).ends_with(".sealed")) return true;
    }
  }
}

std::mutex keyMu;
fs::path dataFolder;  // guarded by keyMu

std::mutex sourceMu;
LocalKeySource keySource;  // guarded by sourceMu; empty means systemLocalKey

}  // namespace

LocalKey::~LocalKey() { wipe(); }

void LocalKey::wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void setLocalDataFolder(const fs::path& absolute) {
  std::lock_guard lock(keyMu);
  dataFolder = absolute;
}

Result<LocalKey> systemLocalKey(bool create) {
  std::lock_guard lock(keyMu);
  if (dataFolder.empty()) return err("Cofre local não inicializado");
  Context ctx = Context{}.withTimeout(kKeyDeadline);
  auto keychain = systemKeychain();
  std::string account = "vault-" + hexLower(sha256(dataFolder.string()));

  Lookup found = keychain->lookup(ctx, account);
  SecretText value;
  if (found.kind == Lookup::Kind::found) {
    std::swap(value.text, found.value.text);
  } else if (found.kind == Lookup::Kind::missing && create) {
    // A key that went missing is never replaced while anything sealed under
    // it may still be there: a new one would make that data unreadable.
    if (mayExist(dataFolder / ".vault-initialized")) return err("Chave local indisponível; não será substituída.");
    if (mayExist(dataFolder / "pairing.secure"))
      return err("Chave da associação indisponível; não será substituída.");
    if (sealedConversationsMayExist(dataFolder))
      return err("Chave das conversas indisponível; não será substituída.");
    auto fresh = randomBytes(32);
    if (!fresh) return std::unexpected(fresh.error());
    value.text = base64Encode(*fresh);
    wipe(*fresh);
    if (!keychain->store(ctx, account, value.text)) return err("Não foi possível guardar a chave no cofre do sistema.");
    Lookup again = keychain->lookup(ctx, account);
    if (again.kind != Lookup::Kind::found || !constantTimeEqual(again.value.text, value.text))
      return err("Não foi possível confirmar a chave no cofre.");
  } else {
    return err(unavailable);
  }

  auto raw = base64Decode(value.text);
  if (!raw || raw->size() != 32) {
    if (raw) wipe(*raw);
    return err("Chave do cofre inválida");
  }
  LocalKey key;
  std::copy(raw->begin(), raw->end(), key.bytes.begin());
  wipe(*raw);
  if (create) {
    if (auto w = writeFileAtomically(dataFolder / ".vault-initialized", ".vault-", "1\n"); !w)
      return err("não foi possível gravar o marcador do cofre: " + w.error().message);
  }
  return key;
}

void setLocalKeySource(LocalKeySource source) {
  std::lock_guard lock(sourceMu);
  keySource = std::move(source);
}

Result<AesGcm> vaultCipher(bool create) {
  LocalKeySource source;
  {
    std::lock_guard lock(sourceMu);
    source = keySource;
  }
  auto key = source ? source(create) : systemLocalKey(create);
  if (!key) return std::unexpected(key.error());
  auto cipher = AesGcm::make(key->view());
  key->wipe();
  return cipher;
}

Result<std::string> protectLocal(std::string_view payload) {
  auto cipher = vaultCipher(true);
  if (!cipher) return std::unexpected(cipher.error());
  auto nonce = randomBytes(AesGcm::kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto body = cipher->seal(*nonce, payload, localMagic);
  if (!body) return std::unexpected(body.error());
  std::string out;
  out.reserve(localMagic.size() + nonce->size() + body->size());
  out.append(localMagic).append(*nonce).append(*body);
  return out;
}

Result<std::string> unprotectLocal(std::string_view sealed) {
  if (sealed.size() < localMagic.size() || sealed.substr(0, localMagic.size()) != localMagic)
    return err("Formato de cofre inválido");
  auto cipher = vaultCipher(false);
  if (!cipher) return std::unexpected(cipher.error());
  std::string_view rest = sealed.substr(localMagic.size());
  if (rest.size() < AesGcm::kNonceSize + AesGcm::kTagSize) return err("Registo de cofre inválido");
  return cipher->open(rest.substr(0, AesGcm::kNonceSize), rest.substr(AesGcm::kNonceSize), localMagic);
}
