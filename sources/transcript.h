// Episode transcripts read into lines for the player. Pure: no network; the
// transcript route fetches the document and calls parseTranscript.
//
//   std::vector<TranscriptCue> parseTranscript(std::string_view body);
//
// The format is told by the bytes, not by the server's word: a document whose
// first line starts with "WEBVTT" is WebVTT; one whose first block holds a
// timing line ("00:01,000 --> 00:02,000") is SRT; one that opens with HTML
// markup is a page, read for its paragraphs' text; anything else is plain
// text, one line per paragraph. Pages and plain text have no times.
// Timed cues: hours are optional, the fraction may follow "." or ",", settings
// after the end time are ignored; markup in cue text ("<v Ana>", "<i>",
// "{\an8}") is removed, a voice becoming "Ana: ", and the usual character
// references are decoded. A block whose timing cannot be read, or whose end
// comes before its start, or whose text is empty, is skipped. Cues come sorted
// by start (equal starts in document order).
// Limits: at most 20000 cues, each text cut to 2000 characters; times at most
// 604800 s. Invalid UTF-8 becomes U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/json_fields.h"

struct TranscriptCue {
  std::optional<double> start;  // seconds; absent (null) in plain text
  std::optional<double> end;
  std::string text;
};
void fields(Is<TranscriptCue> auto& c, auto&& m) {
  m("start", c.start);
  m("end", c.end);
  m("text", c.text);
}

std::vector<TranscriptCue> parseTranscript(std::string_view body);

// Seconds of a cue time such as "01:02:03.500", "02:03,5" or "2:03"; nothing
// when the text is not one.
std::optional<double> cueSeconds(std::string_view text);
