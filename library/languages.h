// The interface languages a library may name in settings.language: "system"
// (follow the computer), "pt-PT", "zh-Hans" and 28 two-letter codes.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

inline constexpr std::array<std::string_view, 31> kLanguages = {
    "system", "pt-PT", "zh-Hans", "ar", "bg", "bn", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "ga",
    "hi",     "hr",    "hu",      "id", "it", "lt", "lv", "mt", "nl", "pl", "ro", "sk", "sl", "sv", "ur"};

inline bool isLanguage(std::string_view code) {
  return std::find(kLanguages.begin(), kLanguages.end(), code) != kLanguages.end();
}
