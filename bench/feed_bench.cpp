// parseFeed on a generated feed of the largest size a fetch accepts (16 MiB,
// 10,000 items with iTunes tags, long descriptions and Podlove chapters on a
// third of them), against a bare namespace-aware expat pass over the same bytes
// (the floor) and Debian's python3-feedparser on the same file (a peer). Also
// the peak memory that parseFeed adds, measured in a fresh child process.
#include <expat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sources/feed.h"

#include "bench/bench_util.h"

namespace fs = std::filesystem;

namespace {

// 16u << 20 is 16,777,216 bytes; sizedFeed keeps the feed at or below it.
constexpr std::size_t kTarget = 16u << 20;
constexpr int kItems = 10000;
constexpr std::string_view kAddress = "https://feeds.example/show/rss.xml";

// A description of about `bytes`: HTML in CDATA for most items, escaped
// markup for the rest, as feeds write it.
std::string description(std::mt19937& rng, std::size_t bytes, bool cdata) {
  // Whole paragraphs are added until the size is reached, each with about 200 bytes of words plus
  // markup, so the length grows in steps and can pass bytes by most of a paragraph. sizedFeed has
  // to allow for that.
  std::string out;
  while (out.size() < bytes) {
    std::string para = words(rng, 200);
    // Inside CDATA the raw < and & are legal XML. Outside it they must be written as entities, or
    // expat would refuse the whole feed and main would stop.
    if (cdata)
      out += "<p>" + para + " <a href=\"https://www.example/x?a=1&b=2\">ligação</a></p>\n";
    else
      out += "&lt;p&gt;" + para + " &amp; mais&lt;/p&gt;\n";
  }
  // The wrapper adds 12 bytes that the loop did not count. No paragraph contains the closing mark,
  // so the section ends only here.
  return cdata ? "<![CDATA[" + out + "]]>" : out;
}

// Builds the whole feed as one string: the channel head, then kItems items. Only descBytes varies
// between calls; the remaining choices come from the item's index or the generator seeded below.
std::string generate(std::size_t descBytes) {
  // The fixed seed makes two calls with the same descBytes return the same bytes. sizedFeed relies
  // on this when it stops as soon as its estimate repeats.
  std::mt19937 rng(11);
  std::string f;
  // Room for the target plus 1 MiB up front, so that appending does not keep moving a string of
  // many megabytes.
  f.reserve(kTarget + (1 << 20));
  f += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
       "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:psc=\"http://podlove.org/simple-chapters\" "
       "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\" "
       "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n<channel>\n"
       "<title>Conversas de fim de semana</title>\n<link>https://www.example/</link>\n"
       "<language>pt-PT</language>\n<itunes:author>Rádio Exemplo</itunes:author>\n"
       "<itunes:image href=\"https://img.example/show.jpg\"/>\n"
       "<image><url>https://img.example/show-small.jpg</url><title>Conversas</title></image>\n"
       "<itunes:category text=\"Society &amp; Culture\"/>\n<itunes:explicit>false</itunes:explicit>\n"
       "<description>" +
       words(rng, 600) + "</description>\n";
  static const char* days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Description sizes vary evenly by a quarter around descBytes: 1200 gives 900 to 1500, so the
  // mean stays at the value sizedFeed tunes.
  std::uniform_int_distribution<std::size_t> spread(descBytes * 3 / 4, descBytes * 5 / 4);
  for (int i = 0; i < kItems; ++i) {
    char date[64];
    // The day stops at 28 so that it exists in each month. Item 30 gives "Wed, 03 Jul 2006
    // 06:30:00 +0000".
    std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:00 +0000", days[i % 7], 1 + i % 28,
                  months[i % 12], 2000 + i % 24, i % 24, i % 60);
    std::string n = std::to_string(i);
    f += "<item>\n<title>" + words(rng, 60) + " " + n + "</title>\n";
    f += "<itunes:title>" + words(rng, 40) + "</itunes:title>\n";
    f += "<guid isPermaLink=\"false\">urn:uuid:episode-" + n + "</guid>\n";
    f += "<link>https://www.example/episodes/" + n + "</link>\n";
    f += "<pubDate>" + std::string(date) + "</pubDate>\n";
    // Minutes run from 10 to 59 and seconds from 00 to 09, so both have two digits without
    // padding: item 77 gives 2:37:07.
    f += "<itunes:duration>" + std::to_string(i % 3) + ":" + std::to_string(10 + i % 50) + ":0" +
         std::to_string(i % 10) + "</itunes:duration>\n";
    f += "<itunes:episode>" + n + "</itunes:episode>\n<itunes:explicit>false</itunes:explicit>\n";
    f += "<itunes:summary>" + words(rng, 200) + "</itunes:summary>\n";
    // Three items in four get CDATA, the fourth escaped markup, so both ways of carrying HTML are
    // parsed.
    f += "<description>" + description(rng, spread(rng), i % 4 != 0) + "</description>\n";
    // Items 0, 3, 6 and so on to 9999 carry chapters: 3,334 items with 12 each, 40,008 in the
    // feed.
    if (i % 3 == 0) {
      f += "<psc:chapters version=\"1.2\">\n";
      for (int c = 0; c < 12; ++c) {
        char start[32];
        // Starts are four minutes apart, so they rise within an item; the last, c = 11, is
        // 00:44:17.375.
        std::snprintf(start, sizeof start, "00:%02d:%02d.%03d", c * 4, c * 7 % 60, c * 125 % 1000);
        f += "<psc:chapter start=\"" + std::string(start) + "\" title=\"" + words(rng, 24) + "\"/>\n";
      }
      f += "</psc:chapters>\n<podcast:chapters url=\"https://media.example/chapters/" + n +
           ".json\" type=\"application/json+chapters\"/>\n";
    }
    // The index makes each address and length different, so no two items share an enclosure.
    f += "<enclosure url=\"https://media.example/audio/" + n + "/episode.mp3?source=feed\" length=\"" +
         std::to_string(20000000 + i) + "\" type=\"audio/mpeg\"/>\n</item>\n";
  }
  f += "</channel>\n</rss>\n";
  return f;
}

