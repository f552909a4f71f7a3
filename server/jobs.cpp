/*
 * Runs episode downloads in the background: startDownload records a job and queues it, a limited
 * set of workers empties the queue in order, and download streams the reply into a partial file
 * that takes its final name once complete. The job table, the queue, the worker count and the
 * change counter are shared under jobMu, which is not held during a transfer. dropQueued,
 * endQueued and cancelLocked take no lock themselves and rely on the caller holding it. A cancel
 * travels through one stop state shared by the job's cancel function, its queue entry and the
 * Context of the transfer.
 */
#include "server/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "library/extras_v1.h"
#include "library/text.h"
#include "shell/app.h"
#include "sources/fetcher.h"

namespace fs = std::filesystem;

namespace {

bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
}

// The media type without parameters, or nothing when the value does not parse.
std::optional<std::string> parseMediaType(std::string_view v) {
  // Without a ';' the find gives npos and the whole value is kept; "Audio/MPEG; x=1" ends up as
  // "audio/mpeg".
  std::string_view type = trimBlanks(v.substr(0, v.find(';')));
  auto slash = type.find('/');
  // "audio", "/mpeg" and "audio/" all fail here; a second slash fails in the loop below, since it
  // is not a token character.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return std::nullopt;
  for (size_t i = 0; i < type.size(); i++)
    if (i != slash && !tokenChar(type[i])) return std::nullopt;
  return toLowerASCII(type);
}

const std::string cancelled = "context canceled";

// Shared downloads wait while this many jobs are queued or downloading.
constexpr int kSharedDownloadJobs = 3;

}  // namespace

bool mediaType(std::string_view contentType) {
  if (contentType.empty()) return false;
  // A value that does not parse is compared as it stands, letter case included: "audio/x y" still
  // passes by its prefix, "Audio/x y" does not.
  std::string t = parseMediaType(contentType).value_or(std::string(contentType));
  return t.starts_with("audio/") || t.starts_with("video/") || t == "application/octet-stream" ||
         t == "binary/octet-stream";
}

std::map<std::string, Job> App::jobSnapshot(uint64_t* version) const {
  std::lock_guard lock(jobMu);
  // Read under the same lock as the copy, so the number belongs to exactly this state of the
  // table.
  if (version) *version = jobChanges;
  std::map<std::string, Job> out;
  // The cancel function is left out of the copies; cancelling has to go through the live table.
  for (const auto& [k, j] : jobs) out[k] = Job{j.status, j.received, j.total, j.error, nullptr};
  return out;
}

// The change runs with jobMu held, so it should stay short. An unknown key is ignored and does not
// move the counter.
void App::updateJob(const std::string& key, const std::function<void(Job&)>& change) {
  std::lock_guard lock(jobMu);
  auto it = jobs.find(key);
  if (it != jobs.end()) {
    change(it->second);
    jobChanges++;
  }
}

// Needs jobMu held. Taking the entry off the list keeps a worker from starting it; the job itself
// stays in the table as cancelled.
void App::dropQueued(const std::string& key, Job& job) {
  std::erase_if(queuedDownloads, [&](const QueuedDownload& q) { return q.key == key; });
  job.status = "cancelled";
  job.cancel = nullptr;
  jobChanges++;
}

// Needs jobMu held. Gives every job still waiting the same final status and empties the list; jobs
// already transferring are not on it and are left alone.
void App::endQueued(std::string_view status, std::string_view error) {
  for (const auto& q : queuedDownloads) {
    auto j = jobs.find(q.key);
    if (j == jobs.end()) continue;
    j->second.status = status;
    j->second.error = error;
    j->second.cancel = nullptr;
  }
  queuedDownloads.clear();
  jobChanges++;
}

void App::cancelLocked(const std::string& key, Job& job) {
  // An ended job has a null cancel, so cancelling it again does nothing.
  if (!job.cancel) return;
  job.cancel();
  // A queued job has no transfer to notice the stop, so it is ended here. A downloading one keeps
  // its status until its worker sees download return.
  if (job.status == "queued") dropQueued(key, job);
}

void App::cancelJob(const std::string& key) {
  std::lock_guard lock(jobMu);
  if (auto it = jobs.find(key); it != jobs.end()) cancelLocked(key, it->second);
}

bool App::waitTasks(std::chrono::milliseconds limit) { return tasks.wait(limit); }

