// libFuzzer target: the stored pairing credentials as a new pairing manager
// reads them from pairing.secure, under a fixed local key. The first byte
// chooses what the rest is:
//   even: the opened record. The manager holds exactly what the record
//   decodes to (paired exactly when it has a token) or, when it does not
//   decode, nothing and no message; what persist seals of the held
//   credentials reads back the same in a second manager.
//   odd: changes to a sealed file of good credentials: the first byte cuts
//   that many bytes off its end, the others are XORed over it from the start.
//   A file that differs in any way never opens: the manager starts unpaired
//   with "Não foi possível abrir a credencial local.", and opening it fails
//   with the format's own message for a bad magic or a short record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "library/files.h"
#include "library/store.h"
#include "pairing/pair_manager.h"
#include "secrets/protect.h"
#include "sources/fetcher.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnreadable = "Não foi possível abrir a credencial local.";

struct World {
  fs::path dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Fetcher> fetcher;
  std::string goodSealed;
};

// tmpfs where there is one: every input writes pairing.secure.
World& world() {
  static World* w = [] {
    auto* out = new World;
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/credentials-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    out->dir = tmpl;
    auto s = loadStore(out->dir);
    FUZZ_CHECK(s.has_value());
    out->store = std::move(*s);
    out->fetcher = newFetcher();
    setLocalKeySource([](bool) -> Result<LocalKey> {
      LocalKey k;
      k.bytes.fill(0x42);
      return k;
    });
    auto plain = encodeJson(Credentials{"tok", "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=", 4821, "marta", "desk-1"});
    FUZZ_CHECK(plain.has_value());
    auto sealed = protectLocal(*plain);
    FUZZ_CHECK(sealed.has_value());
    out->goodSealed = *sealed;
    std::atexit([] { std::error_code ec; fs::remove_all(world().dir, ec); });
    return out;
  }();
  return *w;
}

bool same(const Credentials& a, const Credentials& b) {
  return a.token == b.token && a.libraryKey == b.libraryKey && a.identity == b.identity && a.username == b.username &&
         a.deviceId == b.deviceId;
}

std::unique_ptr<PairManager> managerOver(std::string_view file) {
  World& w = world();
  FUZZ_CHECK(writeFileAtomically(w.dir / "pairing.secure", ".pair-", file).has_value());
  return newPairManager(*w.store, *w.fetcher);
}

std::string shape(PairManager& m) {
  std::lock_guard lock(m.mu);
  return m.publicLocked().value("status", "");
}

void opened(std::string_view record) {
  auto sealed = protectLocal(record);
  FUZZ_CHECK(sealed.has_value());
  auto m = managerOver(*sealed);
  FUZZ_CHECK(m->statusError.empty());
  Credentials want;
  if (!decodeJson(record, want)) {
    FUZZ_CHECK(same(m->creds, Credentials{}));
    FUZZ_CHECK(shape(*m) == "unpaired");
    return;
  }
  FUZZ_CHECK(same(m->creds, want));
  FUZZ_CHECK(shape(*m) == (want.token.empty() ? "unpaired" : "paired"));

  {
    std::lock_guard lock(m->mu);
    FUZZ_CHECK(m->persist(m->creds).has_value());
  }
  auto again = newPairManager(*world().store, *world().fetcher);
  FUZZ_CHECK(again->statusError.empty());
  FUZZ_CHECK(same(again->creds, want));
}

void changed(std::string_view edits) {
  const std::string& good = world().goodSealed;
  std::string file = good;
  if (!edits.empty()) {
    size_t cut = static_cast<unsigned char>(edits[0]);
    file.resize(cut < file.size() ? file.size() - cut : 0);
    for (size_t i = 1; i < edits.size() && i - 1 < file.size(); i++) file[i - 1] ^= edits[i];
  }
  auto open = unprotectLocal(file);
  if (file == good) {
    FUZZ_CHECK(open.has_value());
    return;
  }
  FUZZ_CHECK(!open.has_value());
  if (file.size() < localMagic.size() || file.compare(0, localMagic.size(), localMagic) != 0)
    FUZZ_CHECK(open.error().message == "Formato de cofre inválido");
  else if (file.size() < localMagic.size() + 28)
    FUZZ_CHECK(open.error().message == "Registo de cofre inválido");

  auto m = managerOver(file);
  FUZZ_CHECK(m->statusError == kUnreadable);
  FUZZ_CHECK(same(m->creds, Credentials{}));
  FUZZ_CHECK(shape(*m) == "unpaired");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  world();  // the fixed key source, before the first seal
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    opened(rest);
  else
    changed(rest);
  return 0;
}
