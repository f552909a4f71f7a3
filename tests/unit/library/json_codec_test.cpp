/*
 * Tests the JSON decoder and encoder on a small record, on single values and on the whole library
 * State. Probe and its fields function describe one record to both directions: decoding merges
 * into an existing value, encoding writes the members in the listed order. nlohmann serves as the
 * yardstick for what is accepted and for the exact bytes written, and utf8proc for where malformed
 * text begins. For the State, the reference functions build the same document by hand, so they
 * must list the members in the encoder's order.
 */
#include "library/json_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include <utf8proc.h>

#include "library/store.h"

namespace {

// Holds one member for each kind of value the codec handles. The starting values mostly differ
// from the type's default, so a member that was kept can be told from one that was reset.
struct Probe {
  std::string s = "keep";
  bool b = true;
  int64_t i = 7;
  double d = 2.5;
  std::vector<std::string> list = {"x"};
  std::map<std::string, int64_t> map = {{"k", 1}};
  std::optional<int64_t> opt = 3;
  Podcast rec{"T", "https://f.example/", "", ""};
  nlohmann::json any;
  std::string quiet;
};

// Names each member once for both directions: decoding passes a mutable Probe, compact a const
// one. The order of the calls is the order in the output.
void fields(Is<Probe> auto& p, auto&& m) {
  m("s", p.s);
  m("b", p.b);
  m("i", p.i);
  m("d", p.d);
  m("list", p.list);
  m("map", p.map);
  m("opt", p.opt);
  m("rec", p.rec);
  // omitEmpty leaves the member out while it is null or empty, so neither this one nor quiet
  // appears in kUntouched.
  m("any", p.any, omitEmpty);
  m("quiet", p.quiet, omitEmpty);
}

std::string compact(const Probe& p) { return encodeJson(p).value(); }

// The encoding of a fresh Probe, expected wherever the input changes nothing.
const std::string kUntouched =
    R"({"s":"keep","b":true,"i":7,"d":2.5,"list":["x"],"map":{"k":1},"opt":3,)"
    R"("rec":{"title":"T","feed":"https://f.example/","artwork":"","author":""}})";

TEST(JsonCodec, DecodesOverExistingValueLikeGo) {
  struct Case {
    const char* input;
    std::string want;  // the probe afterwards, compact
  };
  const Case cases[] = {
      {"{}", kUntouched},
      {R"({"unknown":[1,{"a":[]}],"other":null})", kUntouched},
      {"null", kUntouched},
      {R"({"rec":null})", kUntouched},
      // null keeps scalars, empties containers and optionals
      {R"({"s":null,"b":null,"i":null,"d":null,"list":null,"map":null,"opt":null})",
       R"({"s":"keep","b":true,"i":7,"d":2.5,"list":[],"map":{},"opt":null,)"
       R"("rec":{"title":"T","feed":"https://f.example/","artwork":"","author":""}})"},
      // a list is replaced, a map gains members, a record keeps absent members
      {R"({"list":["a","b"],"map":{"z":2,"k":5},"rec":{"author":"A"},"opt":-4})",
       R"({"s":"keep","b":true,"i":7,"d":2.5,"list":["a","b"],"map":{"k":5,"z":2},"opt":-4,)"
       R"("rec":{"title":"T","feed":"https://f.example/","artwork":"","author":"A"}})"},
      // names match exactly first, else ignoring ASCII case; later members win
      {R"({"S":"x","B":false})",
       R"({"s":"x","b":false,"i":7,"d":2.5,"list":["x"],"map":{"k":1},"opt":3,)"
       R"("rec":{"title":"T","feed":"https://f.example/","artwork":"","author":""}})"},
      {R"({"s":"a","S":"b","i":1,"i":2})",
       R"({"s":"b","b":true,"i":2,"d":2.5,"list":["x"],"map":{"k":1},"opt":3,)"
       R"("rec":{"title":"T","feed":"https://f.example/","artwork":"","author":""}})"},
      // numbers: int64 limits, -0, an integer into a double, underflow to zero
      {R"({"i":-9223372036854775808,"d":3})",
       R"({"s":"keep","b":true,"i":-9223372036854775808,"d":3,"list":["x"],"map":{"k":1},"opt":3,)"
       R"("rec":{"title":"T","feed":"https://f.example/","artwork":"","author":""}})"},
      {R"({"i":-0,"d":1e-400,"opt":9223372036854775807})",
       R"({"s":"keep","b":true,"i":0,"d":0,"list":["x"],"map":{"k":1},"opt":9223372036854775807,)"
       R"("rec":{"title":"T","feed":"https://f.example/","artwork":"","author":""}})"},
      // any JSON value is taken as it is, members in their order
      {R"({"any":{"z":[1,2.50,"\u00e9"],"a":{}}})",
       R"({"s":"keep","b":true,"i":7,"d":2.5,"list":["x"],"map":{"k":1},"opt":3,)"
       R"("rec":{"title":"T","feed":"https://f.example/","artwork":"","author":""},"any":{"a":{},"z":[1,2.5,"é"]}})"},
  };
  for (const auto& c : cases) {
    // Decoding merges into what is there, so each row needs a fresh Probe or values from the row
    // before would leak in.
    Probe p;
    auto r = decodeJson(c.input, p);
    ASSERT_TRUE(r) << c.input << ": " << r.error().message;
    EXPECT_EQ(compact(p), c.want) << c.input;
  }
}

TEST(JsonCodec, RefusesWrongTypesWithThePath) {
  struct Case {
    const char* input;
    const char* message;
  };
  // Positions are byte offsets from zero and point at the first byte that cannot follow. In
  // {"s":"a",} the comma is at 8 and the brace at 9, so 9 is reported. When the text just ends
  // there is no such byte, and the message has no position.
  const Case cases[] = {
      {R"({"i":1.5})", "valor inválido em i: esperado inteiro"},
      {R"({"i":1e3})", "valor inválido em i: esperado inteiro"},
      {R"({"i":1.0})", "valor inválido em i: esperado inteiro"},
      {R"({"i":"1"})", "valor inválido em i: esperado inteiro"},
      {R"({"i":9223372036854775808})", "valor inválido em i: esperado inteiro"},
      {R"({"opt":true})", "valor inválido em opt: esperado inteiro"},
      {R"({"d":"1"})", "valor inválido em d: esperado número"},
      {R"({"d":1e400})", "valor inválido em d: esperado número"},
      {R"({"b":1})", "valor inválido em b: esperado booleano"},
      {R"({"s":1})", "valor inválido em s: esperado texto"},
      {R"({"list":{}})", "valor inválido em list: esperado lista"},
      {R"({"list":["a",2]})", "valor inválido em list[1]: esperado texto"},
      {R"({"map":[]})", "valor inválido em map: esperado objeto"},
      {R"({"map":{"k":1,"w":"2"}})", "valor inválido em map.w: esperado inteiro"},
      {R"({"rec":{"title":5}})", "valor inválido em rec.title: esperado texto"},
      {R"([])", "valor inválido: esperado objeto"},
      {R"({"s":"a",})", "JSON malformado na posição 9"},
      {R"({"s":'a'})", "JSON malformado na posição 5"},
      {R"({"s":"a"} x)", "JSON malformado na posição 10"},
      {"{\"s\":\"\x01\"}", "JSON malformado na posição 6"},
      {R"({"s":"\q"})", "JSON malformado na posição 7"},
      {R"({"i":01})", "JSON malformado na posição 6"},
      {R"({"i":1.})", "JSON malformado na posição 7"},
      {R"({"a" 1})", "JSON malformado na posição 5"},
      {R"({"zzz":[1,]})", "JSON malformado na posição 10"},
      {R"({"any":[1,]})", "JSON malformado na posição 10"},
      {R"({"s":"abc)", "JSON incompleto"},
      {"", "JSON incompleto"},
  };
  for (const auto& c : cases) {
    Probe p;
    auto r = decodeJson(c.input, p);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
  }
}

TEST(JsonCodec, AcceptsExactlyWhatAJsonParserAccepts) {
  const char* docs[] = {
      "[]", "{}", "[1,-0.5e+3,true,false,null,\"\"]", "{\"a\":{\"b\":[[],{}]}}", " [ 1 , 2 ] ",
      "[1 2]", "[1,,2]", "{\"a\":1,}", "{\"a\"}", "{1:2}", "[tru]", "[nul]", "[+1]", "[.5]", "[1e]",
      "[-]", "[\"\\u12\"]", "[\"\\u00e9\\uD83D\\uDE00\"]", "[\"a\tb\"]", "[1]]", "[[1]", "[\"\\/\"]",
      "{\"a\":[1,{\"b\":null}],\"c\":\"d\"}", "[0e0,0E-0,1E+9]", "[00]", "[1.e5]", "[Infinity]", "[NaN]",
  };
  for (const char* doc : docs) {
    nlohmann::json target;
    bool ours = decodeJson(doc, target).has_value();
    // Comparing the two verdicts means a row needs no expected value, and valid and invalid texts
    // can share the list.
    EXPECT_EQ(ours, nlohmann::json::accept(doc)) << doc;
    if (ours) {
      EXPECT_EQ(target, nlohmann::json::parse(doc)) << doc;
    }
  }
}

TEST(JsonCodec, SurvivesDeepNestingInIgnoredMembers) {
  // A skipped value may nest without a bound, so skipping must not use a stack frame per level.
  // The value under "any" is kept, and there the unclosed brackets must end in an error, not a
  // crash.
  std::string deep = "{\"unknown\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"s\":\"y\"}";
  Probe p;
  ASSERT_TRUE(decodeJson(deep, p));
  EXPECT_EQ(p.s, "y");
  std::string unclosed = "{\"any\":" + std::string(200000, '[') + "}";
  EXPECT_FALSE(decodeJson(unclosed, p));
}

// Alternates arrays on even levels with objects on odd ones. A depth of 3 around "1" gives
// [{"k":[1]}].
std::string nested(size_t depth, std::string_view inner = "") {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += i % 2 ? "{\"k\":" : "[";
  out += inner;
  for (size_t i = depth; i-- > 0;) out += i % 2 ? "}" : "]";
  return out;
}

TEST(JsonCodec, KeptValuesNestAtMostTheBound) {
  struct Case {
    const char* label;
    bool member;  // the value under "any" of a record, or the whole document
    std::string value;
    std::string error;  // empty: accepted
  };
  // Only the beginning of the message: a row adds the offset where it is easy to derive, and the
  // check compares prefixes.
  const std::string deep = "JSON com mais de " + std::to_string(kMaxJsonDepth) + " níveis na posição ";
  // The offset is that of the first bracket past the bound. Under "any" the seven bytes of {"any":
  // come first, so it is 7 plus the bound. In the bare document each pair of levels, [ and {"k":,
  // takes 1 + 5 = 6 bytes, so half the bound times 6 leads to the same bracket.
  const Case cases[] = {
      {"member at the bound", true, nested(kMaxJsonDepth, "1"), ""},
      {"member one over", true, nested(kMaxJsonDepth + 1), deep},
      {"member 100000 deep", true, std::string(100000, '[') + std::string(100000, ']'),
       deep + std::to_string(7 + kMaxJsonDepth)},
      {"document at the bound", false, nested(kMaxJsonDepth, "1"), ""},
      {"document one over", false, nested(kMaxJsonDepth + 1), deep + std::to_string(kMaxJsonDepth / 2 * 6)},
      {"brackets inside a string are text", true, "[\"" + std::string(1000, '[') + "\"]", ""},
  };
  for (const auto& c : cases) {
    Probe p;
    nlohmann::json whole;
    // Both targets must obey the same bound, whether the kept value is a member of a record or the
    // whole document.
    auto r = c.member ? decodeJson("{\"any\":" + c.value + "}", p) : decodeJson(c.value, whole);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.label << ": " << r.error().message;
      EXPECT_EQ(c.member ? p.any : whole, nlohmann::json::parse(c.value)) << c.label;
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.label << ": " << r.error().message;
    }
  }
}

TEST(JsonCodec, NestingPrescanCountsBracketsOutsideStringsInTheFirstValue) {
  struct Case {
    const char* label;
    std::string text;
    size_t limit;
    bool within;
  };
  // In the rows with an escaped backslash, the string is two backslashes long and the next quote
  // closes it. A scan that took that quote as escaped would read the brackets after it as text and
  // miss the fourth level. Scanning also stops once the first value ends, so what follows cannot
  // fail it.
  const Case cases[] = {
      {"at the limit", "[[[]]]", 3, true},
      {"one over", "[[[[]]]]", 3, false},
      {"objects count too", R"({"a":{"b":[{}]}})", 3, false},
      {"brackets in strings", R"([["[[[[", "\"[[[["]])", 2, true},
      {"an escaped backslash ends before the quote", R"([["\\"], [[]]])", 3, true},
      {"an escaped backslash ends before the quote, over", R"([["\\"], [[[]]]])", 3, false},
      {"deep text after the first value is not read", "[] " + std::string(50, '['), 3, true},
      {"a scalar first value", "12 " + std::string(50, '['), 3, true},
      {"a string first value", "\"x\" " + std::string(50, '['), 3, true},
      {"white space before", "  \n[[[[", 3, false},
      {"unclosed and deep", std::string(100000, '['), kMaxJsonDepth, false},
      {"empty text", "", 3, true},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonNestingWithin(c.text, c.limit), c.within) << c.label;
}

TEST(JsonCodec, DecodesStringsAndReplacesMalformedText) {
  struct Case {
    std::string input;
    std::string want;
  };
  // A valid pair is joined into one character: d83d gives 3d, de00 gives 200, and 10000 + 3d * 400
  // + 200 in hex is 1f600. A half without its partner becomes U+FFFD, and the escape after it is
  // still read on its own.
  const Case cases[] = {
      {R"("\u00e9\ud83d\ude00\n\/\"\\\b\f\r\t")", "é😀\n/\"\\\b\f\r\t"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},                          // lone high surrogate
      {R"("\ude00x")", "\xEF\xBF\xBDx"},                        // lone low surrogate
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},                // high surrogate before a plain escape
      {"\"a\xFF\xC3(b\"", "a\xEF\xBF\xBD\xEF\xBF\xBD(b"},       // each malformed byte replaced
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"\"\xF0\x9F\x98\x80 ok\"", "😀 ok"},
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_TRUE(decodeJson(c.input, s)) << c.input;
    EXPECT_EQ(s, c.want) << c.input;
  }
}

TEST(JsonCodec, EncodesLikeNlohmannAndReplacesMalformedText) {
  // In the last string the quote lands at offset 37 and the backslashes run from 38 to 50, across
  // a multiple of 16.
  const std::string strings[] = {
      "", "plain", "quote\" backslash\\ slash/", std::string("nul\0ctl\x01\x1f\x7f", 11), "\b\f\n\r\t",
      "ação 😀 \xE2\x80\xA8", "bad\xFF", "cut\xE2\x82", "\xC0\x80 overlong", "\xF4\x90\x80\x80 beyond",
      std::string(37, 'a') + "\"" + std::string(13, '\\'),
  };
  for (const auto& s : strings) {
    std::string ours = encodeJson(s).value();
    // The arguments ask for compact output with non-ASCII text left as it is. Without the replace
    // handler, dump would throw on the malformed strings.
    EXPECT_EQ(ours, nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::string back;
    // Only success is checked here, since a string with malformed bytes cannot come back the same.
    ASSERT_TRUE(decodeJson(ours, back));
  }
}

// Long mixed strings put every kind of byte at every offset of the 16-byte blocks.
TEST(JsonCodec, LongMixedStringsMatchNlohmannBothWays) {
  const std::string pieces[] = {"a", "word ", "é", "ção", "€", "😀", "\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80",
                                "\"", "\\", "\n", "\x01", "\x7f", "\xC2\xA0", "\xF4\x8F\xBF\xBF", "\xC1\xBF"};
  // A fixed seed draws the same strings on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), length(0, 80);
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    size_t count = length(rng);
    bool clean = n % 2 == 0;  // half of them only well-formed text
    while (count--) {
      const std::string& piece = pieces[pick(rng)];
      // Drops the malformed pieces from the well-formed half. The quote, the backslash, the line
      // break and \x01 are also refused when raw between quotes, but they are valid text that
      // merely needs escaping, so they stay.
      if (clean && nlohmann::json::accept("\"" + piece + "\"") == false && piece != "\"" && piece != "\\" &&
          piece != "\n" && piece != "\x01")
        continue;
      s += piece;
    }
    std::string ours = encodeJson(s).value();
    std::string theirs = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ASSERT_EQ(ours, theirs) << testing::PrintToString(s);
    std::string back;
    ASSERT_TRUE(decodeJson(ours, back));
    // Compared with nlohmann's reading and not with s, because replaced bytes differ from the
    // original.
    ASSERT_EQ(back, nlohmann::json::parse(theirs).get<std::string>());

    // Read raw: each malformed byte becomes U+FFFD, as utf8proc delimits them.
    std::string raw;
    // Quotes, backslashes and control bytes would end the string or make it invalid, so they are
    // taken out before the rest is put between quotes unescaped.
    for (char c : s)
      if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) raw += c;
    std::string want;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(raw.data());
    for (utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(raw.size()); left > 0;) {
      utf8proc_int32_t cp;
      utf8proc_ssize_t len = utf8proc_iterate(p, left, &cp);
      // A negative length means malformed. Moving on by a single byte gives one mark per byte, so
      // a cut \xE2\x82 yields two.
      if (len < 0) {
        want += "\xEF\xBF\xBD";
        len = 1;
      } else {
        want.append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
      }
      p += len;
      left -= len;
    }
    ASSERT_TRUE(decodeJson("\"" + raw + "\"", back));
    ASSERT_EQ(back, want) << testing::PrintToString(raw);
  }
}

TEST(JsonCodec, WritesNumbersThatReadBackUnchanged) {
  // Whole numbers lose their fraction, but -0.0 keeps it because an integer zero has no sign. From
  // 2^53, which is 9007199254740992, the exponent form is used.
  EXPECT_EQ(encodeJson(1.0).value(), "1");
  EXPECT_EQ(encodeJson(-3.0).value(), "-3");
  EXPECT_EQ(encodeJson(0.5).value(), "0.5");
  EXPECT_EQ(encodeJson(-0.0).value(), "-0.0");
  EXPECT_EQ(encodeJson(9007199254740992.0).value(), "9.007199254740992e+15");
  EXPECT_EQ(encodeJson(int64_t{-9223372036854775807 - 1}).value(), "-9223372036854775808");
  // JSON has no form for NaN or infinity, so encoding must fail, also when the number sits inside
  // a list.
  EXPECT_FALSE(encodeJson(std::nan("")));
  EXPECT_FALSE(encodeJson(std::vector<double>{1, INFINITY}));

  std::mt19937_64 rng(42);
  // Includes the smallest and the largest positive double, where printing and parsing are the most
  // delicate.
  std::vector<double> values = {0.1, 1e21, 1e-7, 5e-324, 1.7976931348623157e308, -0.0, 123.456, 604800.5};
  for (int n = 0; n < 20000; ++n) {
    // Random bits reach tiny and huge exponents alike; the patterns for NaN and infinity are
    // dropped because they cannot be encoded.
    double v = std::bit_cast<double>(rng());
    if (std::isfinite(v)) values.push_back(v);
    // The shift leaves 53 bits, which a double holds exactly; the division then gives values with
    // up to three decimals.
    values.push_back(static_cast<double>(static_cast<int64_t>(rng() >> 11)) / 1000.0);
  }
  for (double v : values) {
    // Starts at a value of its own, so a decode that reports success but stores nothing is
    // noticed.
    double back = 12345;
    ASSERT_TRUE(decodeJson(encodeJson(v).value(), back));
    // Bits are compared because == takes 0.0 and -0.0 as equal.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << encodeJson(v).value();
  }
}

TEST(JsonCodec, OmitsEmptyMembersAndWritesAbsentOptionalsAsNull) {
  Probe p;
  p.list.clear();
  p.map.clear();
  p.opt.reset();
  // Members without omitEmpty are still written when empty: [] for the list, {} for the map and
  // null for the optional.
  EXPECT_EQ(compact(p),
            R"({"s":"keep","b":true,"i":7,"d":2.5,"list":[],"map":{},"opt":null,)"
            R"("rec":{"title":"T","feed":"https://f.example/","artwork":"","author":""}})");
  p.quiet = "q";
  // An empty array is not null, so omitEmpty still writes it.
  p.any = nlohmann::json::array();
  EXPECT_TRUE(compact(p).ends_with(R"("any":[],"quiet":"q"})"));
}

// The reference: the same document built as a nlohmann value by hand.
nlohmann::ordered_json number(double v) {
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0 && !(v == 0 && std::signbit(v)))
    return static_cast<int64_t>(v);
  return v;
}

// ordered_json keeps members as inserted, so the order written here is part of what is checked.
nlohmann::ordered_json reference(const Podcast& p) {
  return {{"title", p.title}, {"feed", p.feed}, {"artwork", p.artwork}, {"author", p.author}};
}

nlohmann::ordered_json reference(const Episode& e) {
  nlohmann::ordered_json j = {{"id", e.id},     {"title", e.title},       {"url", e.url},
                              {"date", e.date}, {"link", e.link}, {"duration", e.duration}};
  // Description, chapters and chaptersUrl leave no trace when empty, unlike link, which is written
  // as "".
  if (!e.description.empty()) j["description"] = e.description;
  if (!e.chapters.empty()) {
    j["chapters"] = nlohmann::ordered_json::array();
    for (const auto& c : e.chapters) j["chapters"].push_back({{"start", number(c.start)}, {"title", c.title}});
  }
  if (!e.chaptersUrl.empty()) j["chaptersUrl"] = e.chaptersUrl;
  return j;
}

// An absent map gives null and a present but empty one {}, so the two states stay distinct in the
// text.
template <class T>
nlohmann::ordered_json optionalMap(const std::optional<std::map<std::string, T>>& m) {
  if (!m) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : *m) j[k] = v;
  return j;
}

nlohmann::ordered_json reference(const State& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.localExtras.empty()) {
    j["localExtras"] = nlohmann::ordered_json::object();
    // The extras are stored as JSON text. Parsing them puts them in as values, not as quoted
    // strings, and keeps their members in the order of the text.
    for (const auto& [k, v] : s.localExtras) j["localExtras"][k] = nlohmann::ordered_json::parse(v);
  }
  if (!s.excludedPodcasts.empty())
    for (const auto& [k, v] : s.excludedPodcasts) j["excludedPodcasts"][k] = reference(v);
  if (!s.excludedEpisodes.empty())
    for (const auto& [k, v] : s.excludedEpisodes) {
      nlohmann::ordered_json c = {{"kind", v.kind}, {"id", v.id}, {"value", v.value}, {"podcast", reference(v.podcast)}};
      // The member is missing when there is no episode, where the optional maps would write null.
      if (v.episode) c["episode"] = reference(*v.episode);
      j["excludedEpisodes"][k] = c;
    }
  j["schema"] = s.schema;
  if (s.downloadIdentity != 0) j["downloadIdentity"] = s.downloadIdentity;
  j["preferenceSync"] = {{"identity", s.preferenceSync.identity},
                         {"sequence", s.preferenceSync.sequence},
                         {"seen", optionalMap(s.preferenceSync.seen)},
                         {"pending", optionalMap(s.preferenceSync.pending)}};
  // Set explicitly so that an empty map still gives {}. The excluded maps above have no such line
  // because they are left out when empty.
  j["subscriptions"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.subscriptions) j["subscriptions"][k] = reference(v);
  j["entries"] = nlohmann::ordered_json::object();
  for (const auto& [k, e] : s.entries) {
    nlohmann::ordered_json x = {{"podcast", reference(e.podcast)}, {"episode", reference(e.episode)},
                                {"position", number(e.position)},  {"duration", number(e.duration)},
                                {"favorite", e.favorite},          {"completed", e.completed},
                                {"downloaded", e.downloaded}};
    // These three flags are written only when true, whereas favorite, completed and downloaded
    // also appear as false.
    if (e.sharedDownload) x["sharedDownload"] = true;
    if (e.downloadDismissed) x["downloadDismissed"] = true;
    if (e.dismissed) x["dismissed"] = true;
    x["updated"] = e.updated;
    j["entries"][k] = x;
  }
  j["last"] = s.last;
  const auto& p = s.settings;
  j["settings"] = {{"language", p.language}, {"theme", p.theme}, {"order", p.order},
                   {"downloadOrder", p.downloadOrder}, {"country", p.country}, {"interests", p.interests},
                   {"speed", number(p.speed)}, {"autoDownload", p.autoDownload}, {"onboarded", p.onboarded},
                   {"localScope", p.localScope},
                   {"localOverrides", p.localOverrides ? nlohmann::ordered_json(*p.localOverrides) : nullptr}};
  j["orders"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.orders) j["orders"][k] = v;
  j["seen"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.seen) j["seen"][k] = v;
  return j;
}

// Fills the State so that the optional members occur both present and absent, with text that needs
// escaping or replacing.
State richState() {
  State s;
  // The members are deliberately not in alphabetical order, so a decoder or encoder that sorts
  // them is caught.
  s.localExtras["player"] = R"({"z":{"deep":[1,[],{}]},"a":[true,null,"t\"x"],"n":-1.5})";
  s.localExtras["empty"] = "{}";
  s.excludedPodcasts["https://x.example/feed"] = {"X", "https://x.example/feed", "", "Autor"};
  Episode ex{"id", "Ex", "https://x.example/a.mp3", 5, "", 0};
  s.excludedEpisodes["https://x.example/a.mp3"] = {"excludeEpisode", "https://x.example/a.mp3", "1",
                                                    s.excludedPodcasts.begin()->second, ex};
  // Has no episode, so the member must be missing here and present in the entry above.
  s.excludedEpisodes["https://x.example/b.mp3"] = {"excludeEpisode", "https://x.example/b.mp3", "0", {}, {}};
  s.downloadIdentity = 77;
  // seen holds an item and pending is set but empty, which must give {} and not null.
  s.preferenceSync = {3, 9, std::map<std::string, int64_t>{{"speed", 4}}, std::map<std::string, int64_t>{}};
  s.subscriptions["https://f.example/rss"] = {"Título \"com\" aspas\n", "https://f.example/rss", "https://f.example/a.png",
                                              "Autora\x01"};
  // The number of the entry picks what it carries: odd ones have a link and a description, 3 has
  // chapters, 4 a chapter address, and each flag is set on just one of them.
  for (int n = 0; n < 5; ++n) {
    Entry e;
    e.podcast = s.subscriptions.begin()->second;
    e.episode = {"guid-" + std::to_string(n), "Episódio " + std::to_string(n), "https://f.example/" + std::to_string(n),
                 1700000000000 + n, n % 2 ? "https://f.example/page" : "", 3600};
    if (n % 2) e.episode.description = "Descrição com acentos, \t tabulação e \xFF byte inválido";
    if (n == 3) e.episode.chapters = {{0, "Início"}, {61.25, "Meio"}, {1e-7, ""}};
    if (n == 4) e.episode.chaptersUrl = "https://f.example/ch.json";
    // Gives 0, 10.125, 20.25, 30.375 and 40.5, so whole and broken numbers both appear. The
    // durations add thirds, which need many digits, except for entry 3, where 3601 is whole again.
    e.position = n * 10.125;
    e.duration = n == 0 ? 0 : 3600.0 + n / 3.0;
    e.favorite = n == 1;
    e.completed = n == 2;
    e.downloaded = n == 3;
    e.sharedDownload = n == 4;
    e.downloadDismissed = n == 0;
    e.dismissed = n == 2;
    e.updated = 1700000000123 + n;
    s.entries[key(e.episode.url)] = e;
  }
  s.last = s.entries.begin()->first;
  s.settings.speed = 1.25;
  s.settings.localOverrides = std::vector<std::string>{"theme", "speed"};
  s.orders["https://f.example/rss"] = "newest";
  s.seen["https://f.example/rss"] = 1700000000004;
  return s;
}

