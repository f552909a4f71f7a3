// Podcast artwork for the window, which loads pictures only from this server:
// fetched through the guarded fetcher (public HTTPS only), image types only,
// at most kArtworkLimit bytes, and kept in the folder "artwork" of the data
// folder so that it also shows offline. One file per address, named by the
// SHA-256 of the address in hex, holding the content type, a line break and
// the bytes, so that type and bytes are replaced together. The folder is kept
// under kArtworkCacheLimit bytes by removing the least recently used files.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "library/crypto.h"
#include "library/files.h"
#include "library/text.h"
#include "server/routes.h"
#include "shell/app.h"
#include "sources/address.h"
#include "sources/fetcher.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kArtworkLimit = 5 * 1024 * 1024;
constexpr uintmax_t kArtworkCacheLimit = 64ull * 1024 * 1024;
constexpr auto kArtworkDeadline = std::chrono::seconds(35);
constexpr std::string_view kTempPrefix = ".artwork-";
constexpr std::string_view kNotImage = "origem não devolveu imagem";

// The picture types the window may show, by the lower-cased type/subtype a
// server sends; "image/jpg" is a common misspelling of JPEG.
std::string imageType(std::string_view value) {
  if (value.find_first_of(",\"") != std::string_view::npos) return "";
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return "";
  std::string t = toLowerASCII(trimBlanks(value.substr(0, value.find(';'))));
  if (t == "image/jpg") return "image/jpeg";
  for (std::string_view known : {"image/png", "image/jpeg", "image/gif", "image/webp", "image/avif", "image/svg+xml"})
    if (t == known) return t;
  return "";
}

void sendImage(ResponseWriter& w, std::string_view type, std::string_view bytes) {
  // SVG can hold script: with the sandbox and nosniff, a picture opened as a
  // page runs none, and bytes are never taken for another type.
  sandboxReply(w.header());
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set(http::field::content_type, type);
  w.header().set(http::field::content_length, std::to_string(bytes.size()));
  w.writeHeader(200);
  w.write(bytes);
}

struct Cached {
  std::string type;
  std::string bytes;
};

std::optional<Cached> readCached(const fs::path& file) {
  auto got = readFileIfAny(file);
  if (!got || !*got) return std::nullopt;
  std::string& all = **got;
  auto nl = all.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  Cached c{imageType(std::string_view(all).substr(0, nl)), all.substr(nl + 1)};
  if (c.type.empty()) return std::nullopt;
  // A hit counts as a use, so that the pictures in view are the last to go.
  std::error_code ec;
  fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
  return c;
}

std::mutex pruneMu;

// Removes the least recently used files until the folder holds at most the
// limit, keeping `keep`. Temporaries of writes still running are left alone.
void prune(const fs::path& folder, const fs::path& keep) {
  std::lock_guard lock(pruneMu);
  struct File {
    fs::path path;
    fs::file_time_type used;
    uintmax_t size;
  };
  std::vector<File> files;
  uintmax_t total = 0;
  auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e) || e) continue;
    File f{it->path(), it->last_write_time(e), it->file_size(e)};
    if (e) continue;
    total += f.size;
    bool temporary = f.path.filename().string().starts_with(kTempPrefix);
    if (f.path == keep || (temporary && now - f.used < std::chrono::minutes(10))) continue;
    files.push_back(std::move(f));
  }
  if (total <= kArtworkCacheLimit) return;
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.used < b.used; });
  for (const File& f : files) {
    if (total <= kArtworkCacheLimit) break;
    std::error_code e;
    if (fs::remove(f.path, e)) total -= f.size;
  }
}

// Keeps a fetched picture; a cache that cannot be written costs only the
// offline copy, so failures are not the request's.
void store(const fs::path& folder, const fs::path& file, std::string_view type, std::string_view bytes) {
  if (!makePrivateFolders(folder)) return;
  std::string content;
  content.reserve(type.size() + 1 + bytes.size());
  content.append(type).append("\n").append(bytes);
  if (!writeFileAtomically(file, kTempPrefix, content)) return;
  prune(folder, file);
}

}  // namespace

void artworkRoute(App& app, Request& r, ResponseWriter& w) {
  std::string address = safeHTTPS(r.query("url"));
  if (address.empty()) return fail(w, 400, "endereço inválido");
  // Without a digest (OpenSSL out of memory) the picture is served uncached.
  std::string name = hexLower(sha256(address));
  fs::path folder = app.store->folder() / "artwork";
  fs::path file = folder / name;
  if (!name.empty())
    if (auto hit = readCached(file)) return sendImage(w, hit->type, hit->bytes);

  std::string type, bytes;
  bool tooLarge = false, notImage = false;
  ResponseSink sink;
  sink.head = [&](const ResponseHead& h) -> Result<> {
    if (h.status != 200) return err(statusError(h.status));
    auto f = h.headers.find("Content-Type");
    if (f != h.headers.end() && f->second.size() == 1) type = imageType(f->second.front());
    if (type.empty()) {
      notImage = true;
      return err(std::string(kNotImage));
    }
    if (auto n = h.headers.find("Content-Length"); n != h.headers.end() && n->second.size() == 1) {
      const std::string& v = n->second.front();
      bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
      if (digits && (v.size() > 18 || std::stoull(v) > kArtworkLimit)) {
        tooLarge = true;
        return err(std::string(kTooLarge));
      }
    }
    return {};
  };
  sink.body = [&](std::string_view chunk) -> Result<> {
    if (bytes.size() + chunk.size() > kArtworkLimit) {
      tooLarge = true;
      return err(std::string(kTooLarge));
    }
    bytes.append(chunk);
    return {};
  };
  Context ctx = Context{r.stop(), std::nullopt}.withTimeout(kArtworkDeadline);
  auto got = app.fetch->response(ctx, address, {}, sink);
  if (!got) {
    if (tooLarge) return fail(w, 502, kTooLarge);
    if (notImage) return fail(w, 502, kNotImage);
    return fail(w, 502, got.error().message);
  }
  if (!name.empty()) store(folder, file, type, bytes);
  sendImage(w, type, bytes);
}
