/*
 * Builds the directory query and turns the JSON reply into podcasts as it is parsed. searchQuery
 * trims and escapes the words; parseSearchResults feeds the repaired text to a ReplyReader, whose
 * callbacks keep a stack of open containers and the meaning of the last key. Together these decide
 * what each value is, so a value of the wrong type in a place that matters stops the parse with a
 * message. A finished result object goes through take, which filters it and adds it to podcasts.
 */
#include "sources/search.h"

#include <array>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "sources/address.h"
#include "library/text.h"

namespace {

constexpr std::size_t kMaxText = 180;
constexpr std::size_t kMaxDepth = 10000;

// Works byte by byte, so "café com" in UTF-8 becomes "caf%C3%A9+com". The unsigned type matters: a
// negative char would index kHex out of range.
void formEscape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

using json = nlohmann::json;

// Reads the reply as it streams by and keeps only the five members of each
// result, so a large or deeply nested reply never becomes a document in memory.
class ReplyReader : public nlohmann::json_sax<json> {
 public:
  std::vector<Podcast> podcasts;
  std::string failure;

  bool null() override { return scalar(Kind::Null, nullptr); }
  bool boolean(bool) override { return scalar(Kind::Other, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, nullptr); }
  bool string(string_t& s) override { return scalar(Kind::String, &s); }
  bool binary(binary_t&) override { return scalar(Kind::Other, nullptr); }

  bool start_object(std::size_t) override {
    switch (role()) {
      case Role::Reply: return push(Frame::Reply);
      case Role::Element:
        current = {};
        return push(Frame::Result);
      case Role::Ignored: return push(Frame::Skip);
      case Role::Results: return fail("results não é uma lista");
      default: return fail(std::string(kFields[field]) + " não é um texto");
    }
  }
  bool start_array(std::size_t) override {
    switch (role()) {
      case Role::Results:
        clear();
        return push(Frame::Results);
      case Role::Ignored: return push(Frame::Skip);
      case Role::Reply: return fail("a resposta não é um objeto");
      case Role::Element: return fail("um resultado não é um objeto");
      default: return fail(std::string(kFields[field]) + " não é um texto");
    }
  }
  bool end_object() override { return pop(); }
  bool end_array() override { return pop(); }

  bool key(string_t& k) override {
    // Each key resets next, so the value of an unwanted member is ignored; "results" counts only
    // at the top level and the five names only inside a result.
    next = Role::Ignored;
    if (stack.back() == Frame::Reply && k == "results") next = Role::Results;
    if (stack.back() == Frame::Result) {
      for (std::size_t i = 0; i < kFields.size(); ++i)
        if (k == kFields[i]) {
          next = Role::Field;
          field = i;
        }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure = e.what();
    return false;
  }

 private:
  enum class Frame { Reply, Results, Result, Skip };
  enum class Role { Reply, Results, Element, Field, Ignored };
  enum class Kind { Null, String, Other };
  // These values index both kFields and current, so the names must keep the same order in both
  // lists.
  enum Member { FeedUrl, CollectionName, Artwork600, Artwork100, ArtistName };
  static constexpr std::array<std::string_view, 5> kFields = {"feedUrl", "collectionName", "artworkUrl600",
                                                             "artworkUrl100", "artistName"};

  // What the value now starting is, from where it stands.
  Role role() const {
    // An empty stack means the top-level value itself. Inside an array the container alone
    // decides; inside an object the last key does.
    if (stack.empty()) return Role::Reply;
    switch (stack.back()) {
      case Frame::Results: return Role::Element;
      case Frame::Skip: return Role::Ignored;
      default: return next;
    }
  }

  bool scalar(Kind kind, std::string* s) {
    // null counts as absent: a null reply yields no podcasts, a null element is passed over, and a
    // null field keeps what current holds, which is empty unless the member already came earlier
    // in the same object. Other types that do not fit the place fail, except where the value is
    // ignored.
    switch (role()) {
      case Role::Reply:
        return kind == Kind::Null || fail("a resposta não é um objeto");
      case Role::Results:
        if (kind == Kind::Null) return clear(), true;
        return fail("results não é uma lista");
      case Role::Element:
        return kind == Kind::Null || fail("um resultado não é um objeto");
      case Role::Field:
        if (kind == Kind::String) current[field] = std::move(*s);
        return kind != Kind::Other || fail(std::string(kFields[field]) + " não é um texto");
      case Role::Ignored:
        return true;
    }
    return true;
  }

  bool push(Frame f) {
    // Skipped containers are pushed too, so nesting inside ignored members is bounded as well.
    if (stack.size() >= kMaxDepth) return fail("aninhamento demasiado profundo");
    stack.push_back(f);
    return true;
  }

  bool pop() {
    Frame f = stack.back();
    stack.pop_back();
    if (f == Frame::Result) take();
    return true;
  }

  bool fail(std::string message) {
    failure = "JSON inesperado: " + std::move(message);
    return false;
  }

  // A later "results" member replaces an earlier one.
  void clear() {
    podcasts.clear();
    // Without this, feeds seen in the discarded list would be missing from the new one.
    taken.clear();
  }

  void take() {
    const auto& feed = current[FeedUrl];
    // The first accepted result for a feed wins. One refused here is not recorded, so a later
    // result with the same feed and a collection name can still be taken.
    if (!isHTTPS(feed) || taken.contains(feed) || current[CollectionName].empty()) return;
    taken.insert(feed);
    Podcast p;
    p.title = cutChars(trimSpace(current[CollectionName]), 500);
    p.feed = feed;
    // The large picture when it is usable, else the small one.
    p.artwork = safeHTTPS(current[Artwork600]);
    if (p.artwork.empty()) p.artwork = safeHTTPS(current[Artwork100]);
    p.author = cutChars(trimSpace(current[ArtistName]), 500);
    podcasts.push_back(std::move(p));
  }

  std::vector<Frame> stack;
  Role next = Role::Ignored;
  std::size_t field = 0;
  std::array<std::string, 5> current;
  std::unordered_set<std::string> taken;
};

}  // namespace

std::optional<std::string> searchQuery(std::string_view text, std::string_view country) {
  auto term = trimSpace(text);
  // Counted in bytes after trimming, so 180 letters of two bytes each are too long.
  if (term.empty() || term.size() > kMaxText) return std::nullopt;
  std::string q = "country=";
  formEscape(q, country.size() == 2 ? country : "PT");
  q += "&entity=podcast&limit=50&media=podcast&term=";
  formEscape(q, term);
  return q;
}

Result<std::vector<Podcast>> parseSearchResults(std::string_view body) {
  try {
    // Invalid bytes inside strings read as U+FFFD rather than failing the whole reply.
    std::string clean = validUTF8(body);
    ReplyReader reader;
    // False means that a callback refused a value or that the JSON was malformed; both leave their
    // text in failure.
    if (!json::sax_parse(clean, &reader)) return err(reader.failure);
    return std::move(reader.podcasts);
  } catch (const std::exception& e) {
    return err(e.what());
  }
}