// The largest feed of kItems items below kTarget bytes, tuned by the
// description size (the rest of an item hardly varies).
std::string sizedFeed() {
  // A first guess; the rounds below correct it from the size it leads to.
  std::size_t desc = 1200;
  std::string f = generate(desc);
  // Each round takes the measured bytes per item, subtracts desc to get the rest of an item, and
  // solves for the desc that fills 99.5% of kTarget. That is about 1,669 bytes per item, so a rest
  // of 500 asks for 1,169. The rest includes the overshoot of whole paragraphs, which shifts with
  // desc, hence several rounds.
  for (int round = 0; round < 4; ++round) {
    double perItem = double(f.size()) / kItems;
    double fixed = perItem - double(desc);
    auto want = static_cast<std::size_t>((double(kTarget) * 0.995) / kItems - fixed);
    // The same desc would generate the same feed again, so the search has settled.
    if (want == desc) break;
    desc = want;
    f = generate(desc);
  }
  while (f.size() > kTarget) f = generate(desc -= 16);
  // The loop above has cut desc by 16 as often as needed, so the result never exceeds kTarget,
  // even when the last estimate landed too high.
  return f;
}

// Empty handlers still make expat build and hand over names, attributes and text, so the floor
// holds the cost of parsing and of the calls but not of keeping anything.
void noStart(void*, const XML_Char*, const XML_Char**) {}
void noEnd(void*, const XML_Char*) {}
void noText(void*, const XML_Char*, int) {}

