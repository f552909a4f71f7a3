// libFuzzer target: parseTranscript on arbitrary bytes. Besides the bounds
// (count, text length, valid UTF-8, times in range, end not before start,
// sorted starts, one kind of cue per document): line ends written as CRLF
// read the same as LF, and the cues always make a JSON reply.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sources/transcript.h"

namespace {

std::string withCRLF(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto cues = parseTranscript(body);
  FUZZ_CHECK(cues.size() <= 20000);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const auto& c = cues[i];
    FUZZ_CHECK(fuzz::validUtf8(c.text) && fuzz::codePoints(c.text) <= 2000);
    FUZZ_CHECK(c.start.has_value() == c.end.has_value() && c.start.has_value() == cues[0].start.has_value());
    if (!c.start) continue;
    FUZZ_CHECK(!c.text.empty());
    FUZZ_CHECK(std::isfinite(*c.start) && *c.start >= 0 && *c.end <= 604800 && *c.start <= *c.end);
    if (i) FUZZ_CHECK(*cues[i - 1].start <= *c.start);
  }
  FUZZ_CHECK(encodeJson(cues).has_value());
  // A bare CR ends a line too, so only a document without one reads the same with CRLF.
  if (body.find('\r') == std::string_view::npos) FUZZ_CHECK(*encodeJson(parseTranscript(withCRLF(body))) == *encodeJson(cues));
  return 0;
}
