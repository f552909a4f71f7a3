/*
 * Turns the bytes of an RSS document into a podcast and its episodes in one streaming pass.
 * parseFeed strips what precedes the document, picks the decoder from the declared encoding and
 * lends an expat parser to a FeedReader, whose run feeds it chunk by chunk. The callbacks keep a
 * stack of element kinds: text is gathered into the field of the innermost element, attributes are
 * read at the start tag, and the end of an item turns what was gathered into an Episode. The first
 * failure, from expat or from a callback, ends the parse and becomes its error.
 */
#include "sources/feed.h"

// Debian builds expat with DTD support; this unlocks the declarations of its limits.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "sources/address.h"
#include "library/text.h"

namespace {

// Cannot occur in an XML document, so it cannot occur in a namespace name.
constexpr char kSeparator = '\x1F';
constexpr std::string_view kPodloveNamespace = "http://podlove.org/simple-chapters";
constexpr std::string_view kPodcastNamespace = "https://podcastindex.org/namespace/1.0";

constexpr std::size_t kMaxEpisodes = 10000;
constexpr std::size_t kMaxChapters = 300;
// Bounds the element stack: with 10000 elements open, the next start tag fails the parse.
constexpr std::size_t kMaxDepth = 10000;
constexpr std::size_t kLatin1Limit = 16777216;
constexpr std::size_t kChunk = 1 << 20;

// The places in a document that the reader tells apart. Other swallows whole subtrees, because
// classify gives Other to the children of Other and of plain text elements: in
// <title>a<b>c</b></title> only "a" is kept.
enum class Node {
  Other, Root, Channel, ChannelTitle, ChannelAuthor, ChannelCreator, ChannelDescription, ChannelSummary, Image,
  ImageUrl, Item, ItemTitle, Guid, Link, PubDate, Duration, Description, Podlove, Chapter, PodcastChapters,
  PodcastTranscript, Enclosure,
};

struct Name {
  std::string_view space, local;
};

// The parser is created with kSeparator, so expat reports a namespaced name as namespace,
// separator, local name. A name in no namespace has no separator and gets an empty space.
Name splitName(const XML_Char* name) {
  std::string_view n(name);
  auto at = n.rfind(kSeparator);
  if (at == std::string_view::npos) return {{}, n};
  return {n.substr(0, at), n.substr(at + 1)};
}

// An empty type passes because an enclosure without a type attribute arrives here as "".
bool allowedType(std::string_view type) {
  return type.empty() || type.starts_with("audio/") || type.starts_with("video/") ||
         type == "application/octet-stream" || type == "binary/octet-stream";
}

// The player picks its element by this: a plain video type, lower-cased,
// without parameters; "" for anything else.
std::string videoType(std::string_view type) {
  // Without a ";" find gives npos and substr keeps the whole text. "video/MP4; codecs=x" becomes
  // "video/mp4".
  std::string t = toLowerASCII(trimSpace(type.substr(0, type.find(';'))));
  if (t.size() > 100 || !t.starts_with("video/")) return "";
  if (t.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789/.+-") != std::string::npos) return "";
  return t;
}

// An address that would pass isHTTPS if only its scheme were https.
bool plainHTTP(std::string_view url) {
  return url.size() > 5 && equalsIgnoreCaseASCII(url.substr(0, 5), "http:") &&
         isHTTPS("https:" + std::string(url.substr(5)));
}

// How useful a transcript of this media type is, 0 being the best; -1 when it
// is not read at all. Parameters and letter case do not matter.
int transcriptRank(std::string_view type) {
  auto bare = toLowerASCII(trimSpace(type.substr(0, type.find(';'))));
  if (bare == "text/vtt") return 0;
  if (bare == "application/x-subrip" || bare == "application/srt") return 1;
  if (bare == "text/plain") return 2;
  if (bare == "text/html") return 3;
  return -1;
}

// Inside a start tag every "&" opens a reference; only character references and
// the five predefined entities are understood.
bool predefinedReferencesOnly(std::string_view raw) {
  for (auto i = raw.find('&'); i != std::string_view::npos; i = raw.find('&', i + 1)) {
    // "&#233;" and "&amp;" pass; "&nbsp;" gives the name "nbsp" and is refused, as is an "&" with
    // no ";" after it.
    auto end = raw.find(';', i);
    if (end == std::string_view::npos) return false;
    auto ref = raw.substr(i + 1, end - i - 1);
    if (ref.starts_with('#') || ref == "lt" || ref == "gt" || ref == "amp" || ref == "apos" || ref == "quot")
      continue;
    return false;
  }
  return true;
}

// Holds the state of one parse. The parser is borrowed and must outlive the reader, as must the
// bytes behind input. The constructor gives expat the address of this object, so it must stay
// where it was built while parsing runs.
class FeedReader {
 public:
  // skipped: what came before input in the body, for the positions in messages.
  FeedReader(XML_Parser parser, std::string_view input, std::string_view skipped) : p(parser), input(input) {
    for (char c : skipped) {
      if (c == '\n') {
        skippedLines++;
        skippedColumns = 0;
      } else {
        skippedColumns++;
      }
    }
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &FeedReader::onStart, &FeedReader::onEnd);
    XML_SetCharacterDataHandler(p, &FeedReader::onText);
    // With a default handler expat no longer expands declared entities in
    // content: it hands the reference over, and the reference fails the parse.
    XML_SetDefaultHandler(p, &FeedReader::onDefault);
    // Expat may skip an entity instead of calling it undefined, for instance when a document type
    // points to external declarations. That must fail the parse like other unknown entities, or
    // text would silently go missing.
    XML_SetSkippedEntityHandler(p, &FeedReader::onSkipped);
    XML_SetDoctypeDeclHandler(p, &FeedReader::onDoctypeStart, &FeedReader::onDoctypeEnd);
    // Entities are never used legitimately here, so no expansion may grow the input.
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, 2.0f);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(p, 1 << 20);
  }