bool App::background(std::function<void(std::stop_token)> work) { return tasks.spawn(std::move(work)); }

void App::cancelAll() {
  std::lock_guard lock(jobMu);
  for (auto& [k, j] : jobs) cancelLocked(k, j);
}

// Success means the episode is on disk or has a job under way, not that a new one was made. A job
// that ended earlier is replaced by a fresh record.
Result<> App::startDownload(const std::string& key) {
  auto entry = validKey(key) ? store->entry(key) : std::nullopt;
  if (!entry) return err("episódio não encontrado");
  if (entry->downloaded) return {};
  // Copies of a stop_source share one stop state, so the job's cancel function and the queue entry
  // act on the same request.
  std::stop_source source;
  {
    std::lock_guard lock(jobMu);
    auto j = jobs.find(key);
    if (j != jobs.end() && (j->second.status == "queued" || j->second.status == "downloading")) return {};
    jobs[key] = Job{"queued", 0, 0, "", [source]() mutable { source.request_stop(); }};
    jobChanges++;
    queuedDownloads.push_back({key, std::move(entry->episode.url), source});
    // With all slots taken, a running worker will reach this entry, because workers only leave
    // when they find the list empty.
    if (downloadWorkers >= kDownloadSlots) return {};
    downloadWorkers++;
  }
  if (!tasks.spawn([this](std::stop_token ending) { downloadWorker(ending); })) {
    std::lock_guard lock(jobMu);
    // Another worker, if any, takes the list on; with none, nothing would.
    if (--downloadWorkers == 0) endQueued("error", "não foi possível iniciar o download");
  }
  return {};
}

void App::downloadWorker(std::stop_token ending) {
  for (;;) {
    QueuedDownload next;
    {
      std::lock_guard lock(jobMu);
      // Emptying the list here makes the next test end the worker, so both ways out pass through
      // one decrement.
      if (ending.stop_requested()) endQueued("cancelled", "");
      if (queuedDownloads.empty()) {
        // Done under the same lock as the empty test: startDownload either sees this worker
        // counted and still able to take its entry, or sees the lower count and starts another.
        downloadWorkers--;
        return;
      }
      next = std::move(queuedDownloads.front());
      queuedDownloads.pop_front();
      auto j = jobs.find(next.key);
      // Changed under the same lock as the pop, so a cancel never finds a "queued" job that has
      // already left the list.
      if (j != jobs.end()) j->second.status = "downloading";
      jobChanges++;
    }
    // The job ends on its own cancel or with the program.
    std::stop_callback onEnd(ending, [source = next.source]() mutable { source.request_stop(); });
    Context ctx{next.source.get_token(), std::nullopt};
    auto done = download(ctx, next.key, next.address);
    updateJob(next.key, [&](Job& j) {
      // Success is tested first: a cancel that arrives after the file is in place still leaves the
      // job "done".
      if (done) {
        j.status = "done";
      } else if (ctx.stop.stop_requested()) {
        j.status = "cancelled";
      } else {
        j.status = "error";
        j.error = done.error().message;
      }
      j.cancel = nullptr;
    });
  }
}

// Tops up the active jobs to the limit with shared episodes, oldest first. With one job active, at
// most two are started.
void App::scheduleSharedDownloads() {
  State s = store->snapshot();
  if (!s.settings.autoDownload) return;
  auto table = jobSnapshot();
  int running = 0;
  for (const auto& [_, j] : table)
    if (j.status == "queued" || j.status == "downloading") running++;
  if (running >= kSharedDownloadJobs) return;

  // The pointers, like the string_view keys below, refer into the snapshot s, which must outlive
  // them and stay unchanged.
  std::vector<std::pair<int64_t, const std::string*>> wanted;
  std::map<std::string_view, bool> automatic;  // autoFor reads the podcast options anew each time
  for (const auto& [k, e] : s.entries) {
    // A job that ended keeps its key for the run: a failed shared download is not retried.
    if (!e.sharedDownload || e.downloaded || e.downloadDismissed || e.completed || table.contains(k)) continue;
    auto [a, fresh] = automatic.try_emplace(e.podcast.feed);
    if (fresh) a->second = autoFor(e.podcast.feed, s);
    if (a->second) wanted.emplace_back(e.episode.date, &k);
  }
  std::stable_sort(wanted.begin(), wanted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [_, k] : wanted) {
    if (running >= kSharedDownloadJobs) break;
    if (startDownload(*k)) running++;
  }
}

