// Loading, saving and changing the library as a whole.
#include <sys/stat.h>
#include <unistd.h>

#include "library/files.h"
#include "library/json_codec.h"
#include "library/languages.h"
#include "library/store.h"

namespace {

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
  if (auto r = makePrivateFolders(dir / "audio"); !r) return err("não foi possível criar a pasta " + r.error().message);

  State& s = store->state;
  auto text = readFileIfAny(dir / "library.json");
  if (!text) return err("não foi possível ler a biblioteca: " + text.error().message);
  if (*text) {
    s.settings.downloadOrder.clear();
    if (auto r = decodeLibrary(**text, s); !r) return std::unexpected(r.error());
  }
  text = std::optional<std::string>();  // the text is as large as the library itself

  if (!isLanguage(s.settings.language)) s.settings.language = "system";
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
  changes++;
  scratch.clear();
  scratch.reserve(saved.size() + saved.size() / 8 + 4096);
  if (auto r = appendJson(scratch, state, true); !r) return r;
  if (auto r = writeFileAtomically(dir / "library.json", ".library-", scratch); !r)
    return err("não foi possível gravar a biblioteca: " + r.error().message);
  saved.swap(scratch);
  savedValid = true;
  return {};
}

State Store::snapshot() const {
  std::lock_guard lock(mu);
  return state;
}

std::optional<Entry> Store::entry(std::string_view key) const {
  std::lock_guard lock(mu);
  auto it = state.entries.find(std::string(key));
  if (it == state.entries.end()) return std::nullopt;
  return it->second;
}

uint64_t Store::version() const {
  std::lock_guard lock(mu);
  return changes;
}

Result<Store::Encoded> Store::encoded() const {
  std::lock_guard lock(mu);
  if (encodedCache.text && encodedCache.version == changes) return encodedCache;
  // Encoding in place costs less than the copy a reader outside the lock would need.
  auto text = std::make_shared<std::string>();
  text->reserve(saved.size());
  if (auto r = appendJson(*text, state, false, true); !r) return std::unexpected(r.error());
  encodedCache = Encoded{changes, std::move(text)};
  return encodedCache;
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
    changes++;
  }
  return r;
}