  // Works once per reader: the gathered lists are moved into the result and the parser has reached
  // its end.
  Result<FeedResult> run(std::string_view address) {
    for (std::size_t at = 0;;) {
      // XML_Parse takes its length as an int, so the body goes in pieces that surely fit. The
      // final piece is marked as such even when it is empty; an empty body therefore still reaches
      // expat once and fails there as a document without elements.
      std::size_t n = std::min(kChunk, input.size() - at);
      bool last = at + n == input.size();
      if (XML_Parse(p, input.data() + at, static_cast<int>(n), last) != XML_STATUS_OK) {
        // A callback that called fail has left its own message, and expat would then only report
        // an aborted parse. The position is read from the parser while it still stands at the
        // error.
        if (!failure) failure = XML_ErrorString(XML_GetErrorCode(p));
        return err(where() + *failure);
      }
      at += n;
      if (last) break;
    }
    FeedResult out;
    out.podcast.title = cutChars(trimSpace(title), 500);
    if (out.podcast.title.empty()) return err("RSS sem título de canal");
    out.podcast.feed = std::string(address);
    // artwork comes from an href attribute and fallback from a url element, so an href in a later
    // image still beats a url in an earlier one.
    out.podcast.artwork = artwork.empty() ? fallback : artwork;
    out.podcast.author = cutChars(trimSpace(author), 500);
    if (out.podcast.author.empty()) out.podcast.author = cutChars(trimSpace(creator), 500);
    out.description = cutChars(trimSpace(description), 4000);
    if (out.description.empty()) out.description = cutChars(trimSpace(summary), 4000);
    out.episodes = std::move(episodes);
    out.transcripts = std::move(transcripts);
    out.videos = std::move(videos);
    out.insecureEpisodes = static_cast<int64_t>(insecure.size());
    return out;
  }

 private:
  std::string where() const {
    auto line = XML_GetCurrentLineNumber(p);
    // Skipped columns matter on the document's first line alone; later lines start at their own
    // beginning.
    auto column = XML_GetCurrentColumnNumber(p) + (line == 1 ? skippedColumns : 0);
    return "XML inválido na linha " + std::to_string(line + skippedLines) + ", coluna " + std::to_string(column) +
           ": ";
  }

