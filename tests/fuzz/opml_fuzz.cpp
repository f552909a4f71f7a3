// libFuzzer target: readOPML on arbitrary bytes must return, never crash, and
// what it accepts must satisfy the import's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "server/opml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto found = readOPML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!found) return 0;
  std::set<std::string> feeds;
  for (const auto& p : *found) {
    if (!validatePodcast(p) || !feeds.insert(p.feed).second || !p.artwork.empty() || !p.author.empty()) abort();
  }
  // What is written must read back whole.
  auto again = readOPML(writeOPML(*found));
  if (!again || again->size() != found->size()) abort();
  for (size_t i = 0; i < found->size(); i++) {
    if ((*again)[i].feed != (*found)[i].feed) abort();
  }
  return 0;
}
