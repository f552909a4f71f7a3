/*
 * Implements the JSON reader and writer and the conversions for texts, booleans, integers and
 * doubles. JsonReader moves one position through the text: peek picks the kind from the next byte,
 * a read call consumes the value, and the first failure is kept and stops later reads. JsonWriter
 * appends to a string and tracks, for each open container, whether it is still empty, which
 * decides commas and line breaks. plainRun serves both sides by finding stretches that need no
 * escaping or decoding. Raw JSON passes through walk, which checks and compacts it before it is
 * stored or written.
 */
#include "library/json_codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "library/text.h"

namespace {

inline bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

// Length of the well-formed UTF-8 sequence at p (of at most n bytes), or 0.
inline size_t utf8Length(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  // The bounds test comes first, so a sequence cut off by the end of the input counts as malformed
  // and nothing past n is read.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms of
  // ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 2) return 0;
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (n < 2) return 0;
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The end of the run from i on that a JSON string can carry as it stands: the
// first quote, backslash, control byte or malformed UTF-8 sequence, or n.
// Both directions of every document pass through here, so it reads 16 bytes
// at a time and looks closer only at the bytes that need it.
template <bool Markup>
size_t plainRun(const unsigned char* p, size_t i, size_t n) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // One bit per byte of the block, bit 0 for the first; a set bit marks a byte of 0x80 or more.
    unsigned high = static_cast<unsigned>(_mm_movemask_epi8(b));
    unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)), _mm_cmplt_epi8(b, space))));
    stop &= ~high;  // the signed comparison also caught the high bytes
    if constexpr (Markup) {
      // Markup characters, and the lead byte shared by U+2028 and U+2029.
      stop |= static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('<')), _mm_cmpeq_epi8(b, _mm_set1_epi8('>'))),
          _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('&')), _mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(0xE2)))))));
    }
    if (high == 0 && stop == 0) {
      i += 16;
      continue;
    }
    if (stop == 0) {
      // Latin text: every high byte belongs to a two-byte sequence inside the block
      // (b ^ 0x80 turns the unsigned ranges into signed ones).
      __m128i flipped = _mm_xor_si128(b, _mm_set1_epi8(static_cast<char>(0x80)));
      unsigned lead = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
          _mm_cmpgt_epi8(flipped, _mm_set1_epi8(0xC1 - 0x80)), _mm_cmplt_epi8(flipped, _mm_set1_epi8(0xE0 - 0x80)))));
      unsigned cont = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_cmpeq_epi8(_mm_and_si128(b, _mm_set1_epi8(static_cast<char>(0xC0))), _mm_set1_epi8(static_cast<char>(0x80)))));
      // Shifting lead by one gives the places where continuations must stand. For "a" followed by
      // C3 A9, lead has bit 1 and cont bit 2, so they match. A lead in the last byte has its
      // partner in the next block and takes the slower path.
      if ((lead & 0x8000) == 0 && cont == (lead << 1) && high == (lead | cont)) {
        i += 16;
        continue;
      }
    }
    // __builtin_ctz is undefined for zero, hence the separate case for a block without a stop
    // byte.
    unsigned limit = stop ? static_cast<unsigned>(__builtin_ctz(stop)) : 16;
    size_t next = i + limit;
    while (high) {
      unsigned j = static_cast<unsigned>(__builtin_ctz(high));
      if (j >= limit) break;
      size_t len = utf8Length(p + i + j, n - i - j);
      // A malformed sequence before the stop byte ends the run earlier than the stop byte would.
      if (len == 0) return i + j;
      // The sequence runs into the next block, which must then start after it: three bytes at
      // offset 14 make next i + 17. Its bytes are all high, so no stop byte can follow it in this
      // block.
      if (j + len > 16) {
        next = std::max(next, i + j + len);
        break;
      }
      // Clears the bits of the whole sequence, so that its continuation bytes are not tested as
      // leads; two bytes at offset 3 clear bits 3 and 4.
      high &= ~(((1u << len) - 1) << j);
    }
    if (stop) return i + limit;
    i = next;
  }
