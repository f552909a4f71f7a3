// Loading, saving and changing the library as a whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <openssl/rand.h>

#include "library/json_codec.h"
#include "library/store.h"

namespace {

constexpr std::string_view kLanguages[] = {
    "system", "pt-PT", "zh-Hans", "ar", "bg", "bn", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "ga",
    "hi",     "hr",    "hu",      "id", "it", "lt", "lv", "mt", "nl", "pl", "ro", "sk", "sl", "sv", "ur"};

std::string systemError(std::string_view what, int code) {
  return std::string(what) + ": " + std::error_code(code, std::generic_category()).message();
}

// Creates dir and its missing parents with mode 0700; existing folders stay as they are.
Result<> makeFolders(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return err(systemError("não foi possível criar a pasta " + partial.string(), errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return err(systemError("não foi possível criar a pasta " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return err(systemError("não foi possível criar a pasta " + dir.string(), ENOTDIR));
  return {};
}

// Reads a whole file; nullopt when it does not exist.
Result<std::optional<std::string>> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return err(systemError("não foi possível ler a biblioteca", errno));
  }
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return err(systemError("não foi possível ler a biblioteca", e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

std::string randomPart() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// A regular file (after links) with at least one byte.
bool hasAudio(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

Result<std::string> encodeLibrary(const State& s) { return encodeJson(s, true); }

Result<> decodeLibrary(std::string_view text, State& s) {
  if (auto r = decodeJson(text, s); !r) return err("biblioteca inválida: " + r.error().message);
  if (s.schema != 1) return err("versão da biblioteca não suportada");
  return {};
}

Result<std::unique_ptr<Store>> loadStore(const std::filesystem::path& dir) {
  std::unique_ptr<Store> store(new Store());
  store->dir = dir;
  if (auto r = makeFolders(dir / "audio"); !r) return std::unexpected(r.error());

  State& s = store->state;
  auto text = readFile(dir / "library.json");
  if (!text) return std::unexpected(text.error());
  if (*text) {
    s.settings.downloadOrder.clear();
    if (auto r = decodeLibrary(**text, s); !r) return std::unexpected(r.error());
  }
  text = std::optional<std::string>();  // the text is as large as the library itself

  bool known = false;
  for (auto code : kLanguages) known = known || s.settings.language == code;
  if (!known) s.settings.language = "system";
  if (s.settings.downloadOrder.empty()) s.settings.downloadOrder = s.settings.order;

  for (auto it = s.entries.begin(); it != s.entries.end();) {
    if (!validKey(it->first)) {
      it = s.entries.erase(it);
      continue;
    }
    Entry& e = it->second;
    auto file = store->audio(it->first);
    e.downloaded = hasAudio(file);
    if (e.downloaded && (e.dismissed || (e.completed && !e.favorite)) && ::unlink(file.c_str()) == 0)
      e.downloaded = false;
    ++it;
  }

  std::error_code ec;
  for (std::filesystem::directory_iterator d(dir / "audio", ec), end; !ec && d != end; d.increment(ec)) {
    if (d->path().filename().string().ends_with(".partial")) ::unlink(d->path().c_str());
  }
  return store;
}

std::filesystem::path Store::audio(std::string_view k) const {
  return dir / "audio" / (std::string(k) + ".media");
}

Result<> Store::saveLocked() {
  // Whatever happens below, memory may now differ from the last saved bytes.
  savedValid = false;
  scratch.clear();
  scratch.reserve(saved.size() + saved.size() / 8 + 4096);
  if (auto r = appendJson(scratch, state, true); !r) return r;
  const std::string* bytes = &scratch;

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / (".library-" + randomPart() + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return err(systemError("não foi possível gravar a biblioteca", errno));
  }
  if (fd < 0) return err(systemError("não foi possível gravar a biblioteca", EEXIST));

  auto fail = [&](int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return err(systemError("não foi possível gravar a biblioteca", code));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  const char* p = bytes->data();
  size_t left = bytes->size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temp.c_str(), (dir / "library.json").c_str()) != 0) return fail(errno);
  saved.swap(scratch);
  savedValid = true;
  return {};
}

State Store::snapshot() const {
  std::lock_guard lock(mu);
  return state;
}

Result<> Store::mutate(const std::function<Result<>(State&)>& change) {
  std::lock_guard lock(mu);
  // The restore copy is the encoded state, as in the file: usually the bytes of
  // the last save, so a change costs one encoding and one write.
  if (!savedValid) {
    saved.clear();
    if (auto r = appendJson(saved, state, true); !r) return r;
    savedValid = true;
  }
  Result<> r;
  try {
    r = change(state);
  } catch (const std::exception& e) {
    r = err(e.what());
  }
  if (r) r = saveLocked();
  if (!r) {
    State restored;
    (void)decodeJson(saved, restored);  // our own bytes: they always decode
    state = std::move(restored);
    savedValid = true;
  }
  return r;
}