Result<> App::download(const Context& ctx, const std::string& key, const std::string& address) {
  fs::path finished = store->audio(key);
  // The partial file sits beside the final one, so the rename stays within one directory.
  fs::path partial = finished;
  partial += ".partial";
  int fd = -1;
  // Runs on every return. It holds fd by reference, so setting fd to -1 prevents a second close;
  // after a successful rename the partial name is gone and the unlink finds nothing.
  struct Cleanup {
    int& fd;
    const fs::path& partial;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      ::unlink(partial.c_str());
    }
  } cleanup{fd, partial};

  int64_t count = 0;
  int64_t announced = -1;
  auto lastUpdate = std::chrono::steady_clock::now();
  ResponseSink sink;
  sink.head = [&](const ResponseHead& h) -> Result<> {
    auto header = [&](const std::string& name) {
      auto it = h.headers.find(name);
      return it == h.headers.end() || it->second.empty() ? std::string() : it->second.front();
    };
    std::string length = header("Content-Length");
    if (!length.empty()) {
      try {
        size_t used = 0;
        long long v = std::stoll(length, &used);
        // Text after the number voids it: "123abc" uses 3 of 6 characters. A value stoll throws on
        // also leaves announced at -1, meaning unknown.
        if (used == length.size() && v >= 0) announced = v;
      } catch (...) {
      }
    }
    if (h.status != 200 || !mediaType(header("Content-Type")) || announced > kDownloadLimit)
      return err("ficheiro áudio inválido ou demasiado grande");
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return err("open " + partial.string() + ": " + systemError(errno));
    updateJob(key, [&](Job& j) { j.total = announced; });
    return {};
  };
  // The disk's own error, which an announced length must not hide behind "download incompleto".
  std::string writeFailed;
  sink.body = [&](std::string_view chunk) -> Result<> {
    if (!chunk.empty()) {
      count += static_cast<int64_t>(chunk.size());
      // Counted before writing, so the limit also holds when no length was announced, and the
      // chunk that crosses it is not written.
      if (count > kDownloadLimit) return err("download excede 2 GB");
      // write may accept only part of a chunk; the loop continues with the rest.
      while (!chunk.empty()) {
        ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          writeFailed = "write " + partial.string() + ": " + systemError(errno);
          return err(writeFailed);
        }
        chunk.remove_prefix(static_cast<size_t>(n));
      }
      auto now = std::chrono::steady_clock::now();
      // Limits progress updates to about ten a second, since each one takes the lock and moves the
      // change counter.
      if (now - lastUpdate > std::chrono::milliseconds(100)) {
        lastUpdate = now;
        updateJob(key, [&](Job& j) { j.received = count; });
      }
    }
    if (ctx.stop.stop_requested()) return err(cancelled);
    return {};
  };
  auto got = fetch->response(ctx, address, {}, sink);
  // A body cut short of its announced length is an early end, not a transport failure.
  if (!got && !writeFailed.empty()) return err(writeFailed);
  // With 1000 bytes announced and 600 received, a failed response falls through to "download
  // incompleto" instead of giving the transport error.
  bool cutShort = !got && fd >= 0 && announced >= 0 && count < announced && !ctx.stop.stop_requested();
  if (!got && !cutShort) return std::unexpected(got.error());
  if (count == 0 || (announced >= 0 && count != announced)) return err("download incompleto");
  // Flushed before the rename, so the final name does not appear ahead of the data it stands for.
  if (::fsync(fd) != 0) return err("sync " + partial.string() + ": " + systemError(errno));
  int closing = ::close(fd);
  fd = -1;
  if (closing != 0) return err("close " + partial.string() + ": " + systemError(errno));
  // Last point where a cancel counts; after the rename the download runs to its end.
  if (ctx.stop.stop_requested()) return err(cancelled);
  if (::rename(partial.c_str(), finished.c_str()) != 0)
    return err("rename " + partial.string() + ": " + systemError(errno));
  // The store is told only once the file is in place; if that fails the file is removed, so the
  // two do not disagree.
  if (auto marked = store->setDownloaded(key); !marked) {
    ::unlink(finished.c_str());
    return marked;
  }
  store->cleanupCompleted(key);
  // The throttled updates may have skipped the last chunks, so the full count is set here.
  updateJob(key, [&](Job& j) { j.received = count; });
  return {};
}
