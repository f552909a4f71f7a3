/*
 * Replaces and reads whole files through POSIX calls and creates private folders. A write goes
 * through create, write, fsync, close and rename in that order, and each failure after creation
 * leaves through one lambda that closes and unlinks the temporary. Reads and folder creation keep
 * no state between calls.
 */
#include "library/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "library/crypto.h"

namespace {

// The random part of a temporary name only has to avoid collisions, which
// O_EXCL catches; without the random source a clock and a counter will do.
std::string randomPart() {
  if (auto hex = randomHex(8)) return *hex;
  static std::atomic<uint64_t> counter{0};
  // The counter makes two calls within one clock tick differ, and the process id separates
  // processes that share a folder.
  uint64_t v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(::getpid()) << 40) ^ (counter++ * 0x9E3779B97F4A7C15ull);
  std::string raw(8, '\0');
  for (auto& b : raw) {
    b = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return hexLower(raw);
}

}  // namespace

Result<> writeFileAtomically(const std::filesystem::path& target, std::string_view tempPrefix, std::string_view bytes) {
  const auto folder = target.parent_path();
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder / (std::string(tempPrefix) + randomPart() + ".tmp");
    // O_EXCL makes an existing name fail with EEXIST, which leads to another random name; any
    // other error ends the attempt at once.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return err(systemError(errno));
  }
  if (fd < 0) return err(systemError(EEXIST));

  // The code arrives by value, so the close and unlink here cannot overwrite the errno being
  // reported.
  auto fail = [&](int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return err(systemError(code));
  };
  // The creation mode passes through the umask; the file must not be wider.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Flushing before the rename keeps target from naming a file whose bytes have not reached
  // storage.
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  // Cleared before the result is checked, so that fail does not close the descriptor a second
  // time.
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

Result<std::optional<std::string>> readFileIfAny(const std::filesystem::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return err(systemError(errno));
  }
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(std::min(static_cast<size_t>(st.st_size), limit + 1));
  char buf[1 << 16];
  while (data.size() <= limit) {
    // The one byte past limit lets the caller tell an oversized file from one of exactly limit
    // bytes. The default limit is one below the maximum, so limit + 1 does not wrap.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return err(systemError(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Result<> makePrivateFolders(const std::filesystem::path& path) {
  std::filesystem::path partial;
  // For /a/b this tries /, /a and /a/b in turn.
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return err(partial.string() + ": " + systemError(errno));
  }
  struct stat st;
  // mkdir reports EEXIST for a plain file too, so the end of the path is checked to be a folder.
  if (::stat(path.c_str(), &st) != 0) return err(path.string() + ": " + systemError(errno));
  if (!S_ISDIR(st.st_mode)) return err(path.string() + ": " + systemError(ENOTDIR));
  return {};
}
