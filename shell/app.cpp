/*
 * Carries the process from option parsing to shutdown and builds the App that request handlers
 * share. run settles the data folder, takes an exclusive lock in it, loads the store, binds the
 * server, publishes host and token in instance.json, then either serves in place or opens a
 * browser window. What has to be undone is registered in a Deferred along the way, so shutdown
 * order is the reverse of the order of the end.add calls. A start that finds the lock held reads
 * the published record and probes the instance behind it. In window mode a DoneChannel links the
 * window, the serving thread and the shutdown callback.
 */
#include "shell/app.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "library/files.h"
#include "library/json_codec.h"
#include "pairing/pair_manager.h"
#include "pairing/pair_rpc.h"
#include "secrets/protect.h"
#include "server/gate.h"
#include "sources/fetcher.h"
#include "shell/options.h"

namespace fs = std::filesystem;

namespace {

std::string sysError(std::string_view op, const fs::path& p, int e) {
  return std::string(op) + " " + p.string() + ": " + systemError(e);
}

// An unset or empty XDG_CONFIG_HOME falls back to HOME, but a relative one is an error and does
// not. With only HOME=/home/u set, the result is /home/u/.config.
Result<fs::path> configFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (xdg[0] != '/') return err("path in $XDG_CONFIG_HOME is relative");
    return fs::path(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return err("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return fs::path(home) / ".config";
}

// Each connection and download holds descriptors; the soft limit is often far
// below what the system allows this process.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    // A process may raise its soft limit up to the hard one without privilege. Failure is ignored,
    // and the program carries on with the limit it had.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The result is absolute and normalised, so a relative option is resolved against the working
// directory once, here, and later users of the path do not depend on it.
Result<fs::path> settleDataFolder(const std::string& option) {
  fs::path dir;
  if (!option.empty()) {
    dir = option;
  } else {
    auto base = configFolder();
    if (!base) return std::unexpected(base.error());
    dir = *base / "Dizudor Izedirav";
  }
  if (auto made = makePrivateFolders(dir); !made) return err("mkdir " + made.error().message);
  // A folder others may write to would let them replace the library or the
  // credentials: tightened when it is ours, refused when it is not.
  struct stat st{};
  // Mode 0775 has the group write bit and enters this branch; 0755 has neither bit and is left as
  // it is.
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH))) {
    if (st.st_uid != ::geteuid())
      return err("a pasta de dados " + dir.string() + " pode ser alterada por outros utilizadores");
    if (::chmod(dir.c_str(), 0700) != 0) return err(sysError("chmod", dir, errno));
  }
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return err(ec.message());
  return abs.lexically_normal();
}

// The member names must match those readInstance looks up, since a second start learns the address
// and token from this record.
Result<> writeInstance(const fs::path& dir, const std::string& host, const std::string& token) {
  nlohmann::ordered_json j;
  j["host"] = host;
  j["token"] = token;
  std::string data = j.dump();
  fs::path target = dir / "instance.json";
  // Through a temporary file, so that a second start never reads half a record.
  if (auto written = writeFileAtomically(target, ".instance-", data); !written)
    return err("write " + target.string() + ": " + written.error().message);
  return {};
}

// Reporting the full size tells libcurl that the body was consumed; a smaller count would end the
// transfer with a write error.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

constexpr auto kTemporaryDisconnect = std::chrono::seconds(3);

}  // namespace

// ---- App

App::~App() = default;

// The store and fetcher move into the App first, because both managers are built on the objects it
// owns. The callback keeps a plain Fetcher pointer: holding the shared App there would make it own
// itself and never be destroyed.
std::shared_ptr<App> newApp(std::unique_ptr<Store> store, std::unique_ptr<Fetcher> fetch, std::string host) {
  auto app = std::make_shared<App>();
  app->store = std::move(store);
  app->fetch = std::move(fetch);
  app->pair = newPairManager(*app->store, *app->fetch);
  const Fetcher* fetcher = app->fetch.get();
  app->progressSync = std::make_unique<ProgressManager>(
      *app->store, *app->pair,
      [fetcher](const Context& ctx, std::string_view op, std::string_view token, const std::string& body) {
        return pairRPCText(*fetcher, ctx, op, token, body);
      });
  app->host = std::move(host);
  app->token = randomToken();
  // Eight characters of a fresh random token, so the run id contains no part of the session token.
  app->runId = randomToken().substr(0, 8);
  return app;
}

bool App::equal(std::string_view presented) const { return equalToken(token, presented); }

namespace {
// Long enough for a slow browser start on a loaded machine.
constexpr auto kHandoffWindow = std::chrono::seconds(60);
}  // namespace

