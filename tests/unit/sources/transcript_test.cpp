/*
 * Checks that transcripts in WebVTT, SRT, plain text and HTML all come out as one list of cues,
 * with times where the format has them. A small printer flattens the list to a string, so a table
 * row can state its whole expected result, including cue order and line breaks. Separate tests
 * cover the time parser on its own and the limits on cue count and text length. The parser is
 * given the body alone, so the format has to be recognised from the content.
 */
#include "sources/transcript.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Cues written one to a line as "start-end text", plain ones as "- text".
std::string shown(const std::vector<TranscriptCue>& cues) {
  // The bar after each cue keeps boundaries visible, since a cue's text may itself contain line
  // breaks. The stream's default six significant digits are enough for the times used here, such
  // as 3600.25.
  std::ostringstream out;
  for (const auto& c : cues) {
    // A start time implies an end time, so the end is read without a check of its own.
    if (c.start)
      out << *c.start << "-" << *c.end;
    else
      out << "-";
    out << " " << c.text << "|";
  }
  return out.str();
}

}  // namespace

TEST(Transcript, ReadsEachFormat) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  // A bad cue costs only itself: in the row with malformed timings five cues are dropped and the
  // sixth is still read. Entities are decoded after tags are removed, so "&lt;3" survives as text
  // instead of opening a tag.
  const Case cases[] = {
      {"WebVTT with header metadata, identifiers, settings and a note",
       "WEBVTT - Episódio 1\nKind: captions\n\nNOTE a remark\nover two lines\n\n"
       "intro\n00:01.000 --> 00:04.500 align:start position:10%\nOlá\ne bem-vindos\n\n"
       "01:00:00.250 --> 01:00:02.000\nFim\n",
       "1-4.5 Olá\ne bem-vindos|3600.25-3602 Fim|"},
      {"byte-order mark and CRLF", "\xEF\xBB\xBFWEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.000\r\nUm\r\n\r\n",
       "1-2 Um|"},
      {"lone CR line ends", "WEBVTT\r\r00:01.000 --> 00:02.000\rUm\r", "1-2 Um|"},
      {"SRT with commas, numbers and a trailing blank",
       "1\n00:00:01,500 --> 00:00:03,000\nPrimeira\n\n2\n00:00:03,000 --> 00:00:05,250\nSegunda\nlinha\n\n",
       "1.5-3 Primeira|3-5.25 Segunda\nlinha|"},
      {"SRT without a number and without hours", "00:05,000 --> 00:06,000\nCurta\n", "5-6 Curta|"},
      {"markup in cue text is removed, a voice keeps its name",
       "WEBVTT\n\n00:01.000 --> 00:02.000\n<v Ana Sousa>Olá <i>a</i> <c.loud>todos</c> &amp; <00:01.500>já\n\n"
       "00:03.000 --> 00:04.000\n{\\an8}<font color=\"#fff\">Em cima</font> &lt;3 &#233;&#x20AC;\n",
       "1-2 Ana Sousa: Olá a todos & já|3-4 Em cima <3 é€|"},
      {"malformed timings, reversed times and empty texts are skipped",
       "WEBVTT\n\n00:01.000 -> 00:02.000\nSeta curta\n\nxx:01.000 --> 00:02.000\nLetras\n\n"
       "00:05.000 --> 00:04.000\nAo contrário\n\n00:61.000 --> 00:62.000\nSegundos a mais\n\n"
       "00:06.000 --> 00:07.000\n<b></b>\n\n00:08.000 --> 00:09.000\nBoa\n",
       "8-9 Boa|"},
      {"cues out of order come sorted",
       "WEBVTT\n\n00:09.000 --> 00:10.000\nDepois\n\n00:01.000 --> 00:02.000\nAntes\n", "1-2 Antes|9-10 Depois|"},
      {"plain text: one line per paragraph, without times",
       "\xEF\xBB\xBF  Ana: Bom dia.\r\nRui: Olá.\r\n\r\n\r\nE assim começa.  \n", "- Ana: Bom dia.\nRui: Olá.|- E assim começa.|"},
      {"an HTML page: paragraphs, without its head, scripts, styles or comments",
       "\n<!DOCTYPE html><html><head><title>T</title><style>p { color: red }</style>"
       "<SCRIPT>alert('<p>x</p>')</Script></head><body><!-- <p>nota</p> -->"
       "<p><cite>Ana:</cite> Olá &amp; <b>todos</b></p><p>Segunda\n   linha</p><br>Fim &lt;3</body></html>",
       "- Ana: Olá & todos|- Segunda linha|- Fim <3|"},
      {"empty file", "", ""},
      {"only blank lines", "\n \r\n\t\n", ""},
      {"only a header", "WEBVTT\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(parseTranscript(c.body)), c.want) << c.name;
}

TEST(Transcript, CueTimes) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // Without hours the minutes may pass 59, so 75:00 is 4500 seconds, while 1:60:00 is refused. The
  // upper bound is inclusive: 168 hours, or 604800 seconds, is accepted and one second more is
  // not.
  const Case cases[] = {
      {"00:00:01.000", 1},  {"01:02:03.500", 3723.5}, {"02:03,5", 123.5}, {"2:03", 123},
      {"75:00.000", 4500},  {"1:60:00", {}},          {"00:60", {}},      {"5", {}},
      {"-1:00", {}},        {"1:00.x", {}},           {"1:2:3:4", {}},    {"168:00:01", {}},
      {"168:00:00", 604800}, {"", {}},                {"1: 00", {}},
  };
  // Exact comparison of doubles works because whole and half seconds have exact binary forms.
  for (const auto& c : cases) EXPECT_EQ(cueSeconds(c.text), c.want) << c.text;
}

TEST(Transcript, BoundsItsOutput) {
  std::string many = "WEBVTT\n\n";
  // Five cues more than the limit; the surplus is dropped and the rest are kept.
  for (int i = 0; i < 20005; ++i) many += "00:01.000 --> 00:02.000\nx\n\n";
  EXPECT_EQ(parseTranscript(many).size(), 20000u);
  auto long_ = parseTranscript("00:01,000 --> 00:02,000\n" + std::string(2500, 'a') + "\xFF\n");
  ASSERT_EQ(long_.size(), 1u);
  // 2500 letters are cut to 2000, and the invalid byte behind them goes with the tail.
  EXPECT_EQ(long_[0].text, std::string(2000, 'a'));
  // C3 opens a two-byte character, but a line break follows, so the lone byte is replaced by
  // U+FFFD.
  auto invalid = parseTranscript("linha \xC3\n");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].text, "linha \xEF\xBF\xBD");
}