#endif
  // Handles the last bytes, fewer than 16, or the whole input where SSE2 is not available.
  while (i < n) {
    unsigned char c = p[i];
    if (Markup && (c == '<' || c == '>' || c == '&' || c == 0xE2)) return i;
    if (plain(c)) {
      ++i;
    } else if (c >= 0x80) {
      size_t len = utf8Length(p + i, n - i);
      if (len == 0) return i;
      i += len;
    } else {
      return i;
    }
  }
  return n;
}

// Does not check cp: the caller must have replaced surrogates and kept it at or below U+10FFFF.
// U+00E9 takes the two-byte form, 0xC0 | 3 and 0x80 | 0x29, giving C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Quotes s the way nlohmann's serializer does; false (out partly written) when
// s is not well-formed UTF-8. With Markup, "<", ">", "&", U+2028 and U+2029
// are written as \u escapes too, so that the text is safe inside a page.
template <bool Markup>
bool appendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  out += '"';
  for (;;) {
    size_t end = plainRun<Markup>(p, i, n);
    out.append(s.data() + i, end - i);
    if (end == n) break;
    unsigned char c = p[end];
    if constexpr (Markup) {
      if (c == '<' || c == '>' || c == '&') {
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        i = end + 1;
        continue;
      }
      if (c == 0xE2) {
        // With Markup the run stops at every 0xE2, though most such sequences are harmless and are
        // copied whole. A valid one is three bytes long, so the two reads after the length check
        // stay inside s.
        size_t len = utf8Length(p + end, n - end);
        if (len == 0) return false;
        if (p[end + 1] == 0x80 && (p[end + 2] == 0xA8 || p[end + 2] == 0xA9))
          out += p[end + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        else
          out.append(s.data() + end, len);
        i = end + len;
        continue;
      }
    }
    // Here a high byte can only be a malformed one, since plainRun passes over valid sequences and
    // the Markup branch has dealt with 0xE2.
    if (c >= 0x80) return false;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
    i = end + 1;
  }
  out += '"';
  return true;
}

// Compact JSON text with the markup characters escaped (outside strings such
// text holds none of them).
void appendMarkupSafe(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

}  // namespace

// ---- JsonReader

void JsonReader::skipSpace() {
  while (pos < text.size()) {
    char c = text[pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos;
  }
}

// Skips white space but consumes nothing else, and judges by one byte: "tx" counts as boolean
// until readBool compares the whole word. After a failure it returns invalid, so callers that
// switch on it stop too.
JsonReader::Kind JsonReader::peek() {
  skipSpace();
  if (failed || pos >= text.size()) return Kind::invalid;
  char c = text[pos];
  switch (c) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default: return c == '-' || (c >= '0' && c <= '9') ? Kind::number : Kind::invalid;
  }
}

// Only the first failure is recorded, so an error raised while callers unwind cannot hide the
// original place.
bool JsonReader::syntaxError() {
  if (!failed) {
    failed = true;
    syntax = true;
    failPos = pos;
  }
  return false;
}

bool JsonReader::depthError() {
  if (!failed) {
    failed = true;
    syntax = true;
    tooDeep = true;
    failPos = pos;
  }
  return false;
}

bool JsonReader::typeError(std::string_view what) {
  if (failed) return false;
  // Text that cannot begin a value is reported as malformed JSON, not as a value of the wrong
  // type.
  if (peek() == Kind::invalid) return syntaxError();
  return valueError(what);
}

// Leaves syntax unset, which lets the prepend calls build a path and makes error() name it instead
// of a position.
bool JsonReader::valueError(std::string_view what) {
  if (failed) return false;
  failed = true;
  failPos = pos;
  expected = what;
  return false;
}

// The path grows from the inside out: index 3 and then member "tags" give ".tags[3]", and error()
// drops the leading dot. Syntax errors are reported by position and need no path.
void JsonReader::prependMember(std::string_view name) {
  if (syntax) return;
  path.insert(path.begin(), name.begin(), name.end());
  path.insert(path.begin(), '.');
}

void JsonReader::prependIndex(size_t index) {
  if (!syntax) path.insert(0, '[' + std::to_string(index) + ']');
}