  void fail(std::string message) {
    // The first message wins. Stopping with XML_FALSE makes the stop final, but expat may still
    // deliver a few callbacks after it; guarded ignores those.
    if (failure) return;
    failure = std::move(message);
    XML_StopParser(p, XML_FALSE);
  }

  // Only attributes written in the tag count: defaults from a document type
  // declaration are not part of the feed. The last one of a name wins.
  std::optional<std::string_view> attribute(const XML_Char** atts, std::string_view local) const {
    std::optional<std::string_view> found;
    // The count covers names and values together, so two attributes give 4. Defaulted attributes
    // follow the written ones and lie beyond it. The views returned point into expat's memory and
    // last only for the start callback, so what is kept must be copied.
    int specified = XML_GetSpecifiedAttributeCount(p);
    for (int i = 0; i + 1 < specified && atts[i]; i += 2)
      if (splitName(atts[i]).local == local) found = atts[i + 1];
    return found;
  }

  // Judges an element by its parent, the top of the stack, so it must run before the element
  // itself is pushed. The root may have any name. Namespaces count only for chapters and
  // transcripts; elsewhere the local name decides, so "author" matches under whatever prefix.
  Node classify(Name name) const {
    if (stack.empty()) return Node::Root;
    auto l = name.local;
    switch (stack.back()) {
      case Node::Root:
        return l == "channel" ? Node::Channel : Node::Other;
      case Node::Channel:
        if (l == "title") return Node::ChannelTitle;
        if (l == "author") return Node::ChannelAuthor;
        if (l == "creator") return Node::ChannelCreator;
        if (l == "description") return Node::ChannelDescription;
        if (l == "summary") return Node::ChannelSummary;
        if (l == "image") return Node::Image;
        // The limit counts episodes kept, not items seen. Once it is reached, further items become
        // Other and their contents are passed over without an error.
        if (l == "item") return episodes.size() < kMaxEpisodes ? Node::Item : Node::Other;
        return Node::Other;
      case Node::Image:
        return l == "url" ? Node::ImageUrl : Node::Other;
      case Node::Item:
        if (l == "title") return Node::ItemTitle;
        if (l == "guid") return Node::Guid;
        if (l == "link") return Node::Link;
        if (l == "pubDate") return Node::PubDate;
        if (l == "duration") return Node::Duration;
        if (l == "description") return Node::Description;
        if (l == "enclosure") return Node::Enclosure;
        if (l == "chapters" && name.space == kPodloveNamespace) return Node::Podlove;
        if (l == "chapters" && name.space == kPodcastNamespace) return Node::PodcastChapters;
        if (l == "transcript" && name.space == kPodcastNamespace) return Node::PodcastTranscript;
        return Node::Other;
      case Node::Podlove:
        return l == "chapter" ? Node::Chapter : Node::Other;
      default:
        return Node::Other;
    }
  }

  // The text that character data directly inside this element goes to.
  std::string* textOf(Node node) {
    switch (node) {
      case Node::ChannelTitle: return &title;
      case Node::ChannelAuthor: return &author;
      case Node::ChannelCreator: return &creator;
      case Node::ChannelDescription: return &description;
      case Node::ChannelSummary: return &summary;
      case Node::ImageUrl: return &imageUrl;
      case Node::ItemTitle: return &item.title;
      case Node::Guid: return &item.guid;
      case Node::Link: return &item.link;
      case Node::PubDate: return &item.pubDate;
      case Node::Duration: return &item.duration;
      case Node::Description: return &item.description;
      default: return nullptr;
    }
  }

