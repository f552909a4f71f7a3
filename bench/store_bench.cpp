// The library store on generated libraries of realistic size, against floors
// measured in the same run: one change (a position report) against writing,
// flushing and renaming a file of the same bytes; loading against reading
// them; a snapshot against the change. Also the peak memory of a serve-only
// process holding the larger library, against the file's size.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "library/store.h"

#include "bench/bench_util.h"

namespace fs = std::filesystem;

namespace {

// Builds a library of the given number of entries over 60 podcasts. The fixed seed repeats the
// same choices on each run. entries must be above 0, because the last step takes the first entry.
State generate(int entries) {
  std::mt19937 rng(7);
  State s;
  std::vector<Podcast> podcasts;
  for (int i = 0; i < 60; ++i) {
    std::string feed = "https://feeds.example/" + std::to_string(i) + "/rss.xml";
    Podcast p{words(rng, 30), feed, "https://img.example/" + std::to_string(i) + ".jpg", words(rng, 16)};
    podcasts.push_back(p);
    s.subscriptions[feed] = p;
    s.seen[feed] = 1700000000000 + i;
  }
  std::uniform_int_distribution<int> descLen(1000, 2000);
  for (int n = 0; n < entries; ++n) {
    Entry e;
    // Entries go round the podcasts in turn, so 1,000 entries leave 16 or 17 with each.
    e.podcast = podcasts[n % podcasts.size()];
    std::string url = "https://media.example/audio/" + std::to_string(n) + "/episode.mp3?source=feed";
    // The times lie one hour apart in milliseconds. The LL matters: 9,999 times 3,600,000 is about
    // 36 billion, more than a 32-bit int holds.
    e.episode = {"urn:guid:" + std::to_string(n * 7919), words(rng, 50), url, 1600000000000 + n * 3600000LL,
                 "https://www.example/episode/" + std::to_string(n), 1800 + n % 3600};
    e.episode.description = words(rng, descLen(rng));
    // One entry in five gets 12 chapters, so the file mixes short and long records.
    if (n % 5 == 0)
      for (int c = 0; c < 12; ++c) e.episode.chapters.push_back({c * 300.5, words(rng, 20)});
    // Positions run from 0 to 980, below the shortest duration of 1800.
    e.position = (n % 17) * 61.25;
    e.duration = 1800 + n % 3600;
    e.favorite = n % 11 == 0;
    e.completed = n % 3 == 0;
    e.updated = 1700000000000 + n;
    // Entries are filed under key(url), not the bare address.
    s.entries[key(url)] = e;
  }
  // Names an entry that exists: the first in the map's order.
  s.last = s.entries.begin()->first;
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The least work that replaces a file durably: write beside it, flush to disk, then rename over
// the old one. Both names are in dir, so the rename stays on one file system.
void writeFsyncRename(const fs::path& dir, const std::string& bytes) {
  fs::path tmp = dir / ".floor.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const char* p = bytes.data();
  size_t left = bytes.size();
  // write may accept fewer bytes than asked, so the loop moves on by what was taken.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), (dir / "floor.json").c_str());
}

// Reads into a string sized beforehand, so the floor also includes allocating and zeroing that
// buffer. Returns the bytes read, which are fewer than the file's size if a read stops early.
size_t readAll(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  std::string data;
  data.resize(fs::file_size(p));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got;
}

// Peak resident memory in kB of a serve-only process on dir, or -1.
long servePeakKb(const fs::path& dir) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    // The program's messages on standard error would otherwise land in the middle of the table.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(DIZUDOR_BINARY, DIZUDOR_BINARY, "-serve-only", "-data-dir", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Wait up to 60 s for the address line.
  std::string line;
  // With a non-blocking pipe the loop can look at the clock and at the child between reads; a
  // blocking read could wait past the deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  bool ready = false;
  // One byte is read at a time. A newline after some text means the server is up, and blank lines
  // are skipped. A read of 0 means that the write end is closed. An error, as when nothing has
  // arrived yet, leads to a check on the child and a 10 ms pause.
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    char c;
    ssize_t n = ::read(out[0], &c, 1);
    if (n == 1) {
      if (c == '\n') ready = !line.empty();
      else line += c;
    } else if (n == 0) {
      break;
    } else {
      int status;
      // The child has ended and is reaped here, so its number may be reused. Setting pid to -1
      // makes the shutdown below skip it; passing -1 to kill would signal each process this user
      // may signal.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      ::usleep(10000);
    }
  }
  long kb = -1;
  if (ready) {
    // Read while the child still runs: once it has exited, its status no longer has the Vm rows.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string row;
    while (std::getline(status, row))
      if (row.starts_with("VmHWM:")) kb = std::stol(row.substr(6));
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int status;
    // Allows 500 waits of 10 ms, about 5 s, for a clean exit.
    for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
    // If the loop above reaped the child, this call returns -1 and not 0, so SIGKILL goes only to
    // a child that is still running.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  ::close(out[0]);
  return kb;
}

}  // namespace