bool expatPass(std::string_view body) {
  // With namespaces on, expat reports a name as URI, separator, local name. The separator is a
  // control character that XML 1.0 does not allow in a document, so it cannot clash with either
  // part.
  XML_Parser p = XML_ParserCreateNS(nullptr, '\x1F');
  XML_SetElementHandler(p, noStart, noEnd);
  XML_SetCharacterDataHandler(p, noText);
  // XML_TRUE marks this as the last piece, so a document cut short counts as an error. The size
  // fits an int because a feed is at most 16 MiB.
  bool ok = XML_Parse(p, body.data(), static_cast<int>(body.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rows look like "VmRSS:   1234 kB": stol skips the blanks after the field name and stops at the
// unit. The field must include its colon. Without a matching row the result is -1.
long statusKb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string row;
  while (std::getline(in, row))
    if (row.starts_with(field)) return std::stol(row.substr(field.size()));
  return -1;
}

// Child mode: read the feed, reset the peak, parse, print "<rss before> <peak after>" in kB.
int peakChild(const char* path) {
  // Read before the peak is reset, so the feed's own bytes belong to the baseline and not to what
  // parseFeed adds.
  std::string body = slurp(path);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Writing 5 to clear_refs sets VmHWM back to the current resident size. The braces above close
  // the stream, and so flush the write, before the baseline is taken.
  long before = statusKb("VmRSS:");
  auto r = parseFeed(kAddress, body);
  long peak = statusKb("VmHWM:");
  // main expects these three numbers in this order. When the parse fails, the exit code 1 makes
  // capture return nothing and the table shows n/a.
  std::printf("%ld %ld %zu\n", before, peak, r ? r->episodes.size() : 0);
  return r ? 0 : 1;
}

// Runs a program and returns its standard output; empty when it fails.
std::string capture(const std::vector<std::string>& argv) {
  // The child writes into out[1] and the parent reads from out[0]; standard error is not
  // redirected.
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    // execv wants a null-terminated array of non-const pointers. They point into argv's strings,
    // which stay alive until the exec. argv[0] must be a path, as execv does not search PATH; a
    // failed exec ends the child with 127, which the parent turns into an empty result.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its own write end first; otherwise read would never see the end of the
  // stream. Reading to the end comes before waitpid, because a child that fills the pipe would
  // block and never exit.
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Output from a child that was killed or returned non-zero is dropped whole, so callers never
  // parse half a result.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return text;
}

// Takes the file and a number of passes, reads the file outside the clock and prints the fastest
// pass in milliseconds and the entry count. The peer is thus judged by its best time, parseFeed by
// its median.
const char* kPeer =
    "import sys, time\n"
    "import feedparser\n"
    "data = open(sys.argv[1], 'rb').read()\n"
    "best = None\n"
    "for _ in range(int(sys.argv[2])):\n"
    "    t = time.perf_counter()\n"
    "    d = feedparser.parse(data)\n"
    "    t = time.perf_counter() - t\n"
    "    best = t if best is None else min(best, t)\n"
    "print(best * 1000.0, len(d.entries))\n";

}  // namespace

// The feed is first parsed once by each parser as a check, then timed; the peer and the memory
// child follow, reading the same bytes from a file.
int main(int argc, char** argv) {
  // For profiling one parse: `--write f.xml`, then `--peak f.xml` under perf or callgrind.
  if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) return peakChild(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    std::string f = sizedFeed();
    std::ofstream(argv[2], std::ios::binary).write(f.data(), static_cast<std::streamsize>(f.size()));
    return 0;
  }

  std::string feed = sizedFeed();
  // The process id keeps two benchmarks running at once out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("feed-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "feed.xml";
  // The unnamed stream is destroyed at the end of this statement, so the file is complete before a
  // child opens it.
  std::ofstream(file, std::ios::binary).write(feed.data(), static_cast<std::streamsize>(feed.size()));

  // The timed runs below throw their results away, so a parse that fails has to be caught here.
  auto parsed = parseFeed(kAddress, feed);
  if (!parsed) {
    std::fprintf(stderr, "parseFeed failed: %s\n", parsed.error().message.c_str());
    return 1;
  }
  std::size_t chapters = 0;
  for (const auto& e : parsed->episodes) chapters += e.chapters.size();
  if (!expatPass(feed)) {
    std::fprintf(stderr, "expat refused the generated feed\n");
    return 1;
  }

  const int runs = 7;
  // The discarded result is destroyed inside the lambda, so freeing the parsed feed is part of the
  // time.
  double parseMs = medianMs(runs, [&] { (void)parseFeed(kAddress, feed); });
  double floorMs = medianMs(runs, [&] { (void)expatPass(feed); });

  double mb = double(feed.size()) / (1 << 20);
  std::printf("feed: %.2f MiB, %zu episodes, %zu chapters\n\n", mb, parsed->episodes.size(), chapters);
  std::printf("%-44s %12s %12s %9s %s\n", "measure", "value", "reference", "ratio", "goal");
  std::printf("%-44s %10.1f ms %10.1f ms %8.2fx %s\n", "parseFeed / bare expat pass (floor)", parseMs, floorMs,
              parseMs / floorMs, "<= 2x");

  // The peer parses once per run inside its own process; only the parse is timed.
  std::string peer = capture({"/usr/bin/python3", "-c", kPeer, file.string(), "2"});
  // Both stay 0 unless the peer ran; the last line of the report tests peerEntries for that.
  double peerMs = 0;
  std::size_t peerEntries = 0;
  // Both numbers must be read, so a missing interpreter or module leads to the n/a row instead of
  // a ratio against 0.
  if (!peer.empty() && std::sscanf(peer.c_str(), "%lf %zu", &peerMs, &peerEntries) == 2) {
    std::printf("%-44s %10.1f ms %10.1f ms %8.1fx %s\n", "python3-feedparser (peer) / parseFeed", peerMs, parseMs,
                peerMs / parseMs, ">= 50x");
  } else {
    std::printf("%-44s %12s\n", "python3-feedparser (peer) / parseFeed", "n/a (python3-feedparser missing?)");
  }

  // The forked child is still this program when it opens /proc/self/exe, so the benchmark starts
  // itself in --peak mode. A fresh process is needed because the parses above may have left memory
  // here that a new parse would reuse unseen.
  std::string peak = capture({"/proc/self/exe", "--peak", file.string()});
  long before = 0, after = 0;
  std::size_t childEpisodes = 0;
  if (!peak.empty() && std::sscanf(peak.c_str(), "%ld %ld %zu", &before, &after, &childEpisodes) == 3) {
    // Both figures are in kB, so dividing by 1024 gives MiB: 20,480 before and 61,440 after means
    // 40 MiB added, 2.5 times a 16 MiB feed.
    double addedMb = double(after - before) / 1024;
    std::printf("%-44s %9.1f MiB %9.1f MiB %8.2fx %s\n", "peak memory added by parseFeed / feed size", addedMb, mb,
                addedMb / mb, "<= 4x");
    std::printf("%-44s %9.1f MiB %9.1f MiB %8.2fx\n", "  (peak resident, feed bytes included)", after / 1024.0, mb,
                after / 1024.0 / mb);
  } else {
    std::printf("%-44s %12s\n", "peak memory added by parseFeed / feed size", "n/a");
  }
  // MiB per millisecond times 1000: 16 MiB in 80 ms is 200 MiB/s.
  std::printf("\nthroughput: parseFeed %.0f MiB/s, expat %.0f MiB/s\n", mb / parseMs * 1000, mb / floorMs * 1000);
  if (peerEntries) std::printf("peer read %zu entries\n", peerEntries);

  fs::remove_all(dir);
  return 0;
}
