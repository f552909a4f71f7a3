// The settings that follow the account, and the rules every settings write obeys.
// Seven settings are synced; a preference row carries one of them under its plain
// name. The journal of pending and received changes lives in State::preferenceSync
// and changes only together with the settings, inside one library change.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/error.h"
#include "library/store.h"

// The synced settings, in the order in which outgoing changes are built.
inline constexpr std::array<std::string_view, 7> syncedPreferences = {
    "theme", "order", "downloadOrder", "autoDownload", "interests", "speed", "language"};
bool isSyncedPreference(std::string_view name);

// The associated data of a preference row: the account and the setting's plain name.
inline std::string preferenceLabel(int64_t identity, std::string_view name) {
  std::string label = "brivane-preferences-v1:" + std::to_string(identity) + ":";
  label.append(name);
  return label;
}

inline constexpr std::string_view kPreferencesInvalid = "definições remotas inválidas";

// The 31 accepted values of settings.language.
bool validLanguage(std::string_view code);

struct InterestCategory {
  std::string_view id;     // exchanged between devices
  std::string_view label;  // held in settings.interests and shown
};
// The 18 categories, in their fixed order.
extern const std::array<InterestCategory, 18> interestCategories;

// Identifiers to labels in ascending byte order; "interesses inválidos" for more
// than 18 members, an unknown identifier or a repeat.
Result<std::vector<std::string>> idsToNames(const std::vector<std::string>& ids);
// Labels (current or older ones) or identifiers to sorted, distinct identifiers;
// members that name no category are dropped.
std::vector<std::string> namesToIDs(const std::vector<std::string>& names);

// Writes one setting from a raw JSON value. Local interests may be labels or
// identifiers; remote ones must be identifiers. On failure ("definição inválida:
// <name>", or "interesses inválidos") the settings are unchanged.
Result<> putValue(Preferences& settings, std::string_view name, const nlohmann::json& value, bool remote);

// The value a preference row carries for a synced setting; nothing for any other name.
std::optional<nlohmann::json> accountValue(std::string_view name, const Preferences& settings);

// Points the journal at the paired account (identity 0: not paired, nothing to
// switch). A different account drops pending changes and received revisions;
// changes made before the first pairing stay pending. seen and pending exist after.
void switchPreferenceJournal(PrefJournal& journal, int64_t identity);

// A settings patch from this computer: member names to raw JSON values, plus the
// actions localScope (applied first, governing the rest) and resetOverrides (must
// be true). Synced settings become pending, or local overrides while localScope
// is on. All or nothing: on an error ("definição inválida: <name>", "interesses
// inválidos", "ação inválida") settings and journal are as before the call.
// Runs inside the library change of the settings route.
Result<> updatePreferencePatch(State& state, const std::map<std::string, nlohmann::json>& patch,
                               int64_t identity);
