// JSON for the program's records, with the reading rules of Go's encoding/json.
//
// decodeJson(text, value) reads over an existing value: absent members keep
// their value, unknown members are ignored, member names match exactly or else
// without regard to ASCII letter case; null leaves strings, numbers, bools and
// records as they are and empties maps, lists and optionals; a JSON array
// replaces a list, a JSON object adds to a map (each element read into a fresh
// value). int64_t takes only JSON integers within range; double takes any
// number. A wrong type or malformed text is an Error, and the value may then be
// partly changed: callers discard it. Invalid UTF-8 in a string becomes U+FFFD.
//
// encodeJson(value, pretty) writes records in the order of their fields(),
// maps in ascending byte order of their keys, pretty output indented by two
// spaces exactly as nlohmann's dump(2) would print the same document, integral
// doubles below 2^53 without a fraction. A non-finite double, or raw JSON text
// that does not parse, is an Error.
//
// Supported: std::string, bool, int64_t, double, std::vector<T>,
// std::map<std::string, T>, std::optional<T>, nlohmann::json / ordered_json
// (any JSON value), and every type with a fields() function (json_fields.h).
//
// Depth: a free-form value that is kept (raw JSON, a nlohmann member) nesting
// arrays and objects more than kMaxJsonDepth levels deep is an Error; records
// around it add only the fixed depth of their types, and an unknown member is
// skipped without recursion at any depth. So nothing the program keeps makes a
// reader or writer recurse as deep as input chose.
//
// Two JSON stacks, one job each: this codec reads and writes the program's
// records (library.json, request bodies, replies); nlohmann holds free-form
// values whose shape no record fixes, and parses only text that this codec or
// jsonNestingWithin has held to the same bound.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/error.h"
#include "library/json_fields.h"

inline constexpr size_t kMaxJsonDepth = 256;

// Whether the first JSON value of text nests arrays and objects at most limit
// levels deep (an empty array is one level). Looks only at brackets outside
// strings, so malformed text may pass: the parser that follows refuses it.
bool jsonNestingWithin(std::string_view text, size_t limit = kMaxJsonDepth);

// A pull reader over one JSON text. Every read returns false on failure, after
// which error() describes the first failure.
class JsonReader {
 public:
  enum class Kind { object, array, string, number, boolean, null, invalid };

  explicit JsonReader(std::string_view text) : text(text) {}

  Kind peek();  // skips white space
  bool readString(std::string& out);
  bool readNumber(std::string_view& token);  // the validated number text
  bool readBool(bool& out);
  bool readNull();
  bool beginObject();
  bool beginArray();
  // 1 when a member follows (its name read and the colon consumed), 0 at the
  // closing brace (consumed), -1 on failure. `first` starts true per object.
  int nextMember(bool& first, std::string& name);
  int nextElement(bool& first);
  bool skipValue();
  // Appends the next value as compact JSON: strings re-escaped, numbers as written.
  bool captureValue(std::string& out);
  bool finish();  // nothing but white space remains

  bool typeError(std::string_view expected);   // the next value has the wrong kind
  bool valueError(std::string_view expected);  // the value just read does not fit
  // While a type error unwinds: the member name or list index it happened under.
  void prependMember(std::string_view name);
  void prependIndex(size_t index);
  Error error() const;

 private:
  bool walk(std::string* out);
  bool syntaxError();
  bool depthError();
  void skipSpace();

  std::string_view text;
  size_t pos = 0;
  bool syntax = false;
  bool tooDeep = false;
  bool failed = false;
  size_t failPos = 0;
  std::string path;
  std::string expected;
};

// Appends JSON to one string.
class JsonWriter {
 public:
  // markup: "<", ">", "&", U+2028 and U+2029 inside strings written as \u
  // escapes, so that the text can sit inside a page (compact layout only).
  JsonWriter(std::string& out, bool pretty, bool markup = false) : out(out), pretty(pretty), markup(markup) {}

