// libFuzzer target: a reply of the pairing service, read as the service call
// reads it (into a fresh PairResponse). For every input: no crash and no
// undefined behaviour; a reply that decodes writes out and reads back to the
// same text; what the reader accepts is JSON that nlohmann accepts too; and
// the community value, which the community route hands to the page as it is,
// is valid UTF-8 within the nesting bound and one JSON value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "pairing/pair.h"

namespace {

// nlohmann refuses a number beyond double's range and an escaped lone
// surrogate, both of which the reader takes on purpose (as Go's does);
// anything else it refuses is a fault.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  PairResponse reply;
  if (!decodeJson(text, reply)) return 0;
  fuzz::roundTrip(reply);
  if (fuzz::validUtf8(text)) FUZZ_CHECK(!syntaxRefused(text));
  if (!reply.community.empty()) {
    FUZZ_CHECK(fuzz::validUtf8(reply.community));
    FUZZ_CHECK(jsonNestingWithin(reply.community));
    FUZZ_CHECK(!syntaxRefused(reply.community));
  }
  return 0;
}
