/*
 * Turns a transcript of unknown format into cues. parseTranscript splits the body into lines and
 * blocks of non-blank lines, then picks one of three paths: a web page goes to htmlCues, WebVTT or
 * SRT to timedCues, and the rest to plainCues. Only the timed path sets start and end, and it
 * sorts by start. Lines and blocks are views into the caller's body, so the body must stay in
 * place until the cues are built. Every path stops at kMaxCues and passes its text through
 * validUTF8 and cutChars.
 */
#include "sources/transcript.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "library/text.h"

namespace {

constexpr std::size_t kMaxCues = 20000;
constexpr std::size_t kMaxCueText = 2000;
constexpr double kMaxSeconds = 604800;

// The document as lines: byte-order mark gone, CRLF and lone CR read as LF.
std::vector<std::string_view> splitLines(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // The <= lets a body that is empty or ends in a line break yield a last empty line: "a\r\nb\n"
  // gives "a", "b" and "". There is thus at least one line in the result.
  while (at <= body.size()) {
    auto end = body.find_first_of("\r\n", at);
    if (end == std::string_view::npos) {
      lines.push_back(body.substr(at));
      break;
    }
    lines.push_back(body.substr(at, end - at));
    // CRLF must count as one break; as two it would put an empty line after each line and
    // splitBlocks would tear every cue apart.
    at = end + (body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

bool blank(std::string_view line) { return trimSpace(line).empty(); }

// Runs of non-blank lines.
std::vector<std::vector<std::string_view>> splitBlocks(const std::vector<std::string_view>& lines) {
  std::vector<std::vector<std::string_view>> blocks;
  std::vector<std::string_view> block;
  for (auto line : lines) {
    if (blank(line)) {
      if (!block.empty()) blocks.push_back(std::move(block));
      block.clear();
    } else {
      block.push_back(line);
    }
  }
  if (!block.empty()) blocks.push_back(std::move(block));
  return blocks;
}

bool digitsOnly(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<long> wholeNumber(std::string_view s) {
  // At most seven digits, so the value fits a long and from_chars cannot fail on it.
  if (!digitsOnly(s) || s.size() > 7) return std::nullopt;
  long v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

struct Timing {
  double start, end;
};

// "start --> end [settings]"
std::optional<Timing> timingLine(std::string_view line) {
  auto arrow = line.find("-->");
  if (arrow == std::string_view::npos) return std::nullopt;
  auto start = cueSeconds(trimSpace(line.substr(0, arrow)));
  auto rest = trimSpace(line.substr(arrow + 3));
  // Settings after the end time are cut at the first space or tab: "00:04.000 align:start" leaves
  // "00:04.000".
  auto end = cueSeconds(rest.substr(0, std::min(rest.find_first_of(" \t"), rest.size())));
  if (!start || !end) return std::nullopt;
  return Timing{*start, *end};
}

// Writes cp as UTF-8; zero, surrogates and values above 0x10FFFF become U+FFFD. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void appendCodePoint(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The reference starting at s[0] == '&': its length and text, or 0.
std::size_t reference(std::string_view s, std::string& out) {
  auto semi = s.find(';');
  // The short reach keeps a lone '&' from pairing with a semicolon far along the text, and a
  // number this short cannot overflow cp.
  if (semi == std::string_view::npos || semi > 10) return 0;
  auto name = s.substr(1, semi - 1);
  static constexpr std::pair<std::string_view, std::string_view> named[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"},
      {"nbsp", "\xC2\xA0"}, {"lrm", "\xE2\x80\x8E"}, {"rlm", "\xE2\x80\x8F"},
  };
  for (auto [n, text] : named) {
    if (name == n) {
      out += text;
      return semi + 1;
    }
  }
  if (name.size() < 2 || name[0] != '#') return 0;
  bool hex = name[1] == 'x' || name[1] == 'X';
  auto digits = name.substr(hex ? 2 : 1);
  uint32_t cp = 0;
  // "&#8217;" parses 8217 in base 10 and returns 7, the length consumed; the end check refuses
  // stray characters, as in "&#12a;".
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  appendCodePoint(out, cp);
  return semi + 1;
}

// Cue text without its markup: tags go (a voice leaves its speaker's name),
// SRT's "{\...}" position codes go, references are decoded.
std::string plainCueText(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c == '<') {
      auto close = raw.find('>', i);
      if (close == std::string_view::npos) break;  // a broken tag to the end: drop the rest
      auto tag = raw.substr(i + 1, close - i - 1);
      // "<v Ana>Olá</v>" becomes "Ana: Olá", since the closing tag adds nothing. Classes before
      // the blank, as in "<v.loud Ana>", are left out.
      if (tag.size() > 1 && tag[0] == 'v' && (tag[1] == ' ' || tag[1] == '.' || tag[1] == '\t')) {
        auto space = tag.find_first_of(" \t");
        auto who = space == std::string_view::npos ? std::string_view() : trimSpace(tag.substr(space));
        if (!who.empty()) out.append(who).append(": ");
      }
      i = close + 1;
    } else if (c == '{' && i + 1 < raw.size() && raw[i + 1] == '\\' && raw.find('}', i) != std::string_view::npos) {
      i = raw.find('}', i) + 1;
    } else if (c == '&') {
      auto n = reference(raw.substr(i), out);
      if (n == 0) out.push_back(c);
      i += n ? n : 1;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Each line is cleaned by itself, so a tag left open drops only the rest of its own line. Lines of
// nothing but markup vanish, and a cue made only of those comes back empty, which timedCues skips.
std::string cueText(const std::vector<std::string_view>& lines) {
  std::string joined;
  for (auto line : lines) {
    std::string plain = plainCueText(line);
    auto text = trimSpace(plain);
    if (text.empty()) continue;
    if (!joined.empty()) joined.push_back('\n');
    joined.append(text);
  }
  return cutChars(validUTF8(joined), kMaxCueText);
}

void timedCues(const std::vector<std::vector<std::string_view>>& blocks, bool vtt,
               std::vector<TranscriptCue>& cues) {
  for (std::size_t b = 0; b < blocks.size() && cues.size() < kMaxCues; ++b) {
    const auto& block = blocks[b];
    if (vtt && b == 0) continue;  // the header and its metadata
    // A cue is an optional identifier line, the timing line, then its text.
    std::size_t at = block[0].find("-->") != std::string_view::npos ? 0 : 1;
    if (at >= block.size()) continue;
    auto timing = timingLine(block[at]);
    if (!timing || timing->end < timing->start) continue;
    auto text = cueText({block.begin() + static_cast<std::ptrdiff_t>(at) + 1, block.end()});
    if (text.empty()) continue;
    cues.push_back({timing->start, timing->end, std::move(text)});
  }
  // The comparison dereferences start, so cues must come in empty or fully timed. Equal starts
  // keep their document order; the limit on cues was applied before sorting, in document order.
  std::stable_sort(cues.begin(), cues.end(), [](const auto& a, const auto& b) { return *a.start < *b.start; });
}

// One cue per block, its line breaks kept and its times unset; markup and references stay as
// written.
void plainCues(const std::vector<std::vector<std::string_view>>& blocks, std::vector<TranscriptCue>& cues) {
  for (const auto& block : blocks) {
    if (cues.size() >= kMaxCues) break;
    std::string joined;
    for (auto line : block) {
      if (!joined.empty()) joined.push_back('\n');
      joined.append(trimSpace(line));
    }
    cues.push_back({std::nullopt, std::nullopt, cutChars(validUTF8(joined), kMaxCueText)});
  }
}

// A page rather than text: after white space, markup that opens a document or a block.
bool looksLikeHTML(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto head = toLowerASCII(trimSpace(body.substr(0, 1024)));
  for (std::string_view open : {"<!doctype html", "<html", "<body", "<p", "<div", "<!--"})
    if (head.starts_with(open)) return true;
  return false;
}

bool blockTag(std::string_view name) {
  static constexpr std::string_view blocks[] = {"p", "br", "div", "li", "ul", "ol", "tr", "table", "blockquote",
                                                "section", "article", "h1", "h2", "h3", "h4", "h5", "h6", "hr"};
  return std::find(std::begin(blocks), std::end(blocks), name) != std::end(blocks);
}

// Where "</name" next starts at or after from, in any letter case; the end when nowhere.
std::size_t closingTag(std::string_view body, std::size_t from, std::string_view name) {
  // The result is the position of the '<', so htmlCues reads the closing tag next as an ordinary
  // one. An element left open takes the rest of the body with it.
  for (auto at = body.find("</", from); at != std::string_view::npos; at = body.find("</", at + 2))
    if (equalsIgnoreCaseASCII(body.substr(at + 2, name.size()), name)) return at;
  return body.size();
}

// A page's text, one cue per paragraph: blocks break it, other tags go, the
// head and the content of scripts, styles and comments go with them, white
// space folds.
void htmlCues(std::string_view body, std::vector<TranscriptCue>& cues) {
  std::string paragraph;
  auto flush = [&] {
    // An empty paragraph adds no cue, so a closing block tag followed by an opening one breaks the
    // text only once.
    std::string text(trimSpace(paragraph));
    paragraph.clear();
    if (!text.empty() && cues.size() < kMaxCues) cues.push_back({std::nullopt, std::nullopt, cutChars(validUTF8(text), kMaxCueText)});
  };
  auto space = [&] {
    // Adds nothing at the start or after another space, so line breaks and indentation collapse to
    // one space.
    if (!paragraph.empty() && paragraph.back() != ' ') paragraph.push_back(' ');
  };
  for (std::size_t i = 0; i < body.size() && cues.size() < kMaxCues;) {
    char c = body[i];
    if (c == '<') {
      // Comments are handled before the search for '>' because they may contain one.
      if (body.substr(i, 4) == "<!--") {
        auto end = body.find("-->", i + 4);
        i = end == std::string_view::npos ? body.size() : end + 3;
        continue;
      }
      auto close = body.find('>', i);
      if (close == std::string_view::npos) break;
      auto tag = body.substr(i + 1, close - i - 1);
      bool ending = tag.starts_with('/');
      if (ending) tag.remove_prefix(1);
      // Stopping at '/' makes "<br/>" read as "br". Ending tags lost their slash above, so they
      // break the paragraph as well.
      auto name = toLowerASCII(tag.substr(0, std::min(tag.find_first_of(" \t\r\n/"), tag.size())));
      i = close + 1;
      if (!ending && (name == "script" || name == "style" || name == "head" || name == "title")) {
        i = closingTag(body, i, name);
      } else if (blockTag(name)) {
        flush();
      }
    } else if (c == '&') {
      auto n = reference(body.substr(i), paragraph);
      if (n == 0) paragraph.push_back(c);
      i += n ? n : 1;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space();
      ++i;
    } else {
      paragraph.push_back(c);
      ++i;
    }
  }
  flush();
}

}  // namespace

// Reads minutes and seconds, or hours, minutes and seconds, with an optional fraction after '.' or
// ','. "01:02:03.5" gives (1 * 60 + 2) * 60 + 3 + 0.5 = 3723.5. Blanks are not trimmed here, so
// callers must do that; text of another shape or a time beyond kMaxSeconds gives nullopt.
std::optional<double> cueSeconds(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    auto colon = text.find(':', at);
    parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  auto last = parts.back();
  auto mark = last.find_first_of(".,");
  auto whole = wholeNumber(last.substr(0, mark));
  double fraction = 0;
  if (mark != std::string_view::npos) {
    auto digits = last.substr(mark + 1);
    // Only six digits count: "1234567" contributes 0.123456, yet the seventh must still be a
    // digit. An empty fraction, as in "03.", is refused.
    auto n = wholeNumber(digits.substr(0, 6));
    if (!n || !digitsOnly(digits)) return std::nullopt;
    fraction = static_cast<double>(*n) / std::pow(10.0, static_cast<double>(std::min<std::size_t>(digits.size(), 6)));
  }
  if (!whole || *whole > 59) return std::nullopt;
  double total = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto v = wholeNumber(parts[i]);
    // Minutes under hours stay below 60; minutes alone (no hours) may run on.
    if (!v || (i > 0 && *v > 59)) return std::nullopt;
    total = total * 60 + static_cast<double>(*v);
  }
  total = total * 60 + static_cast<double>(*whole) + fraction;
  if (!std::isfinite(total) || total > kMaxSeconds) return std::nullopt;
  return total;
}

std::vector<TranscriptCue> parseTranscript(std::string_view body) {
  auto lines = splitLines(body);
  auto blocks = splitBlocks(lines);
  std::vector<TranscriptCue> cues;
  if (blocks.empty()) return cues;
  if (looksLikeHTML(body)) {
    htmlCues(body, cues);
    return cues;
  }
  // After the word there must be a blank or nothing; the size test comes first so that index 6
  // exists when it is read.
  bool vtt = !lines.empty() && lines[0].starts_with("WEBVTT") &&
             (lines[0].size() == 6 || lines[0][6] == ' ' || lines[0][6] == '\t');
  bool srt = false;
  if (!vtt) {
    const auto& first = blocks[0];
    // Two lines are tried because a counter may stand before the timing line; without a timing in
    // either, the body is read as plain text.
    for (std::size_t i = 0; i < std::min<std::size_t>(2, first.size()); ++i) srt = srt || timingLine(first[i]).has_value();
  }
  if (vtt || srt)
    timedCues(blocks, vtt, cues);
  else
    plainCues(blocks, cues);
  return cues;
}