Error JsonReader::error() const {
  if (tooDeep)
    return Error{"JSON com mais de " + std::to_string(kMaxJsonDepth) + " níveis na posição " + std::to_string(failPos)};
  if (syntax) {
    if (failPos >= text.size()) return Error{"JSON incompleto"};
    return Error{"JSON malformado na posição " + std::to_string(failPos)};
  }
  std::string where = path.starts_with('.') ? path.substr(1) : path;
  if (where.empty()) return Error{"valor inválido: esperado " + expected};
  return Error{"valor inválido em " + where + ": esperado " + expected};
}

// Appends to out without clearing it, so a caller that reuses a string must clear it first. On
// failure out keeps what was decoded so far.
bool JsonReader::readString(std::string& out) {
  if (peek() != Kind::string) return syntaxError();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  ++pos;
  for (;;) {
    size_t start = pos;
    pos = plainRun<false>(p, pos, n);
    out.append(text.data() + start, pos - start);
    if (pos >= n) return syntaxError();
    unsigned char c = p[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c < 0x20) return syntaxError();
    if (c >= 0x80) {  // only a malformed byte stops the run
      out += kReplacement;
      // Advances by one byte, so each malformed byte gets its own replacement: E2 82 before the
      // closing quote yields two.
      ++pos;
      continue;
    }
    // a backslash
    if (++pos >= n) return syntaxError();
    char e = text[pos++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](size_t at) -> int {
          if (at + 4 > n) return -1;
          int v = 0;
          for (size_t k = 0; k < 4; ++k) {
            int h = hexDigitValue(text[at + k]);
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          return v;
        };
        int cp = hex4(pos);
        if (cp < 0) return syntaxError();
        pos += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // The second escape is consumed only if it is a low surrogate; otherwise the first
          // becomes U+FFFD and the next round reads the second by itself.
          int lo = pos + 1 < n && text[pos] == '\\' && text[pos + 1] == 'u' ? hex4(pos + 2) : -1;
          if (lo >= 0xDC00 && lo < 0xE000) {
            pos += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        appendUtf8(out, static_cast<uint32_t>(cp));
        break;
      }
      default:
        // Steps back so that the reported position is that of the unknown escape letter.
        --pos;
        return syntaxError();
    }
  }
}

// Checks the JSON number grammar and returns a view into text, without converting, so the token
// lives only as long as the text.
bool JsonReader::readNumber(std::string_view& token) {
  if (peek() != Kind::number) return syntaxError();
  size_t start = pos, n = text.size();
  auto digit = [&] { return pos < n && text[pos] >= '0' && text[pos] <= '9'; };
  if (text[pos] == '-') ++pos;
  if (!digit()) return syntaxError();
  // A leading zero stands alone: "01" yields the token "0", and the 1 left over fails at the
  // caller's next step.
  if (text[pos] == '0') {
    ++pos;
  } else {
    while (digit()) ++pos;
  }
  if (pos < n && text[pos] == '.') {
    ++pos;
    if (!digit()) return syntaxError();
    while (digit()) ++pos;
  }
  if (pos < n && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < n && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (!digit()) return syntaxError();
    while (digit()) ++pos;
  }
  token = text.substr(start, pos - start);
  return true;
}

bool JsonReader::readBool(bool& out) {
  if (peek() != Kind::boolean) return syntaxError();
  if (text.substr(pos, 4) == "true") {
    pos += 4;
    out = true;
    return true;
  }
  if (text.substr(pos, 5) == "false") {
    pos += 5;
    out = false;
    return true;
  }
  return syntaxError();
}

bool JsonReader::readNull() {
  if (peek() != Kind::null || text.substr(pos, 4) != "null") return syntaxError();
  pos += 4;
  return true;
}

bool JsonReader::beginObject() {
  if (peek() != Kind::object) return syntaxError();
  ++pos;
  return true;
}

bool JsonReader::beginArray() {
  if (peek() != Kind::array) return syntaxError();
  ++pos;
  return true;
}