  void beginObject();
  void key(std::string_view name);
  void memberName(std::string_view name);  // a name that needs no escaping
  void endObject();
  void beginArray();
  void element();  // before each array element
  void endArray();
  void string(std::string_view s);
  void integer(int64_t v);
  void number(double v);  // marks the writer failed when not finite
  void boolean(bool v);
  void null();
  void raw(std::string_view json);  // any JSON text, written in this writer's layout
  // A writer into another string that goes on with the members of the container
  // open here, as if its text followed what this one has written.
  JsonWriter continuation(std::string& other) const;
  void appendPiece(std::string_view text) { out.append(text); }
  size_t capacity() const { return out.capacity(); }
  // Null after a non-finite number or malformed raw text, else what went wrong.
  const char* failure = nullptr;

 private:
  void newline(int level);
  void open(char c);
  void close(char c);

  std::string& out;
  bool pretty;
  bool markup;
  std::vector<char> empty;  // per open container: nothing written in it yet
};

namespace json_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

struct FieldProbe {
  template <class X>
  void operator()(std::string_view, X&&, unsigned = 0) const {}
};

template <class T>
concept Record = requires(T& t) { fields(t, FieldProbe{}); };

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (nlohmann::detail::is_basic_json<T>::value) {
    return v.is_null();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

bool foldEqual(std::string_view a, std::string_view b);

// ---- reading

bool read(JsonReader& r, std::string& v, unsigned flags);
bool read(JsonReader& r, bool& v, unsigned flags);
bool read(JsonReader& r, int64_t& v, unsigned flags);
bool read(JsonReader& r, double& v, unsigned flags);
bool readRawJson(JsonReader& r, std::string& compact);
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
bool read(JsonReader& r, J& v, unsigned flags);
template <class T>
bool read(JsonReader& r, std::vector<T>& v, unsigned flags);
template <class T, class C, class A>
bool read(JsonReader& r, std::map<std::string, T, C, A>& v, unsigned flags);
template <class T>
bool read(JsonReader& r, std::optional<T>& v, unsigned flags);
template <Record T>
bool read(JsonReader& r, T& v, unsigned flags);

template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
bool read(JsonReader& r, J& v, unsigned) {
  std::string text;
  if (!r.captureValue(text)) return false;
  v = J::parse(text, nullptr, false);
  // Captured text is well-formed; only a number beyond double's range is refused here.
  if (v.is_discarded()) {
    v = nullptr;
    return r.valueError("número representável");
  }
  return true;
}

template <class T>
bool read(JsonReader& r, std::vector<T>& v, unsigned flags) {
  switch (r.peek()) {
    case JsonReader::Kind::null:
      v.clear();
      return r.readNull();
    case JsonReader::Kind::array:
      break;
    default:
      return r.typeError("lista");
  }
  if (!r.beginArray()) return false;
  v.clear();
  bool first = true;
  for (;;) {
    int n = r.nextElement(first);
    if (n < 0) return false;
    if (n == 0) return true;
    T item{};
    if (!read(r, item, flags)) {
      r.prependIndex(v.size());
      return false;
    }
    v.push_back(std::move(item));
  }
}

template <class T, class C, class A>
bool read(JsonReader& r, std::map<std::string, T, C, A>& v, unsigned flags) {
  switch (r.peek()) {
    case JsonReader::Kind::null:
      v.clear();
      return r.readNull();
    case JsonReader::Kind::object:
      break;
    default:
      return r.typeError("objeto");
  }
  if (!r.beginObject()) return false;
  bool first = true;
  std::string name;
  for (;;) {
    int n = r.nextMember(first, name);
    if (n < 0) return false;
    if (n == 0) return true;
    T item{};
    bool good;
    if constexpr (std::is_same_v<T, std::string>) {
      good = (flags & rawJson) ? readRawJson(r, item) : read(r, item, flags);
    } else {
      good = read(r, item, flags);
    }
    if (!good) {
      r.prependMember(name);
      return false;
    }
    // Files list keys in order, so the end is almost always the right place.
    v.insert_or_assign(v.end(), std::move(name), std::move(item));
  }
}

template <class T>
bool read(JsonReader& r, std::optional<T>& v, unsigned flags) {
  if (r.peek() == JsonReader::Kind::null) {
    v.reset();
    return r.readNull();
  }
  if (!v) v.emplace();
  return read(r, *v, flags);
}

template <class F>
struct MemberReader {
  JsonReader& r;
  std::string_view name;
  bool fold;
  bool matched = false;
  bool good = true;

  template <class X>
  void operator()(std::string_view field, X& value, unsigned flags = 0) {
    if (matched) return;
    if (fold ? !foldEqual(field, name) : field != name) return;
    matched = true;
    if constexpr (std::is_same_v<X, std::string>) {
      good = (flags & rawJson) ? readRawJson(r, value) : read(r, value, flags & ~omitEmpty);
    } else {
      good = read(r, value, flags & ~omitEmpty);
    }
    if (!good) r.prependMember(field);
  }
};

template <Record T>
bool read(JsonReader& r, T& v, unsigned) {
  switch (r.peek()) {
    case JsonReader::Kind::null:
      return r.readNull();
    case JsonReader::Kind::object:
      break;
    default:
      return r.typeError("objeto");
  }
  if (!r.beginObject()) return false;
  bool first = true;
  std::string name;
  for (;;) {
    int n = r.nextMember(first, name);
    if (n < 0) return false;
    if (n == 0) return true;
    MemberReader<T> exact{r, name, false};
    fields(v, exact);
    if (exact.matched) {
      if (!exact.good) return false;
      continue;
    }
    MemberReader<T> folded{r, name, true};
    fields(v, folded);
    if (folded.matched) {
      if (!folded.good) return false;
      continue;
    }
    if (!r.skipValue()) return false;
  }
}

// ---- writing

void write(JsonWriter& w, const std::string& v, unsigned flags);
void write(JsonWriter& w, bool v, unsigned flags);
void write(JsonWriter& w, int64_t v, unsigned flags);
void write(JsonWriter& w, double v, unsigned flags);
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void write(JsonWriter& w, const J& v, unsigned flags);
template <class T>
void write(JsonWriter& w, const std::vector<T>& v, unsigned flags);
template <class T, class C, class A>
void write(JsonWriter& w, const std::map<std::string, T, C, A>& v, unsigned flags);
template <class T>
void write(JsonWriter& w, const std::optional<T>& v, unsigned flags);
template <Record T>
void write(JsonWriter& w, const T& v, unsigned flags);

template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void write(JsonWriter& w, const J& v, unsigned) {
  w.raw(v.dump(-1, ' ', false, J::error_handler_t::replace));
}

template <class T>
void write(JsonWriter& w, const std::vector<T>& v, unsigned flags) {
  w.beginArray();
  for (const auto& item : v) {
    w.element();
    write(w, item, flags);
  }
  w.endArray();
}

// Asks the cache for the text a record points to, ahead of writing it: large
// maps of records live scattered over the heap, and waiting for each of their
// strings in turn costs more than formatting them.
struct Prefetcher {
  template <class X>
  void operator()(std::string_view, const X& value, unsigned = 0) const {
    if constexpr (std::is_same_v<X, std::string>) {
      __builtin_prefetch(value.data());
    } else if constexpr (Record<X>) {
      fields(value, *this);
    }
  }
};

template <class It>
void writeMembers(JsonWriter& w, It from, It to, unsigned flags) {
  for (auto it = from; it != to; ++it) {
    if (auto next = std::next(it); next != to) fields(next->second, Prefetcher{});
    w.key(it->first);
    write(w, it->second, flags);
  }
}

// Large maps of records (the entries of a library) are written in a few
// stretches at once, each on its own thread, and joined in order.
template <class Map>
void writeMembersInParallel(JsonWriter& w, const Map& v, unsigned flags) {
  size_t parts = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<typename Map::const_iterator> bounds{v.begin()};
  auto it = v.begin();
  for (size_t p = 1; p < parts; ++p) {
    std::advance(it, v.size() / parts);
    bounds.push_back(it);
  }
  bounds.push_back(v.end());
  // Everything a thread needs is set up here, before w changes again.
  std::vector<std::string> pieces(parts);
  std::vector<JsonWriter> writers;
  size_t share = w.capacity() / parts;
  for (size_t p = 0; p < parts; ++p) writers.push_back(w.continuation(pieces[p]));
  std::vector<std::thread> threads;
  try {
    for (size_t p = 1; p < parts; ++p) {
      threads.emplace_back([&, p] {
        pieces[p].reserve(share);
        writeMembers(writers[p], bounds[p], bounds[p + 1], flags);
      });
    }
  } catch (const std::exception&) {
    // Fewer threads than asked for: the rest is written here.
  }
  writeMembers(w, bounds[0], bounds[1], flags);
  for (size_t p = 1; p < parts; ++p) {
    if (p <= threads.size()) {
      threads[p - 1].join();
      w.appendPiece(pieces[p]);
      if (writers[p].failure) w.failure = writers[p].failure;
    } else {
      writeMembers(w, bounds[p], bounds[p + 1], flags);
    }
  }
}

template <class T, class C, class A>
void write(JsonWriter& w, const std::map<std::string, T, C, A>& v, unsigned flags) {
  w.beginObject();
  if constexpr (Record<T>) {
    if (v.size() >= 2048) {
      writeMembersInParallel(w, v, flags);
    } else {
      writeMembers(w, v.begin(), v.end(), flags);
    }
  } else {
    for (const auto& [name, item] : v) {
      w.key(name);
      write(w, item, flags);
    }
  }
  w.endObject();
}

template <class T>
void write(JsonWriter& w, const std::optional<T>& v, unsigned flags) {
  if (v) {
    write(w, *v, flags);
  } else {
    w.null();
  }
}

struct MemberWriter {
  JsonWriter& w;
  template <class X>
  void operator()(std::string_view field, const X& value, unsigned flags = 0) {
    if ((flags & omitEmpty) && isEmptyValue(value)) return;
    w.memberName(field);
    write(w, value, flags & ~omitEmpty);
  }
};

template <Record T>
void write(JsonWriter& w, const T& v, unsigned) {
  w.beginObject();
  fields(v, MemberWriter{w});
  w.endObject();
}

}  // namespace json_detail

