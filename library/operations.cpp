// The entry operations: actions, positions, dismissal and downloaded audio.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <utf8proc.h>

#include "library/store.h"
#include "library/text.h"

namespace {

// Unicode simple lower case; a malformed byte becomes U+FFFD.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = decodeUTF8(s, i);
    // Four bytes is the longest UTF-8 form of a code point. A malformed byte has size 1, so the
    // loop still advances.
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_tolower(d.value < 0 ? 0xFFFD : d.value), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    i += d.size;
  }
  return out;
}

// A favourite keeps its audio once finished, but not once dismissed. loadStore repeats this
// condition at start-up, so change both together.
bool dueForRemoval(const Entry& e) { return e.dismissed || (e.completed && !e.favorite); }

// Accepts 0 to 604800 inclusive, that is 7 × 86400 seconds; negative values, infinities and NaN
// fail.
bool validSeconds(double v) { return std::isfinite(v) && v >= 0 && v <= 604800; }

}  // namespace

// Changes the entry returned by touch and puts it into the state only when the action is known. An
// unknown action fails inside mutate, which restores the state, s.last included.
Result<std::string> Store::upsert(const Podcast& p, const Episode& e, std::string_view action, bool on) {
  if (auto v = validateEntry(p, e); !v) return std::unexpected(v.error());
  std::string k = key(e.url);
  auto r = mutate([&](State& s) -> Result<> {
    auto [_, entry] = touch(p, e, s);
    if (action == "play") {
      s.last = k;
      entry.dismissed = false;
      if (entry.completed) {
        entry.completed = false;
        entry.position = 0;
      }
    } else if (action == "select") {
      s.last = k;
      entry.dismissed = false;
    } else if (action == "prepare") {
      entry.dismissed = false;
    } else if (action == "unheard") {
      entry.dismissed = false;
      entry.completed = false;
      entry.position = 0;
    } else if (action == "favorite") {
      entry.favorite = on;
    } else {
      return err("ação inválida");
    }
    s.entries.insert_or_assign(k, std::move(entry));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  // Without the favourite mark a finished episode may be due for removal. cleanupCompleted locks
  // mu itself, so it must run after mutate has returned.
  if (action == "favorite" && !on) cleanupCompleted(k);
  return k;
}

Result<> Store::progress(std::string_view k, bool done, double position, double duration) {
  if (!validKey(k) || !validSeconds(position) || !validSeconds(duration)) return err("posição inválida");
  auto r = mutate([&](State& s) -> Result<> {
    auto it = s.entries.find(std::string(k));
    if (it == s.entries.end()) return err("episódio não encontrado");
    Entry& e = it->second;
    // A late report must never reopen a finished or removed episode.
    if (e.dismissed || (e.completed && !done)) return {};
    e.position = position;
    // A reported duration of 0 keeps the stored one.
    if (duration > 0) e.duration = duration;
    e.updated = nowMillis();
    // A finished episode goes back to the start: done at position 1790 of 1800 stores duration
    // 1800 and position 0.
    if (done) {
      e.completed = true;
      e.position = 0;
    }
    return {};
  });
  if (r && done) cleanupCompleted(k);
  return r;
}

Result<> Store::dismissEpisode(std::string_view k) {
  auto r = mutate([&](State& s) -> Result<> {
    auto it = s.entries.find(std::string(k));
    if (it == s.entries.end()) return err("episódio não encontrado");
    // These flags are saved before the audio is deleted: if the program stops in between,
    // loadStore finds the dismissed entry and deletes its file.
    it->second.dismissed = true;
    it->second.downloadDismissed = true;
    it->second.position = 0;
    if (s.last == k) s.last.clear();
    return {};
  });
  if (!r) return r;
  (void)removeDownload(k);  // a missing file is the normal case
  return {};
}

Result<> Store::setDownloaded(std::string_view k) {
  return mutate([&](State& s) { return ::setDownloaded(s, k); });
}

// Bypasses mutate because a rollback cannot bring a deleted file back: once the file is gone,
// downloaded stays false in memory even if the save fails.
Result<> Store::removeDownload(std::string_view k) {
  if (!validKey(k)) return err("episódio inválido");
  std::lock_guard lock(mu);
  auto it = state.entries.find(std::string(k));
  if (it == state.entries.end()) return err("episódio não encontrado");
  auto file = audio(k);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return err("não foi possível apagar o áudio: " + systemError(errno));
  it->second.downloaded = false;
  return saveLocked();
}

void Store::cleanupCompleted(std::string_view k) {
  // The entry is judged again under the lock, since it may have changed after the caller's mutate
  // released mu, for example by being played again.
  std::lock_guard lock(mu);
  auto it = state.entries.find(std::string(k));
  if (it == state.entries.end() || !it->second.downloaded || !dueForRemoval(it->second)) return;
  // If the file cannot be deleted, downloaded stays true and loadStore tries again at the next
  // start.
  if (::unlink(audio(k).c_str()) != 0 && errno != ENOENT) return;
  it->second.downloaded = false;
  (void)saveLocked();
}

std::vector<Podcast> Store::sortedSubscriptions() const {
  // Only the subscriptions are copied: the same result as a whole snapshot.
  std::vector<std::pair<std::string, Podcast>> keyed;
  {
    std::lock_guard lock(mu);
    keyed.reserve(state.subscriptions.size());
    // Lower-casing once per title spares the comparisons that work, and the sort runs after mu is
    // released.
    for (const auto& [_, p] : state.subscriptions) keyed.emplace_back(lower(p.title), p);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Podcast> out;
  out.reserve(keyed.size());
  for (auto& [_, p] : keyed) out.push_back(std::move(p));
  return out;
}
