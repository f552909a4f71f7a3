// The rules on single records: entry keys, the address rule and the limits.
#include <cctype>
#include <chrono>
#include <cmath>

#include "library/crypto.h"
#include "library/store.h"
#include "library/text.h"

namespace {

bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

// Nothing but white space; a malformed byte counts as text.
bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// The parts of the URL grammar that decide whether an address parses at all:
// each '%' starts two hexadecimal digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape cut short by the end fails too: in "%4", i + 2 is 2 and the size is 2. The bound
    // is tested first, so the digit reads stay inside s.
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Takes what follows the host, colon included. Nothing at all and a lone ":" both pass; the
// number's range is not checked here.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// A host as an address parser accepts it: ASCII letters, digits and the few
// marks a host may carry, any non-ASCII byte, and %XX only for %25 or non-ASCII.
bool validHostChars(std::string_view h) {
  static constexpr std::string_view allowed = "!$&'()*+,;=:[]<>\"-_.~";
  for (size_t i = 0; i < h.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(h[i]);
    if (c >= 0x80 || std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (c != '%') return false;
    if (i + 2 >= h.size() || !isHexDigit(h[i + 1]) || !isHexDigit(h[i + 2])) return false;
    // A first digit below 8 means an ASCII byte, so "%41" is refused while "%C3" passes.
    if (h[i + 1] < '8' && h.substr(i, 3) != "%25") return false;
    i += 2;
  }
  return true;
}

}  // namespace

// Hashes the address byte for byte, with no normalising, so two spellings of one address give two
// keys.
std::string key(std::string_view url) { return hexLower(sha256(url)); }

bool validKey(std::string_view k) {
  if (k.size() != 64) return false;
  for (char c : k)
    if (!isHexDigit(c)) return false;
  return true;
}

// Cuts the address down from both ends: fragment, scheme, query, then authority and path. User
// information is refused, and so is a port other than 443.
bool isHTTPS(std::string_view a) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and fail
  // the < 0x20 test.
  for (unsigned char c : a)
    if (c < 0x20 || c == 0x7f) return false;
  // A fragment is refused, but a bare '#' carries none.
  if (auto hash = a.find('#'); hash != std::string_view::npos) {
    if (hash + 1 != a.size()) return false;
    a = a.substr(0, hash);
  }
  size_t colon = a.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!equalsIgnoreCaseASCII(a.substr(0, colon), "https")) return false;
  std::string_view rest = a.substr(colon + 1);
  // The query goes before the authority is split off, so a '/' or '@' inside it cannot be taken
  // for part of the host. Its escapes are not checked.
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return false;
  if (!validEscapes(path)) return false;

  std::string_view host = authority, port;
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return false;
    // For "[::1]:443" close is 4, so the port starts at 6 and the host becomes "::1".
    if (close + 1 < host.size()) port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    if (!validOptionalPort(host.substr(c))) return false;
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  // Checks the whole authority, which is why brackets and the colon are among the allowed marks.
  if (!validHostChars(authority)) return false;
  return !host.empty() && (port.empty() || port == "443");
}

Result<> validatePodcast(const Podcast& p) {
  if (!isHTTPS(p.feed) || isBlank(p.title) || p.feed.size() > 4096 || p.artwork.size() > 4096 ||
      p.title.size() > 500 || p.author.size() > 500)
    return err("podcast inválido");
  return {};
}

Result<> validateEntry(const Podcast& p, const Episode& e) {
  if (auto r = validatePodcast(p); !r) return r;
  if (e.chapters.size() > 300 || e.chaptersUrl.size() > 4096) return err("capítulos inválidos");
  // NaN compares false with every bound, so only the isfinite test stops it.
  for (const auto& c : e.chapters)
    if (!std::isfinite(c.start) || c.start < 0 || c.start > 604800 || c.title.size() > 800)
      return err("capítulo inválido");
  if (!isHTTPS(e.url) || e.url.size() > 4096 || e.title.empty() || e.title.size() > 1000 || e.id.size() > 2048 ||
      e.description.size() > 10000 || e.link.size() > 4096 || e.date < 0 || e.duration < 0 || e.duration > 604800)
    return err("episódio inválido");
  return {};
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Leaves s unchanged and returns the key with the new entry for the caller to store.
std::pair<std::string, Entry> touch(const Podcast& p, const Episode& e, const State& s) {
  std::string k = key(e.url);
  Entry entry;
  // Starting from the stored entry keeps the fields not set below, such as downloaded.
  if (auto it = s.entries.find(k); it != s.entries.end()) entry = it->second;
  entry.podcast = p;
  entry.episode = e;
  entry.updated = nowMillis();
  // A positive duration already stored wins over the episode's; 0 is replaced by it.
  if (entry.duration <= 0) entry.duration = static_cast<double>(e.duration);
  return {std::move(k), std::move(entry)};
}

// The entry must already exist, and a dismissed download stays dismissed; both failures leave s
// untouched.
Result<> setDownloaded(State& s, std::string_view k) {
  auto it = s.entries.find(std::string(k));
  if (it == s.entries.end()) return err("episódio não encontrado");
  if (it->second.downloadDismissed) return err("download removido");
  it->second.downloaded = true;
  return {};
}
