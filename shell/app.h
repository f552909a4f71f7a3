// The application object that every request handler shares, and the life of
// the process: options, data folder, single-instance lock, serving, shutdown.
#pragma once

#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "library/error.h"
#include "library/store.h"
#include "library/task_group.h"
#include "server/http.h"
#include "server/jobs.h"
#include "sources/context.h"
#include "sync/progress_manager.h"

class Fetcher;
class PairManager;

// Lock order, outermost first: progressSync->mu (the sync engine), the pairing
// manager's mu, the store's mu. jobMu guards the job table alone and is never
// held across a transfer or together with another of these.
class App : public std::enable_shared_from_this<App> {
 public:
  ~App();
  std::unique_ptr<Store> store;
  std::unique_ptr<PairManager> pair;  // uses fetch and store, both of which outlive its calls
  std::unique_ptr<ProgressManager> progressSync;
  std::unique_ptr<Fetcher> fetch;
  std::string token;
  std::string host;
  // Ends the server (and in window mode the window); set by run before serving.
  std::function<void()> shutdown;
  std::map<std::string, Job> jobs;
  uint64_t jobChanges = 0;  // advances with every change of jobs; guarded by jobMu
  mutable std::mutex jobMu;

  // The state reply: encoded once per version of the library and the jobs,
  // shared by every request that asks for that version.
  struct StateReply {
    std::string etag;
    std::shared_ptr<const std::string> state;  // the store's own encoding, not copied
    std::string tail;                          // the jobs and the version, and the line break
    size_t size() const { return 9 + state->size() + tail.size(); }
  };
  Result<StateReply> stateReply();
  std::string runId;  // keeps the state's tags of one run apart from another's

  // The session gate: every request passes here first.
  void handler(Request& r, ResponseWriter& w);
  // The API router for paths under /api/.
  void api(Request& r, ResponseWriter& w);
  bool equal(std::string_view presented) const;
  // The window's one-time hand-off: a secret other than the session token, so
  // that the token never stands on a command line. Accepted once, and only
  // within kHandoffWindow of being made.
  std::string makeHandoff();
  bool takeHandoff(std::string_view presented);

  // Download jobs. startDownload returns at once; queued jobs wait in a list,
  // not on threads, and at most kDownloadSlots workers take them in turn.
  Result<> startDownload(const std::string& key);
  Result<> download(const Context& ctx, const std::string& key, const std::string& address);
  void cancelJob(const std::string& key);
  void cancelAll();
  // The job table without its cancel functions; version, when given, receives
  // the table's version read under the same lock.
  std::map<std::string, Job> jobSnapshot(uint64_t* version = nullptr) const;
  void updateJob(const std::string& key, const std::function<void(Job&)>& change);
  // Starts downloads for the entries that other devices of the account hold
  // downloaded (marked sharedDownload), oldest episode first, while automatic
  // downloading is on and fewer than 3 jobs are queued or downloading. Returns
  // at once; a request that fails is passed over.
  void scheduleSharedDownloads();
  // Waits, at most `limit`, until no background task runs (after cancelAll, at
  // exit); true when none is left.
  bool waitTasks(std::chrono::milliseconds limit);
  // Runs work in the background under the application's ownership; false when
  // it could not be started (the program is ending, or no thread is left).
  bool background(std::function<void(std::stop_token)> work);

  // The episode's audio: the downloaded file with ranges, else relayed.
  void media(Request& r, ResponseWriter& w, const std::string& key);

 private:
  static constexpr int kDownloadSlots = 2;
  struct QueuedDownload {
    std::string key, address;
    std::stop_source source;
  };
  std::deque<QueuedDownload> queuedDownloads;  // guarded by jobMu
  int downloadWorkers = 0;                     // guarded by jobMu
  void downloadWorker(std::stop_token ending);
  // Cancels a job; a queued one leaves the list at once. jobMu held.
  void cancelLocked(const std::string& key, Job& job);
  // Takes a queued job out of the list as cancelled; jobMu held.
  void dropQueued(const std::string& key, Job& job);
  // Ends every job still in the list with status and error; jobMu held.
  void endQueued(std::string_view status, std::string_view error);
  std::mutex handoffMu;
  std::string handoff;
  std::chrono::steady_clock::time_point handoffUntil;
  std::mutex stateMu;
  uint64_t stateStore = 0, stateJobs = 0;
  StateReply stateCache;
  // Declared last, so that it stops and joins its tasks before anything they use is destroyed.
  TaskGroup tasks;
};

std::shared_ptr<App> newApp(std::unique_ptr<Store> store, std::unique_ptr<Fetcher> fetch, std::string host);

// The whole life of the program; an error is fatal (status 1).
Result<> run(int argc, char** argv);

// Takes an exclusive, non-blocking lock on the file; the release closes it.
Result<std::function<void()>> lockApp(const std::filesystem::path& path);

struct Instance {
  std::string host;
  std::string token;
};
// Reads instance.json of a running instance and proves that it answers.
Result<Instance> readInstance(const std::filesystem::path& dataDir);

// Tells the user about a fatal error.
void showError(std::string_view message);

// The browser to open: DIZUDOR_BROWSER, else the first Chromium-family
// program on PATH.
Result<std::filesystem::path> browserPath();

// Opens the interface in its own browser window; returns when the window's
// life is over, when `done` fires, or on SIGINT/SIGTERM.
class DoneChannel;
Result<> openWindow(const std::string& address, const std::filesystem::path& dataDir, DoneChannel& done);

// The `done` channel: closed once, waited on by the window.
class DoneChannel {
 public:
  void close();
  bool closed() const;
  // Waits until closed or until the timeout passes; true when closed.
  bool wait(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool isClosed = false;
};