TEST(JsonCodec, LibraryBytesEqualNlohmannDumpOfTheSameDocument) {
  State full = richState();
  State plain;
  State nulls = richState();
  // With richState this covers both states of seen, null and a map. The empty overrides must
  // likewise give [], where plain may give null.
  nulls.preferenceSync.seen.reset();
  nulls.settings.localOverrides = std::vector<std::string>{};
  nulls.settings.speed = -0.0;
  State large = richState();  // enough entries to be written in parallel stretches
  for (int n = 0; n < 5000; ++n) {
    Entry e = large.entries.begin()->second;
    // A new address gives each copy its own key, so the map grows instead of overwriting one
    // entry.
    e.episode.url = "https://f.example/many/" + std::to_string(n);
    e.position = n / 7.0;
    large.entries[key(e.episode.url)] = e;
  }
  for (const State* s : {&full, &plain, &nulls, &large}) {
    std::string ours = encodeLibrary(*s).value();
    // Indented by two spaces, as the library text is, with malformed bytes replaced as in the
    // encoder.
    EXPECT_EQ(ours, reference(*s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    EXPECT_FALSE(ours.ends_with('\n'));
  }
}

TEST(JsonCodec, AnUnrepresentableNumberAnywhereFailsTheDocument) {
  State s = richState();
  // Indexing creates the missing entries, so the document becomes long and the bad number can sit
  // far from its start.
  for (int n = 0; n < 4000; ++n) s.entries[key(std::to_string(n))].position = n;
  for (const std::string& where : {key("0"), key("3999"), key("2000")}) {
    // A fresh copy per round leaves exactly one infinite duration, so the failure must come from
    // that entry alone.
    State bad = s;
    bad.entries[where].duration = INFINITY;
    auto r = encodeLibrary(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "número não representável em JSON");
  }
}

TEST(JsonCodec, LibraryRoundTripsThroughText) {
  State s = richState();
  std::string once = encodeLibrary(s).value();
  State back;
  back.settings = Preferences{};
  back.settings.interests.clear();
  ASSERT_TRUE(decodeLibrary(once, back));
  // Texts are compared, not States: the \xFF bytes became U+FFFD in the first encoding, so back
  // cannot equal s, but encoding it again must give the same bytes.
  EXPECT_EQ(encodeLibrary(back).value(), once);
  // The library text is indented, yet the extra comes back compact with z still before a.
  EXPECT_EQ(back.localExtras["player"], R"({"z":{"deep":[1,[],{}]},"a":[true,null,"t\"x"],"n":-1.5})");
  EXPECT_EQ(back.entries.at(key("https://f.example/3")).episode.chapters.at(1).start, 61.25);

  // The same record must also pass through a nlohmann value in between, without going through
  // text.
  auto dom = toJson(s.subscriptions.begin()->second);
  ASSERT_TRUE(dom);
  Podcast p;
  ASSERT_TRUE(fromJson(*dom, p));
  EXPECT_EQ(p.title, s.subscriptions.begin()->second.title);
}

}  // namespace
