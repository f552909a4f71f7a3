// libFuzzer target: listening-<identity>.json as the sync engine loads it,
// then one recorded change and one exchange over what it loaded, with a
// service that accepts every listening change. For every input: no crash and
// no undefined behaviour; the journal in memory is the file's (when it
// decodes with seen and pending present and a cursor not below 0) or the
// empty one; persist writes what loads back the same. A change recorded
// over it takes the next sequence number and the base its row is owed. The
// exchange sends the outbox's changes with the smallest nonces (at most 8),
// each sealed under its row's label to the event it holds, with its base and
// the cursor as `after`; once accepted they leave the outbox and count as seen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "library/files.h"
#include "library/store.h"
#include "pairing/pair_manager.h"
#include "secrets/base64.h"
#include "sources/fetcher.h"
#include "sync/progress_manager.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int64_t kIdentity = 4821;
const std::string kLibraryKey(32, '\x5a');
const std::string kUrl = "https://audio.test/1.mp3";

struct World {
  fs::path dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Fetcher> fetcher;
  std::unique_ptr<PairManager> pair;
  std::unique_ptr<ProgressManager> engine;
  json sent;              // the data of the last exchange
  int64_t revision = 0;   // the service's counter
};

World& world() {
  static World* w = [] {
    auto* out = new World;
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/journal-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    out->dir = tmpl;
    auto s = loadStore(out->dir);
    FUZZ_CHECK(s.has_value());
    out->store = std::move(*s);
    FUZZ_CHECK(out->store
                   ->mutate([](State& st) -> Result<> {
                     Entry e;
                     e.podcast = {"Programa", "https://feeds.test/1.xml", "", ""};
                     e.episode = {"guid-1", "Episódio 1", kUrl, 1700000000000, "", 3600};
                     e.position = 120;
                     e.duration = 3600;
                     st.entries[key(kUrl)] = e;
                     return {};
                   })
                   .has_value());
    out->fetcher = newFetcher();
    out->pair = std::make_unique<PairManager>(*out->store, *out->fetcher);
    out->pair->creds = Credentials{"bearer", base64Encode(kLibraryKey), kIdentity, "marta", "desk-1"};
    out->engine = std::make_unique<ProgressManager>(
        *out->store, *out->pair,
        [out](const Context&, std::string_view, std::string_view, const std::string& body) -> Result<PairResponse> {
          out->sent = json::parse(body)["data"];
          PairResponse reply;
          for (const auto& c : out->sent["changes"])
            reply.accepted.push_back({c["key"].get<std::string>(), ++out->revision, ""});
          return reply;
        });
    std::atexit([] { std::error_code ec; fs::remove_all(world().dir, ec); });
    return out;
  }();
  return *w;
}

std::string encoded(const ListenJournal& j) {
  auto text = encodeJson(j);
  FUZZ_CHECK(text.has_value());
  return *text;
}

// Drops the loaded journal, so that the next use reads the file again.
const ListenJournal& reload(ProgressManager& engine) {
  engine.identity = 0;
  engine.activate(kIdentity);
  return engine.journal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  World& w = world();
  ProgressManager& engine = *w.engine;
  FUZZ_CHECK(writeFileAtomically(engine.store.folder() / ("listening-" + std::to_string(kIdentity) + ".json"),
                                 ".listening-", text)
                 .has_value());

  std::unique_lock lock(engine.mu);
  ListenJournal want;
  if (!decodeJson(text, want) || !want.seen || !want.pending || want.cursor < 0) {
    want = ListenJournal{};
    want.seen.emplace();
    want.pending.emplace();
  }
  FUZZ_CHECK(encoded(reload(engine)) == encoded(want));
  FUZZ_CHECK(engine.persist().has_value());
  FUZZ_CHECK(encoded(reload(engine)) == encoded(want));

  // A change recorded over the loaded journal.
  const std::string row = listenKey(kLibraryKey, kUrl);
  int64_t owed = 0;
  if (auto p = want.pending->find(row); p != want.pending->end())
    owed = p->second.base;
  else if (auto s = want.seen->find(row); s != want.seen->end())
    owed = s->second;
  auto recorded = engine.recordLocked(key(kUrl), true);
  FUZZ_CHECK(recorded.has_value());
  const ListenJournal& after = engine.journal;
  int64_t next;
  FUZZ_CHECK(!__builtin_add_overflow(want.sequence, 1, &next) && after.sequence == next);
  const OutboxEvent& mine = after.pending->at(row);
  FUZZ_CHECK(mine.nonce == next && mine.base == owed && mine.event.reset);

  const ListenJournal before = engine.journal;
  lock.unlock();
  auto summary = engine.exchange(Context{}, "");
  lock.lock();
  FUZZ_CHECK(summary.has_value());
  FUZZ_CHECK((*summary)["status"] == "paired");

  const auto& changes = w.sent["changes"];
  FUZZ_CHECK(w.sent["after"].get<int64_t>() == before.cursor);
  FUZZ_CHECK(changes.size() == std::min<size_t>(before.pending->size(), kExchangeChanges));
  std::set<std::string> out;
  int64_t highestSent = INT64_MIN;
  for (const auto& c : changes) {
    std::string k = c["key"].get<std::string>();
    FUZZ_CHECK(out.insert(k).second);
    const OutboxEvent& o = before.pending->at(k);
    highestSent = std::max(highestSent, o.nonce);
    FUZZ_CHECK(c["base"].get<int64_t>() == o.base);
    auto plain = unseal(kLibraryKey, c["ciphertext"].get<std::string>(), listenLabel(kIdentity, k));
    FUZZ_CHECK(plain.has_value());
    FUZZ_CHECK(*plain == encodeJson(o.event).value());
  }
  for (const auto& [k, o] : *before.pending)
    if (!out.count(k)) FUZZ_CHECK(o.nonce >= highestSent);
  FUZZ_CHECK(engine.journal.pending->size() == before.pending->size() - out.size());
  for (const auto& k : out) {
    FUZZ_CHECK(!engine.journal.pending->count(k));
    FUZZ_CHECK(engine.journal.seen->count(k) && engine.journal.seen->at(k) > 0);
  }
  FUZZ_CHECK((*summary)["pending"].get<int64_t>() == static_cast<int64_t>(engine.journal.pending->size()));

  const std::string merged = encoded(engine.journal);
  FUZZ_CHECK(encoded(reload(engine)) == merged);
  return 0;
}