  void start(const XML_Char* rawName, const XML_Char** atts) {
    if (stack.size() >= kMaxDepth) return fail("aninhamento demasiado profundo");
    // Entities can only be declared in a document type, and expat expands them inside attribute
    // values without telling the default handler. The raw bytes of the tag are therefore
    // inspected. The byte index counts from the start of input because run hands over that same
    // view; min keeps substr from throwing if the index lies outside it.
    if (doctype) {
      auto at = static_cast<std::size_t>(XML_GetCurrentByteIndex(p));
      auto raw = input.substr(std::min(at, input.size()), static_cast<std::size_t>(XML_GetCurrentByteCount(p)));
      if (!predefinedReferencesOnly(raw)) return fail(XML_ErrorString(XML_ERROR_UNDEFINED_ENTITY));
    }
    Node node = classify(splitName(rawName));
    // Unknown elements are pushed too, so that end can pop exactly one entry for each start.
    stack.push_back(node);
    // A repeated element replaces the earlier text instead of adding to it: of two titles in an
    // item the last one counts.
    if (auto* text = textOf(node)) text->clear();
    switch (node) {
      case Node::Image:
        // Both image sources are reset, so an image lacking one cannot inherit it from the image
        // before.
        imageHref = std::string(attribute(atts, "href").value_or(""));
        imageUrl.clear();
        break;
      case Node::Item:
        item = Item{};
        break;
      case Node::Enclosure:
        enclosure(attribute(atts, "url").value_or(""), attribute(atts, "type").value_or(""));
        break;
      case Node::Chapter:
        chapter(attribute(atts, "start").value_or(""), attribute(atts, "title").value_or(""));
        break;
      case Node::PodcastChapters:
        // Kept as written; finishItem applies the HTTPS rule. An element without a url leaves an
        // earlier address in place.
        if (auto url = attribute(atts, "url")) item.chaptersUrl = std::string(*url);
        break;
      case Node::PodcastTranscript:
        transcript(atts);
        break;
      default:
        break;
    }
  }

  void end() {
    // The stack cannot be empty here: a start either pushes an entry or fails the parse, and after
    // a failure guarded lets no callback through.
    Node node = stack.back();
    stack.pop_back();
    if (node == Node::Image) image();
    if (node == Node::Item) finishItem();
  }

  // Runs at the end tag because the text of the url child is complete only then. The first usable
  // href settles the matter; until one turns up, the first usable url is remembered.
  void image() {
    if (!artwork.empty()) return;
    artwork = safeHTTPS(imageHref);
    if (artwork.empty() && fallback.empty()) fallback = safeHTTPS(imageUrl);
  }

  // The title is only known at the end of the item, but it applies to every
  // enclosure alike, so the first enclosure passing the other rules is the one.
  void enclosure(std::string_view url, std::string_view type) {
    if (item.audio || !allowedType(type)) return;
    if (!isHTTPS(url)) {
      // Remembered but not final: a later HTTPS enclosure of the same item can still supply the
      // audio, and then the item is not counted as insecure.
      if (!item.plain && plainHTTP(url)) item.plain = std::string(url);
      return;
    }
    // An address taken by an earlier episode is passed over, and the item's next enclosure gets
    // its chance. This keeps episode addresses unique, which the transcripts and videos maps need
    // as their keys.
    if (used.contains(std::string(url))) return;
    item.audio = std::string(url);
    item.video = videoType(type);
  }

  void chapter(std::string_view start, std::string_view text) {
    if (item.chapters.size() >= kMaxChapters) return;
    auto seconds = chapterSeconds(start);
    auto name = trimSpace(text);
    // A start that cannot be read or a blank title drops the chapter, which then does not count
    // towards the limit. A start of 0 is valid: the test is for an absent value.
    if (!seconds || name.empty()) return;
    item.chapters.push_back({*seconds, cutChars(name, 200)});
  }

  void transcript(const XML_Char** atts) {
    auto type = std::string(attribute(atts, "type").value_or(""));
    int rank = transcriptRank(type);
    // Lower ranks win and equal ranks keep the first. After SRT (1) a WebVTT (0) replaces it, and
    // a second WebVTT is ignored.
    if (rank < 0 || (item.transcript && item.transcriptRank <= rank)) return;
    auto url = safeHTTPS(attribute(atts, "url").value_or(""));
    // Checked before the rank is recorded, so a transcript with an unusable address does not shut
    // out a later one of the same or a lesser type.
    if (url.empty() || url.size() > 4096) return;
    item.transcript = FeedTranscript{std::move(url), cutChars(trimSpace(type), 100),
                                     cutChars(trimSpace(attribute(atts, "language").value_or("")), 35),
                                     cutChars(trimSpace(attribute(atts, "rel").value_or("")), 35)};
    item.transcriptRank = rank;
  }