// Returns 1 with name filled and the position at the value, 0 after the closing brace, and -1 on
// failure. The caller starts with first true and must consume each value before calling again. In
// {"a":1,} the comma is taken and readString then fails on the brace.
int JsonReader::nextMember(bool& first, std::string& name) {
  if (failed) return -1;
  skipSpace();
  if (pos >= text.size()) return syntaxError(), -1;
  if (text[pos] == '}') {
    ++pos;
    return 0;
  }
  if (!first) {
    if (text[pos] != ',') return syntaxError(), -1;
    ++pos;
  }
  first = false;
  name.clear();
  if (!readString(name)) return -1;
  skipSpace();
  if (pos >= text.size() || text[pos] != ':') return syntaxError(), -1;
  ++pos;
  return 1;
}

// Same protocol as nextMember. In [1,] it returns 1 after the comma, and reading the element then
// fails on the bracket.
int JsonReader::nextElement(bool& first) {
  if (failed) return -1;
  skipSpace();
  if (pos >= text.size()) return syntaxError(), -1;
  if (text[pos] == ']') {
    ++pos;
    return 0;
  }
  if (!first) {
    if (text[pos] != ',') return syntaxError(), -1;
    ++pos;
  }
  first = false;
  return 1;
}

// Walks one value of any depth without recursion, so that deep nesting in
// untrusted input cannot exhaust the stack.
bool JsonReader::walk(std::string* out) {
  // The opening brackets of the containers still unfinished, innermost last; this replaces the
  // call stack.
  std::vector<char> open;
  std::string piece;
  enum { value, member, after } state = value;
  for (;;) {
    if (failed) return false;
    if (state == member) {
      piece.clear();
      if (!readString(piece)) return false;
      // readString replaces malformed bytes and lone surrogates, so piece is valid UTF-8 and the
      // quoting cannot fail here.
      if (out) appendQuoted<false>(*out, piece);
      skipSpace();
      if (pos >= text.size() || text[pos] != ':') return syntaxError();
      ++pos;
      if (out) *out += ':';
      state = value;
      continue;
    }
    if (state == after) {
      if (open.empty()) return true;
      skipSpace();
      if (pos >= text.size()) return syntaxError();
      char c = text[pos];
      if (c == ',') {
        ++pos;
        if (out) *out += ',';
        // After a comma an object needs a name and an array a value, so a trailing comma fails in
        // either.
        state = open.back() == '{' ? member : value;
        continue;
      }
      if (c != (open.back() == '{' ? '}' : ']')) return syntaxError();
      ++pos;
      if (out) *out += c;
      open.pop_back();
      continue;
    }
    switch (peek()) {
      case Kind::object:
      case Kind::array: {
        // Only kept values are bounded: a skipped one is walked here without
        // recursion and gone.
        if (out && open.size() >= kMaxJsonDepth) return depthError();
        char c = text[pos++];
        char close = c == '{' ? '}' : ']';
        if (out) *out += c;
        skipSpace();
        if (pos < text.size() && text[pos] == close) {
          ++pos;
          if (out) *out += close;
          state = after;
        } else {
          open.push_back(c);
          state = c == '{' ? member : value;
        }
        break;
      }
      case Kind::string:
        piece.clear();
        if (!readString(piece)) return false;
        if (out) appendQuoted<false>(*out, piece);
        state = after;
        break;
      case Kind::number: {
        std::string_view token;
        if (!readNumber(token)) return false;
        // The digits are copied as written, so no precision is lost: 1.0 stays 1.0.
        if (out) out->append(token);
        state = after;
        break;
      }
      case Kind::boolean: {
        bool b;
        if (!readBool(b)) return false;
        if (out) *out += b ? "true" : "false";
        state = after;
        break;
      }
      case Kind::null:
        if (!readNull()) return false;
        if (out) *out += "null";
        state = after;
        break;
      case Kind::invalid:
        return syntaxError();
    }
  }
}

bool JsonReader::skipValue() { return walk(nullptr); }

// Counts brackets without parsing: with limit 1, "[[1]]" fails at the second bracket. Bracket
// kinds are not matched and malformed text can return true, so this does not replace a real read.
bool jsonNestingWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"' && depth == 0)
        return true;  // a string first value
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // The first value is complete; what follows it is not read.
        if (depth <= 1) return true;
        --depth;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
      case ':': break;
      default:
        if (depth == 0) return true;  // a scalar first value
    }
  }
  return true;
}