// Each call replaces the secret and restarts the window, so an address built from an earlier
// hand-off stops working.
std::string App::makeHandoff() {
  std::lock_guard lock(handoffMu);
  handoff = randomToken();
  handoffUntil = std::chrono::steady_clock::now() + kHandoffWindow;
  return handoff;
}

bool App::takeHandoff(std::string_view presented) {
  std::lock_guard lock(handoffMu);
  // An empty handoff means that none is outstanding, so it is refused before any comparison. A
  // wrong or late value returns without clearing the secret; only a match uses it up.
  if (handoff.empty() || std::chrono::steady_clock::now() > handoffUntil || !equalToken(handoff, presented)) return false;
  handoff.clear();
  return true;
}

// ---- process

Result<std::function<void()>> lockApp(const fs::path& path) {
  // Close-on-exec keeps the browser started later from inheriting the descriptor, which would keep
  // the lock held after this process has gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return err(sysError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return err(sysError("flock", path, e));
  }
  // Closing the only descriptor drops the flock. The lock file itself stays on disk, and its mere
  // presence does not block a start.
  return std::function<void()>([fd] { ::close(fd); });
}

Result<Instance> readInstance(const fs::path& dataDir) {
  const fs::path file = dataDir / "instance.json";
  auto read = readFileIfAny(file);
  if (!read) return err("open " + file.string() + ": " + read.error().message);
  if (!*read) return err("open " + file.string() + ": " + systemError(ENOENT));
  const std::string& text = **read;
  Instance inst;
  if (!jsonNestingWithin(text)) return err("instância inválida");
  // With exceptions turned off, malformed text comes back as a discarded value, tested on the next
  // line.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return err("instância inválida");
  for (auto [name, field] : {std::pair{"host", &inst.host}, std::pair{"token", &inst.token}}) {
    auto it = j.find(name);
    // A missing or null member leaves its field empty, and the host and token checks below then
    // reject the record.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return err("instância inválida");
    *field = it->get<std::string>();
  }
  auto colon = inst.host.rfind(':');
  if (colon == std::string::npos || inst.host.substr(0, colon) != "127.0.0.1" || inst.token.size() != 64)
    return err("instância inválida");

  CURL* c = curl_easy_init();
  if (!c) return err("instância indisponível");
  std::string url = "http://" + inst.host + "/api/alive";
  // The token goes along as the session cookie, so the probe makes the same kind of request as the
  // browser.
  std::string cookie = std::string(kSessionCookie) + "=" + inst.token;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 1000L);
  // The asterisk turns off proxies for every host; otherwise a proxy set in the environment could
  // receive this loopback request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return err(curl_easy_strerror(rc));
  if (status != 200) return err("instância indisponível");
  return inst;
}

// The message is a view that need not end in a null byte, so its length is passed to the format
// explicitly.
void showError(std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(message.size()), message.data());
}

// Closing is permanent and may be repeated; later waits return true at once.
void DoneChannel::close() {
  std::lock_guard lock(mu);
  isClosed = true;
  cv.notify_all();
}

bool DoneChannel::closed() const {
  std::lock_guard lock(mu);
  return isClosed;
}

// The predicate covers spurious wake-ups and a close that came before the wait began.
bool DoneChannel::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, [&] { return isClosed; });
}

namespace {

// Runs the arranged end steps in reverse order, whichever way run returns.
class Deferred {
 public:
  ~Deferred() {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
  }
  void add(std::function<void()> f) { steps.push_back(std::move(f)); }

 private:
  std::vector<std::function<void()>> steps;
};

// A temporary pairing ends with the window. The service gets 3 s; the pairing
// manager may still be busy with a call of its own, so the wait is bounded
// here too, and a disconnect that outlasts it is left to the end steps.
void disconnectTemporary(App& app) {
  // Shared ownership lets the task close the channel even when the bounded wait below has given up
  // and this function has returned.
  auto finished = std::make_shared<DoneChannel>();
  PairManager* pair = app.pair.get();
  auto deadline = std::chrono::steady_clock::now() + kTemporaryDisconnect;
  auto work = [pair, finished, deadline](std::stop_token stop) {
    bool temporary;
    {
      // The lock covers only the read of the flag and is released before disconnect is called.
      std::lock_guard lock(pair->mu);
      temporary = pair->temporary;
    }
    if (temporary) (void)pair->disconnect(Context{stop, deadline});
    finished->close();
  };
  // When no background task can be started, the work runs on this thread, bounded only by the
  // deadline in its context.
  if (!app.background(work)) return work(std::stop_token{});
  finished->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kTemporaryDisconnect));
}

