// libFuzzer target: a received library copy, decoded as sealed JSON text
// would be, then validated and merged into a small library. For every input:
// no crash and no undefined behaviour; a decoded copy writes out and reads
// back to the same text. For every valid copy, after the merge: the
// subscriptions are exactly the copy's, keyed by feed; the orders are the
// copy's; last names an entry or is empty; a favourite is one the copy marks;
// the download flags of the library's own entries stay; the settings stay;
// the library writes and reads back; and the copy this computer would send
// from the merged library passes the same rules.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "library/store.h"
#include "pairing/snapshot.h"

namespace {

Entry localEntry(int n, bool downloaded, bool shared, bool dismissed) {
  Entry e;
  e.podcast = {"Programa", "https://a.test/f", "", "Autora"};
  e.episode = {std::to_string(n), "Episódio", "https://a.test/" + std::to_string(n) + ".mp3", 1704276000000, "", 60};
  e.position = n;
  e.favorite = n % 2 == 0;
  e.downloaded = downloaded;
  e.sharedDownload = shared;
  e.downloadDismissed = dismissed;
  return e;
}

const State& base() {
  static const State s = [] {
    State st;
    st.subscriptions["https://a.test/old"] = {"Antigo", "https://a.test/old", "", ""};
    st.orders["https://a.test/old"] = "newest";
    st.settings.speed = 1.5;
    st.settings.order = "newest";
    for (int n = 1; n <= 4; ++n) {
      Entry e = localEntry(n, n % 2 == 1, n == 1, n == 4);
      st.entries[key(e.episode.url)] = e;
    }
    st.last = key(localEntry(2, false, false, false).episode.url);
    return st;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  SyncSnapshot copy;
  if (!decodeJson(text, copy)) return 0;
  fuzz::roundTrip(copy);
  if (!copy.validate()) return 0;

  State s = base();
  mergeSnapshot(s, copy);

  std::map<std::string, const Podcast*> feeds;
  for (const auto& p : copy.subscriptions) feeds[p.feed] = &p;
  FUZZ_CHECK(s.subscriptions.size() == feeds.size());
  for (const auto& [feed, p] : s.subscriptions) {
    FUZZ_CHECK(p.feed == feed);
    FUZZ_CHECK(feeds.count(feed) && feeds[feed]->title == p.title);
  }
  FUZZ_CHECK(s.orders == copy.orders);
  FUZZ_CHECK(s.last.empty() || s.entries.count(s.last));
  FUZZ_CHECK(s.last.empty() || s.last == copy.last);

  std::map<std::string, bool> marked;  // the last copy entry of a key decides
  for (const auto& e : copy.entries) marked[key(e.episode.url)] = e.favorite;
  for (const auto& [k, e] : s.entries) {
    FUZZ_CHECK(e.favorite == (marked.count(k) && marked[k]));
    auto was = base().entries.find(k);
    bool downloaded = was != base().entries.end() && was->second.downloaded;
    bool shared = was != base().entries.end() && was->second.sharedDownload;
    bool refused = was != base().entries.end() && was->second.downloadDismissed;
    FUZZ_CHECK(e.downloaded == downloaded && e.sharedDownload == shared && e.downloadDismissed == refused);
  }
  FUZZ_CHECK(s.settings.speed == base().settings.speed && s.settings.order == base().settings.order);

  auto library = encodeLibrary(s);
  FUZZ_CHECK(library.has_value());
  State back;
  FUZZ_CHECK(decodeLibrary(*library, back).has_value());
  FUZZ_CHECK(back.entries.size() == s.entries.size() && back.subscriptions.size() == s.subscriptions.size());

  SyncSnapshot sent = makeSnapshot(s);
  if (sent.entries.size() <= kSnapshotItems) FUZZ_CHECK(sent.validate().has_value());
  return 0;
}