// Appends to out, which holds a partial value if the read fails.
bool JsonReader::captureValue(std::string& out) { return walk(&out); }

bool JsonReader::finish() {
  if (failed) return false;
  skipSpace();
  return pos == text.size() || syntaxError();
}

// ---- JsonWriter

void JsonWriter::newline(int level) {
  // One prepared string serves up to 64 levels: level 64 needs 1 + 128 characters, exactly its
  // length.
  static const std::string spaces = "\n" + std::string(128, ' ');
  size_t n = 1 + static_cast<size_t>(level) * 2;
  if (n <= spaces.size()) {
    out.append(spaces.data(), n);
  } else {
    out += '\n';
    out.append(n - 1, ' ');
  }
}

void JsonWriter::open(char c) {
  out += c;
  empty.push_back(true);
}

void JsonWriter::close(char c) {
  // The entry is popped before the line break, so the closing bracket lines up with the parent
  // level. An empty container closes on the same line.
  bool wasEmpty = empty.back();
  empty.pop_back();
  if (pretty && !wasEmpty) newline(static_cast<int>(empty.size()));
  out += c;
}

// Gives a writer on another string that acts as if inside the same containers. The innermost is
// marked as not empty, so its first element starts with a comma. At least one container must be
// open.
JsonWriter JsonWriter::continuation(std::string& other) const {
  JsonWriter w(other, pretty, markup);
  w.empty = empty;
  w.empty.back() = false;
  return w;
}

void JsonWriter::beginObject() { open('{'); }
void JsonWriter::endObject() { close('}'); }
void JsonWriter::beginArray() { open('['); }
void JsonWriter::endArray() { close(']'); }

// Must come before each array element, and needs an open container because it reads the back of
// empty. key and memberName call it themselves.
void JsonWriter::element() {
  if (!empty.back()) out += ',';
  empty.back() = false;
  if (pretty) newline(static_cast<int>(empty.size()));
}

void JsonWriter::key(std::string_view name) {
  element();
  string(name);
  out.append(pretty ? ": " : ":");
}

// Writes name without escaping, so it suits only names that need none; key handles the others.
void JsonWriter::memberName(std::string_view name) {
  element();
  out += '"';
  out.append(name);
  out.append(pretty ? "\": " : "\":");
}

void JsonWriter::string(std::string_view s) {
  // appendQuoted may fail halfway, so the length is kept to cut off what it wrote.
  size_t before = out.size();
  if (markup ? appendQuoted<true>(out, s) : appendQuoted<false>(out, s)) return;
  // Malformed UTF-8: let nlohmann replace it, so that the bytes stay exactly its own.
  out.resize(before);
  std::string replaced = nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (markup)
    appendMarkupSafe(out, replaced);
  else
    out += replaced;
}