// Reads text over value; see the top of this header for the rules.
template <class T>
Result<> decodeJson(std::string_view text, T& value) {
  JsonReader r(text);
  if (!json_detail::read(r, value, 0) || !r.finish()) return std::unexpected(r.error());
  return {};
}

// The same for the first value of text only; what follows it is not looked at.
template <class T>
Result<> decodeFirstJson(std::string_view text, T& value) {
  JsonReader r(text);
  if (!json_detail::read(r, value, 0)) return std::unexpected(r.error());
  return {};
}

// Reads an already parsed value over value, with the same rules.
template <class T, class J>
  requires nlohmann::detail::is_basic_json<J>::value
Result<> decodeInto(const J& json, T& value) {
  return decodeJson(json.dump(-1, ' ', false, J::error_handler_t::replace), value);
}

// Appends value to out; out is left as it was on failure. markup escapes as
// JsonWriter says (for replies served to the page).
template <class T>
Result<> appendJson(std::string& out, const T& value, bool pretty = false, bool markup = false) {
  size_t before = out.size();
  JsonWriter w(out, pretty, markup);
  json_detail::write(w, value, 0);
  if (w.failure) {
    out.resize(before);
    return err(w.failure);
  }
  return {};
}

template <class T>
Result<std::string> encodeJson(const T& value, bool pretty = false) {
  std::string out;
  if (auto r = appendJson(out, value, pretty); !r) return std::unexpected(r.error());
  return out;
}

// The same value as a nlohmann document, members in order.
template <class T>
Result<nlohmann::ordered_json> toJson(const T& value) {
  auto text = encodeJson(value);
  if (!text) return std::unexpected(text.error());
  return nlohmann::ordered_json::parse(*text, nullptr, false);
}

template <class J, class T>
  requires nlohmann::detail::is_basic_json<J>::value
Result<> fromJson(const J& json, T& value) {
  return decodeInto(json, value);
}
