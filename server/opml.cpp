#include "server/opml.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <set>
#include <utility>

#include "library/text.h"

namespace {

constexpr size_t kMaxOutlineLevel = 24;
constexpr size_t kMaxCollected = 5000;
constexpr size_t kMaxTitleChars = 500;
constexpr size_t kMaxElementDepth = 10000;

bool xmlChar(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// An attribute value that reads back unchanged: markup characters and the white
// space that attribute normalisation would fold are written as references, and
// what XML cannot hold at all (invalid UTF-8, control characters) becomes U+FFFD.
void appendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [value, n] = decodeUTF8(s, i);
    auto cp = static_cast<char32_t>(value);
    if (value < 0 || !xmlChar(cp)) {
      out += "\xEF\xBF\xBD";
      i += n;
      continue;
    }
    switch (cp) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out.append(s.substr(i, n));
    }
    i += n;
  }
}

// With namespace processing names arrive as "uri\nlocal"; matching uses the local part.
constexpr char kNsSeparator = '\n';
std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  size_t cut = n.rfind(kNsSeparator);
  return cut == std::string_view::npos ? n : n.substr(cut + 1);
}

enum class Frame { root, body, outline, ignored };

struct Element {
  Frame frame;
  size_t level = 0;          // outlines: 0 for those directly under body
  bool childrenRead = false;  // outlines: whether the nested list is entered
};

struct Reader {
  XML_Parser parser = nullptr;
  bool refused = false;  // stopped on purpose: hostile or not OPML
  std::vector<Element> open;
  std::vector<Podcast> found;
  std::set<std::string, std::less<>> taken;

  void refuse() {
    refused = true;
    XML_StopParser(parser, XML_FALSE);
  }

  void consider(const XML_Char** atts) {
    std::string_view title, text, feed;
    for (size_t i = 0; atts[i]; i += 2) {
      std::string_view name = localName(atts[i]);
      if (name == "title") title = atts[i + 1];
      else if (name == "text") text = atts[i + 1];
      else if (name == "xmlUrl") feed = atts[i + 1];
    }
    if (feed.size() > 4096 || !isHTTPS(feed) || taken.contains(feed)) return;
    // Trimmed before choosing, so a title of blanks falls back to the text.
    std::string_view chosen = trimSpace(title);
    if (chosen.empty()) chosen = trimSpace(text);
    if (chosen.empty()) chosen = trimSpace(feed);
    Podcast p;
    p.title = cutChars(chosen, kMaxTitleChars);
    p.feed = std::string(feed);
    if (!validatePodcast(p)) return;
    taken.insert(p.feed);
    found.push_back(std::move(p));
  }

  void start(const XML_Char* rawName, const XML_Char** atts) {
    if (open.size() >= kMaxElementDepth) return refuse();
    std::string_view name = localName(rawName);
    if (open.empty()) {
      if (name != "opml") return refuse();
      open.push_back({Frame::root});
      return;
    }
    const Element& parent = open.back();
    if (parent.frame == Frame::root && name == "body") {
      open.push_back({Frame::body});
    } else if (name == "outline" && (parent.frame == Frame::body ||
                                     (parent.frame == Frame::outline && parent.childrenRead))) {
      size_t level = parent.frame == Frame::body ? 0 : parent.level + 1;
      consider(atts);
      // Decided now: nothing between this start tag and its first child adds a podcast.
      bool enter = level < kMaxOutlineLevel && found.size() <= kMaxCollected;
      open.push_back({Frame::outline, level, enter});
    } else {
      open.push_back({Frame::ignored});
    }
  }

  void end() {
    if (!open.empty()) open.pop_back();
  }
};

}  // namespace

std::string writeOPML(const std::vector<Podcast>& podcasts) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<opml version=\"2.0\">\n"
      "  <head>\n"
      "    <title>Dizudor Izedirav</title>\n"
      "  </head>\n";
  if (podcasts.empty()) {
    out += "  <body></body>\n";
  } else {
    out += "  <body>\n";
    for (const auto& p : podcasts) {
      out += "    <outline text=\"";
      appendEscaped(out, p.title);
      out += "\" title=\"";
      appendEscaped(out, p.title);
      out += "\" type=\"rss\" xmlUrl=\"";
      appendEscaped(out, p.feed);
      out += "\"></outline>\n";
    }
    out += "  </body>\n";
  }
  out += "</opml>";
  return out;
}

Result<std::vector<Podcast>> readOPML(std::string_view text) {
  // The text came through JSON, so it is Unicode already: a declared encoding
  // other than UTF-8 would only garble it.
  XML_Parser parser = XML_ParserCreateNS("UTF-8", kNsSeparator);
  if (!parser) return err("OPML inválido");
  Reader reader;
  reader.parser = parser;
  XML_SetUserData(parser, &reader);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** atts) { static_cast<Reader*>(data)->start(name, atts); },
      [](void* data, const XML_Char*) { static_cast<Reader*>(data)->end(); });
  // Declared entities and attribute defaults multiply what a small document
  // expands to; subscription lists never need them.
  XML_SetEntityDeclHandler(parser, [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                      const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(data)->refuse();
  });
  XML_SetAttlistDeclHandler(parser, [](void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                       const XML_Char*, int) { static_cast<Reader*>(data)->refuse(); });
  XML_SetSkippedEntityHandler(parser,
                              [](void* data, const XML_Char*, int) { static_cast<Reader*>(data)->refuse(); });
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // An external subset is never fetched, so references it might define would
  // silently read as nothing: such a document is refused instead.
  XML_SetNotStandaloneHandler(parser, [](void*) -> int { return XML_STATUS_ERROR; });

  bool ok = true;
  constexpr size_t chunk = 1 << 20;
  size_t pos = 0;
  do {
    size_t n = std::min(chunk, text.size() - pos);
    bool last = pos + n == text.size();
    if (XML_Parse(parser, text.data() + pos, static_cast<int>(n), last) != XML_STATUS_OK) ok = false;
    pos += n;
  } while (ok && pos < text.size());
  ok = ok && !reader.refused;
  XML_ParserFree(parser);
  if (!ok) return err("OPML inválido");
  return std::move(reader.found);
}

int64_t addSubscriptions(State& state, const std::vector<Podcast>& podcasts) {
  int64_t added = 0;
  for (const auto& p : podcasts) {
    if (state.subscriptions.try_emplace(p.feed, p).second) added++;
  }
  return added;
}