  void finishItem() {
    auto name = trimSpace(item.title);
    // An item without a title leaves no trace: it is not counted as insecure and does not claim
    // its audio address, which a later item may still use.
    if (name.empty()) return;
    // Left out for its plain-HTTP audio alone: the listener is told how many.
    if (!item.audio && item.plain) insecure.insert(*item.plain);
    if (!item.audio) return;
    // The address is recorded here, and used as the id when there is no guid, before it is moved
    // into e.url below. After that move item.audio no longer holds it.
    used.insert(*item.audio);
    Episode e;
    e.id = cutChars(trimSpace(item.guid), 2048);
    if (e.id.empty()) e.id = *item.audio;
    e.title = cutChars(name, 1000);
    e.url = std::move(*item.audio);
    e.date = parseDate(item.pubDate);
    e.link = safeHTTPS(item.link);
    e.duration = parseDuration(item.duration);
    e.description = cutChars(trimSpace(item.description), 4000);
    e.chapters = std::move(item.chapters);
    e.chaptersUrl = safeHTTPS(item.chaptersUrl);
    // The maps copy e.url as their key, so both entries must be made before the episode is moved
    // into the list.
    if (item.transcript) transcripts[e.url] = std::move(*item.transcript);
    if (!item.video.empty()) videos[e.url] = std::move(item.video);
    episodes.push_back(std::move(e));
  }

  // The gate for the callbacks. Expat is a C library, so no exception may travel through its
  // frames; one thrown by a handler becomes a failure of the parse. Once a failure is set,
  // handlers do nothing and the state stays as it was.
  template <class F>
  static void guarded(void* self, F&& f) {
    auto* r = static_cast<FeedReader*>(self);
    if (r->failure) return;
    try {
      f(*r);
    } catch (...) {
      r->fail("memória insuficiente");
    }
  }

  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** atts) {
    guarded(self, [&](FeedReader& r) { r.start(name, atts); });
  }
  static void XMLCALL onEnd(void* self, const XML_Char*) {
    guarded(self, [](FeedReader& r) { r.end(); });
  }
  static void XMLCALL onText(void* self, const XML_Char* s, int len) {
    guarded(self, [&](FeedReader& r) {
      // Expat may deliver one stretch of text in several calls, so the pieces are appended; start
      // has cleared the target. Text in elements of no interest has no target and is dropped.
      if (auto* text = r.textOf(r.stack.empty() ? Node::Other : r.stack.back())) text->append(s, len);
    });
  }
  static void XMLCALL onDefault(void* self, const XML_Char* s, int len) {
    guarded(self, [&](FeedReader& r) {
      // Comments, processing instructions and the like also arrive here and are harmless; only a
      // leading "&" marks an entity reference. Inside the document type the declarations
      // themselves pass through, so they are exempt.
      if (!r.inDoctype && len > 0 && s[0] == '&') r.fail(XML_ErrorString(XML_ERROR_UNDEFINED_ENTITY));
    });
  }
  static void XMLCALL onSkipped(void* self, const XML_Char*, int) {
    guarded(self, [](FeedReader& r) { r.fail(XML_ErrorString(XML_ERROR_UNDEFINED_ENTITY)); });
  }
  static void XMLCALL onDoctypeStart(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // inDoctype ends with the declaration, while doctype stays set so that start inspects the tags
    // that follow.
    guarded(self, [](FeedReader& r) { r.doctype = r.inDoctype = true; });
  }
  static void XMLCALL onDoctypeEnd(void* self) {
    guarded(self, [](FeedReader& r) { r.inDoctype = false; });
  }

  // What has been gathered of the item being read. Its texts are raw; finishItem trims, limits and
  // converts them.
  struct Item {
    std::string title, guid, link, pubDate, duration, description, chaptersUrl, video;
    std::optional<std::string> audio;
    std::optional<std::string> plain;  // the first enclosure that fails only for being plain HTTP
    std::vector<EpisodeChapter> chapters;
    std::optional<FeedTranscript> transcript;
    // Has a meaning only while transcript is set.
    int transcriptRank = 0;
  };

  XML_Parser p;
  std::string_view input;
  std::optional<std::string> failure;
  std::vector<Node> stack;
  bool doctype = false, inDoctype = false;

  std::string title, author, creator, description, summary;
  std::map<std::string, FeedTranscript> transcripts;
  std::map<std::string, std::string> videos;
  std::string artwork, fallback, imageHref, imageUrl;
  Item item;
  // Audio addresses of the episodes already kept.
  std::unordered_set<std::string> used;
  // A set, so an address repeated over several items counts once in insecureEpisodes.
  std::unordered_set<std::string> insecure;
  std::vector<Episode> episodes;
  long skippedLines = 0, skippedColumns = 0;
};

