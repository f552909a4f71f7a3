// What the benchmarks share: the median of repeated timings, and filler text.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The timings are sorted and the one at index size / 2 is returned, so an even count gives the
// upper of the two middle values: 40 runs return the 21st smallest. runs must be at least 1, since
// the last line indexes into t.
inline double medianMs(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Portuguese words to about `bytes`.
inline std::string words(std::mt19937& rng, size_t bytes) {
  // The accented letters take two bytes each in UTF-8, and sizes here count bytes, not letters.
  static const char* pool[] = {"episódio", "conversa", "história", "ciência", "tecnologia", "sobre", "como", "que",
                               "uma",      "entrevista", "música", "ação",    "política",   "de",    "a",    "o",
                               "semana",   "notícias", "país",    "análise", "convidado", "início", "fim", "porquê"};
  std::uniform_int_distribution<size_t> pick(0, std::size(pool) - 1);
  std::string out;
  // The length is tested before a word is added, so the result runs past bytes by less than one
  // word and its space; 0 gives an empty string.
  while (out.size() < bytes) {
    if (!out.empty()) out += ' ';
    out += pool[pick(rng)];
  }
  return out;
}
