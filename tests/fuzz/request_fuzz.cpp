// libFuzzer target: the JSON bodies of the local API and the library records,
// read with decodeJson as every record shape the routes decode. For each shape:
// no crash and no undefined behaviour; a successful read writes out, and reads
// back to the same text; what the reader accepts is JSON that nlohmann accepts
// too (but for what the two read differently on purpose); and the route's own
// path (the first value only, trailing bytes ignored) reads and round-trips
// without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "library/store.h"
#include "server/requests.h"


namespace {

// Whether nlohmann refuses the text for a reason of syntax. A number beyond
// double's range and an escaped lone surrogate are refused by nlohmann only;
// the reader takes them, as Go's does, where the value is skipped or replaced.
bool syntaxRefused(std::string_view text) {
  try {
    (void)nlohmann::json::parse(text);
    return false;
  } catch (const nlohmann::json::out_of_range&) {
    return false;
  } catch (const nlohmann::json::parse_error& e) {
    return std::string_view(e.what()).find("surrogate") == std::string_view::npos;
  }
}

template <class T>
void asShape(std::string_view text) {
  T direct{};
  if (decodeJson(text, direct)) {
    fuzz::roundTrip(direct);
    if (fuzz::validUtf8(text)) FUZZ_CHECK(!syntaxRefused(text));
  }
  T routed{};
  if (decodeFirstJson(text, routed)) fuzz::roundTrip(routed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  asShape<EntryRequest>(text);
  asShape<ProgressRequest>(text);
  asShape<OrderRequest>(text);
  asShape<SubscriptionRequest>(text);
  asShape<KeyRequest>(text);
  asShape<CatalogEvent>(text);
  asShape<State>(text);
  return 0;
}