void JsonWriter::integer(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void JsonWriter::number(double v) {
  if (!std::isfinite(v)) {
    // The null keeps the document well-formed, while failure records that the value was lost.
    failure = "número não representável em JSON";
    out += "null";
    return;
  }
  // Whole numbers are written as integers (speed 1 as 1); -0 keeps its sign as a float.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0 && !(v == 0 && std::signbit(v))) {
    // Below 2^53 in magnitude the conversion is exact and fits int64_t.
    integer(static_cast<int64_t>(v));
    return;
  }
  char buf[64];
  // Writes no terminator; the returned pointer marks the end of the digits.
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void JsonWriter::boolean(bool v) { out += v ? "true" : "false"; }

void JsonWriter::null() { out += "null"; }

void JsonWriter::raw(std::string_view text) {
  if (text.empty()) {
    null();
    return;
  }
  // Held text comes from elsewhere in the program; one bad value must not spoil a document.
  std::string canonical;
  // The text is checked into a separate string first, so a bad value leaves only null in the
  // output.
  JsonReader reader(text);
  if (!reader.captureValue(canonical) || !reader.finish()) {
    failure = "valor JSON inválido";
    null();
    return;
  }
  std::string_view c = canonical;
  if (!pretty) {
    if (markup)
      appendMarkupSafe(out, c);
    else
      out.append(c);
    return;
  }
  int level = static_cast<int>(empty.size());
  // The canonical text has no white space outside strings, so each structural character can be
  // given its layout directly.
  for (size_t i = 0; i < c.size(); ++i) {
    char ch = c[i];
    switch (ch) {
      case '"': {
        // Strings are copied whole, so that brackets, commas and colons inside them are not laid
        // out. A backslash skips two characters, which passes over escaped quotes.
        size_t j = i + 1;
        while (j < c.size() && c[j] != '"') j += c[j] == '\\' ? 2 : 1;
        out.append(c.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        out += ch;
        if (i + 1 < c.size() && c[i + 1] == (ch == '{' ? '}' : ']')) {
          // An empty container stays together as {} or [] and leaves the level as it was.
          out += c[++i];
        } else {
          newline(++level);
        }
        break;
      case '}':
      case ']':
        newline(--level);
        out += ch;
        break;
      case ',':
        out += ',';
        newline(level);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += ch;
    }
  }
}

// ---- primitives

namespace json_detail {

bool foldEqual(std::string_view a, std::string_view b) { return equalsIgnoreCaseASCII(a, b); }

bool read(JsonReader& r, std::string& v, unsigned flags) {
  // Taken before the null case, so a raw member receives the text "null", while an ordinary one
  // keeps its earlier value.
  if (flags & rawJson) return readRawJson(r, v);
  switch (r.peek()) {
    case JsonReader::Kind::null:
      return r.readNull();
    case JsonReader::Kind::string:
      v.clear();
      return r.readString(v);
    default:
      return r.typeError("texto");
  }
}

bool read(JsonReader& r, bool& v, unsigned) {
  switch (r.peek()) {
    case JsonReader::Kind::null:
      return r.readNull();
    case JsonReader::Kind::boolean:
      return r.readBool(v);
    default:
      return r.typeError("booleano");
  }
}

bool read(JsonReader& r, int64_t& v, unsigned) {
  switch (r.peek()) {
    case JsonReader::Kind::null:
      return r.readNull();
    case JsonReader::Kind::number:
      break;
    default:
      return r.typeError("inteiro");
  }
  std::string_view t;
  if (!r.readNumber(t)) return false;
  int64_t x;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
  // from_chars stops at a point or an exponent, so 1.0 and 1e3 are refused, as are numbers beyond
  // 64 bits. v changes only on success.
  if (ec != std::errc() || end != t.data() + t.size()) return r.valueError("inteiro");
  v = x;
  return true;
}

bool read(JsonReader& r, double& v, unsigned) {
  switch (r.peek()) {
    case JsonReader::Kind::null:
      return r.readNull();
    case JsonReader::Kind::number:
      break;
    default:
      return r.typeError("número");
  }
  std::string_view t;
  if (!r.readNumber(t)) return false;
  double x;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent is zero; too large is refused.
    auto e = t.find_first_of("eE");
    // 1e-400 becomes 0 and -1e-400 becomes -0, while 1e400 is an error. Reading t[e + 1] is within
    // bounds because readNumber demands a digit after the exponent letter.
    if (e == std::string_view::npos || t[e + 1] != '-') return r.valueError("número");
    x = t.starts_with('-') ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != t.data() + t.size()) {
    return r.valueError("número");
  }
  v = x;
  return true;
}

bool readRawJson(JsonReader& r, std::string& compact) {
  // captureValue appends, so an earlier value must be cleared first.
  compact.clear();
  return r.captureValue(compact);
}

void write(JsonWriter& w, const std::string& v, unsigned flags) {
  if (flags & rawJson) {
    w.raw(v);
  } else {
    w.string(v);
  }
}

void write(JsonWriter& w, bool v, unsigned) { w.boolean(v); }
void write(JsonWriter& w, int64_t v, unsigned) { w.integer(v); }
void write(JsonWriter& w, double v, unsigned) { w.number(v); }

}  // namespace json_detail