bool xmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Declaration {
  std::string_view encoding;  // empty when none is declared
  std::size_t end = 0;        // offset just past "?>"
};

// The encoding named in the XML declaration. expat checks the declaration's
// form itself; this only has to find the name to choose the decoder.
Declaration declaration(std::string_view body) {
  std::size_t begin = body.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  auto s = body.substr(begin);
  // The character after "<?xml" must be white space, or "<?xml-stylesheet" would pass for a
  // declaration. The size is tested first because s[5] needs six characters.
  if (!s.starts_with("<?xml") || s.size() < 6 || !xmlSpace(s[5])) return {};
  auto close = s.find("?>");
  if (close == std::string_view::npos) return {};
  // Offsets into s are shifted by begin to count from the start of body. For <?xml version="1.0"?>
  // without a byte-order mark, close is 19 and end is 21.
  Declaration d{{}, begin + close + 2};
  auto decl = s.substr(0, close);
  // The word may also stand inside another value, so the search goes on until it is followed by
  // "=" and a quoted text. The closing quote must be the same character as the opening one.
  for (auto i = decl.find("encoding"); i != std::string_view::npos; i = decl.find("encoding", i + 1)) {
    auto j = i + 8;
    while (j < decl.size() && xmlSpace(decl[j])) ++j;
    if (j >= decl.size() || decl[j] != '=') continue;
    ++j;
    while (j < decl.size() && xmlSpace(decl[j])) ++j;
    if (j >= decl.size() || (decl[j] != '"' && decl[j] != '\'')) continue;
    auto q = decl.find(decl[j], j + 1);
    if (q == std::string_view::npos) continue;
    d.encoding = decl.substr(j + 1, q - j - 1);
    return d;
  }
  return d;
}

}  // namespace

Result<FeedResult> parseFeed(std::string_view address, std::string_view body) {
  // Feeds in the wild put line breaks (and byte-order marks) before the XML
  // declaration, which must come first; what comes before the document is passed over.
  std::string_view whole = body;
  // Loops because white space and byte-order marks may alternate. Only the view is narrowed;
  // skipped then covers exactly what was removed.
  for (;;) {
    if (!body.empty() && xmlSpace(body[0])) body.remove_prefix(1);
    else if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    else break;
  }
  std::string_view skipped = whole.substr(0, whole.size() - body.size());
  auto decl = declaration(body);
  const char* encoding = "UTF-8";
  // A document that declares no encoding is read as UTF-8.
  if (!decl.encoding.empty() && !equalsIgnoreCaseASCII(decl.encoding, "utf-8")) {
    if (!equalsIgnoreCaseASCII(decl.encoding, "iso-8859-1") && !equalsIgnoreCaseASCII(decl.encoding, "latin1"))
      return err("XML com a codificação \"" + std::string(decl.encoding) +
                 "\" declarada: codificação RSS não suportada");
    encoding = "ISO-8859-1";
    // The limit counts from the end of the declaration. A document still open where the cut falls
    // ends in a parse error.
    body = body.substr(0, decl.end + std::min(body.size() - decl.end, kLatin1Limit));
  }
  // The encoding given here overrides the declaration, so expat never guesses one.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(encoding, kSeparator), &XML_ParserFree);
  if (!parser) return err("memória insuficiente");
  try {
    // The reader is destroyed before the parser it borrows. The result owns its strings, so it
    // does not depend on the body afterwards.
    FeedReader reader(parser.get(), body, skipped);
    return reader.run(address);
  } catch (...) {
    return err("memória insuficiente");
  }
}