// Reached when the lock was not obtained. Serve-only mode prints the running instance's address
// and succeeds; window mode reports an error even though the instance answered.
Result<> secondInstance(const fs::path& dir, bool serveOnly) {
  Result<Instance> inst = err("");
  // The lock holder may not have written instance.json yet. Twenty tries with 150 ms pauses allow
  // 3 s, plus up to 1 s for each probe that times out.
  for (int attempt = 0; attempt < 20; attempt++) {
    inst = readInstance(dir);
    if (inst) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  if (!inst) return err("Já existe uma instância da aplicação. Aguarda alguns segundos e tenta novamente.");
  std::string address = "http://" + inst->host + "/?t=" + inst->token;
  if (!serveOnly) return err("Dizudor Izedirav já está aberto. Utiliza a janela existente.");
  std::cout << address << "\n" << std::flush;
  return {};
}

}  // namespace

Result<> run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "dizudor-izedirav";
  ParseOutcome parsed = parseOptions(args);
  if (parsed.kind == ParseOutcome::help) {
    std::cerr << usage(program) << std::flush;
    // Help and bad options leave before the folder, lock or server exists, so there is nothing to
    // undo. The statuses are 0 and 2, while main uses 1 for a failed run.
    std::exit(0);
  }
  if (parsed.kind == ParseOutcome::bad) {
    std::cerr << parsed.problem << "\n" << usage(program) << std::flush;
    std::exit(2);
  }
  const Options& opt = parsed.options;

  raiseOpenFileLimit();
  auto dir = settleDataFolder(opt.dataDir);
  if (!dir) return std::unexpected(dir.error());
  setLocalDataFolder(*dir);
  if (!opt.serviceBase.empty()) setPairingServiceBase(opt.serviceBase);

  // What run will return, for the end steps that need to know it.
  auto outcome = std::make_shared<Result<>>();
  // In window mode the steps run as: close the server, join its thread, remove instance.json,
  // cancel tasks, wait for the server to go idle, release the lock. The lock goes last so that
  // another start cannot take the folder while this one is still using it.
  Deferred end;
  auto release = lockApp(*dir / "instance.lock");
  if (!release) return secondInstance(*dir, opt.serveOnly);
  end.add(*release);

  auto store = loadStore(*dir);
  if (!store) return std::unexpected(store.error());

  http::fields defaults;
  protect(defaults);
  std::shared_ptr<App> app;
  // Listening comes before newApp because the App needs the host that the server reports.
  auto server = HttpServer::listen(
      [&app](Request& r, ResponseWriter& w) { app->handler(r, w); }, defaults);
  if (!server) return std::unexpected(server.error());
  std::shared_ptr<HttpServer> srv(std::move(*server));
  end.add([srv] { srv->close(); srv->waitIdle(std::chrono::seconds(5)); });

  app = newApp(std::move(*store), newFetcher(), srv->host());
  app->shutdown = [srv] { srv->close(); };
  end.add([app, outcome] {
    app->cancelAll();
    if (!app->waitTasks(std::chrono::seconds(3))) {
      // A transfer that does not stop within the bound would hold the process
      // open; its partial file is replaced on the next download. The process
      // ends here, without running destructors under the running task.
      if (!outcome->has_value()) showError(outcome->error().message);
      // _Exit does not flush stdio, hence the explicit flush. It also skips the remaining end
      // steps; the system closes the descriptors and with them the lock.
      std::fflush(nullptr);
      std::_Exit(outcome->has_value() ? 0 : 1);
    }
  });

  if (auto w = writeInstance(*dir, app->host, app->token); !w) return w;
  end.add([d = *dir] { ::unlink((d / "instance.json").c_str()); });

  std::string address = "http://" + app->host + "/?t=" + app->token;

  if (opt.serveOnly) {
    std::cout << address << "\n" << std::flush;
    auto served = srv->serve();
    // An error from serve counts only if the server was not closed; after a close it is just the
    // way serving ends.
    if (!served && !srv->closed()) *outcome = served;
    return *outcome;
  }

  auto done = std::make_shared<DoneChannel>();
  auto once = std::make_shared<std::once_flag>();
  // Replaces the server-only shutdown. It can be called by a handler, the serving thread and the
  // end step, and call_once lets the closing happen a single time.
  app->shutdown = [srv, done, once] {
    std::call_once(*once, [&] {
      srv->close();
      done->close();
    });
  };
  // If serving ends on its own, stop also closes done, so the window does not stay open without a
  // server.
  auto serving = std::make_shared<std::thread>([srv, stop = app->shutdown] {
    (void)srv->serve();
    stop();
  });
  end.add([serving] { serving->join(); });
  // Added after the join and therefore run before it; otherwise the join would wait for a serve
  // that nobody had told to end.
  end.add(app->shutdown);
  // The window's address carries a one-time secret; the session token itself
  // reaches the browser only as the cookie of the hand-off.
  *outcome = openWindow("http://" + app->host + "/?t=" + app->makeHandoff(), *dir, *done);
  disconnectTemporary(*app);
  return *outcome;
}