int main() {
  // mkdtemp writes the chosen name over the X's, so this must be an array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/store-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path root = tmpl;
  std::printf("%-8s %-26s %10s %10s %8s\n", "entries", "measure", "ms", "floor ms", "ratio");
  fs::path largest;
  size_t largestSize = 0;
  // Ascending order matters: largest and largestSize keep the last round's values for the memory
  // measurement.
  for (int entries : {1000, 10000}) {
    fs::path dir = root / std::to_string(entries);
    fs::create_directories(dir);
    State generated = generate(entries);
    // A key from the middle of the map, so the change measured is not at either end.
    std::string k = std::next(generated.entries.begin(), entries / 2)->first;
    {
      // The block ends this store's life before the folder is loaded again for the timings.
      auto store = loadStore(dir);
      if (!store || !(*store)->mutate([&](State& s) -> Result<> {
            s = generated;
            return {};
          })) {
        std::fprintf(stderr, "could not write the library\n");
        return 1;
      }
    }
    fs::path file = dir / "library.json";
    // The bytes the store has just saved serve as the floor's content, so both sides write the
    // same amount.
    std::string bytes = slurp(file);
    const int runs = entries >= 10000 ? 15 : 40;

    auto store = std::move(*loadStore(dir));
    // Goes up by one in each run, so each report carries a new position and not a repeat of the
    // last.
    double pos = 1;
    double mutateMs = medianMs(runs, [&] { (void)store->progress(k, false, pos += 1, 0); });
    double writeMs = medianMs(runs, [&] { writeFsyncRename(dir, bytes); });
    // Includes destroying the copy, which happens when the lambda returns.
    double snapMs = medianMs(runs, [&] { State s = store->snapshot(); });
    double loadMs = medianMs(runs, [&] { auto s = loadStore(dir); });
    double readMs = medianMs(runs, [&] { (void)readAll(file); });
    // The floor's file goes, so that the serve-only process later finds the folder without it.
    fs::remove(dir / "floor.json");

    auto row = [&](const char* what, double ms, double floor) {
      std::printf("%-8d %-26s %10.2f %10.2f %8.2f\n", entries, what, ms, floor, ms / floor);
    };
    std::printf("%-8d %-26s %10.2f\n", entries, "file size (MB)", bytes.size() / 1e6);
    row("mutate / write+fsync", mutateMs, writeMs);
    // Here the second column is the change measured above, not a file operation.
    row("snapshot / mutate", snapMs, mutateMs);
    row("loadStore / read", loadMs, readMs);
    largest = dir;
    largestSize = bytes.size();
  }

  // The loop's stores are destroyed by now, so the child is alone in opening the folder.
  long kb = servePeakKb(largest);
  if (kb > 0) {
    // Memory is in kB and the file in bytes, so the ratio brings both to bytes: 51,200 kB against
    // a 20 MiB file prints 50.0, 20.0 and 2.50.
    std::printf("%-8d %-26s %10.1f %10.1f %8.2f\n", 10000, "serve-only VmHWM (MB)", kb / 1024.0,
                largestSize / 1048576.0, kb * 1024.0 / largestSize);
  } else {
    std::printf("%-8d %-26s %10s %10s %8s\n", 10000, "serve-only VmHWM (MB)", "n/a", "n/a", "n/a");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
