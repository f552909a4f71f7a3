/*
 * Checks and converts preference values and notes which changes must reach the account. A local
 * edit enters through updatePreferencePatch, which passes each value to putValue and then files
 * synced names either as pending changes or, under local scope, as overrides of this device.
 * Settings hold interests as labels while the account uses ids, so accountValue converts on the
 * way out and putValue on the way in. The journal belongs to one identity, and
 * switchPreferenceJournal must run before its maps are used.
 */
#include "sync/preferences_sync.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "library/languages.h"

namespace {

// Labels of earlier versions, still understood when a device sends them.
struct OlderLabel {
  std::string_view label;
  std::string_view id;
};
// Searched before the current categories. Several labels may lead to one id: "Cultura", "Arte" and
// "Cinema" all become "culture".
constexpr std::array<OlderLabel, 9> olderLabels = {{
    {"Notícias", "news"},
    {"Negócios", "economics"},
    {"Comédia", "comedy"},
    {"Cultura", "culture"},
    {"Arte", "culture"},
    {"Cinema", "culture"},
    {"Crimes reais", "crime"},
    {"Saúde", "health"},
    {"Sociedade", "interviews"},
}};

// Equals the number of entries in interestCategories, so every category can be chosen once. A new
// category needs both numbers raised.
constexpr size_t kMaxInterests = 18;

bool oneOf(const nlohmann::json& value, std::initializer_list<std::string_view> allowed) {
  // The type is checked first because get_ref throws on a value that is not a string.
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

// The raw value as a list of strings; null members read as "", as for any string.
std::optional<std::vector<std::string>> stringList(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      // One item of another type refuses the whole list.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// Settings store the labels and the account the ids. When a label is reworded, its old text
// belongs in olderLabels, because namesToIDs silently drops a name it cannot match.
const std::array<InterestCategory, 18> interestCategories = {{
    {"history", "História"},
    {"science", "Ciência"},
    {"tech", "Tecnologia"},
    {"news", "Notícias e atualidade"},
    {"politics", "Política"},
    {"economics", "Economia e negócios"},
    {"sports", "Desporto"},
    {"comedy", "Humor"},
    {"culture", "Cultura e artes"},
    {"interviews", "Entrevistas"},
    {"cars", "Automóveis"},
    {"crime", "Crime e mistério"},
    {"health", "Saúde e bem-estar"},
    {"travel", "Viagens"},
    {"geopolitics", "Geopolítica"},
    {"education", "Educação"},
    {"music", "Música"},
    {"energy", "Energia e eletricidade"},
}};

bool isSyncedPreference(std::string_view name) {
  return std::find(syncedPreferences.begin(), syncedPreferences.end(), name) != syncedPreferences.end();
}

bool validLanguage(std::string_view code) { return isLanguage(code); }

// Strict: too many ids, an unknown id or a repeated one refuses the whole list. The labels come
// back sorted, not in category order, so "tech" and "history" give "História", "Tecnologia".
Result<std::vector<std::string>> idsToNames(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxInterests) return err("interesses inválidos");
  std::set<std::string_view> taken;
  std::vector<std::string> names;
  for (const auto& id : ids) {
    auto c = std::find_if(interestCategories.begin(), interestCategories.end(),
                          [&](const InterestCategory& c) { return c.id == id; });
    if (c == interestCategories.end() || !taken.insert(c->id).second) return err("interesses inválidos");
    names.emplace_back(c->label);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Lenient: accepts labels, older labels and ids, and drops the rest. The set removes duplicates
// and sorts, so "Cinema", "Arte" and "tech" give "culture", "tech".
std::vector<std::string> namesToIDs(const std::vector<std::string>& names) {
  std::set<std::string> ids;
  for (const auto& name : names) {
    auto older = std::find_if(olderLabels.begin(), olderLabels.end(),
                              [&](const OlderLabel& o) { return o.label == name; });
    if (older != olderLabels.end()) {
      ids.emplace(older->id);
      continue;
    }
    for (const auto& c : interestCategories) {
      if (c.label == name || c.id == name) ids.emplace(c.id);
    }
  }
  return {ids.begin(), ids.end()};
}

// Each member is assigned only after its value passed the check, so a refused value leaves
// settings as they were. The remote flag matters for interests alone.
Result<> putValue(Preferences& settings, std::string_view name, const nlohmann::json& value, bool remote) {
  auto invalid = [&] { return err("definição inválida: " + std::string(name)); };
  auto text = [&](std::string& member, std::initializer_list<std::string_view> allowed) -> Result<> {
    if (!oneOf(value, allowed)) return invalid();
    member = value.get<std::string>();
    return {};
  };
  auto flag = [&](bool& member) -> Result<> {
    if (!value.is_boolean()) return invalid();
    member = value.get<bool>();
    return {};
  };

  if (name == "order") return text(settings.order, {"oldest", "newest"});
  if (name == "downloadOrder") return text(settings.downloadOrder, {"oldest", "newest"});
  if (name == "theme") return text(settings.theme, {"system", "dark", "light"});
  if (name == "speed") {
    if (!value.is_number()) return invalid();
    double speed = value.get<double>();
    // Written as a negated range so that NaN, which fails every comparison, is refused too. Both
    // 0.5 and 3 are allowed.
    if (!(speed >= 0.5 && speed <= 3)) return invalid();
    settings.speed = speed;
    return {};
  }
  if (name == "country") {
    if (!value.is_string()) return invalid();
    const auto& c = value.get_ref<const std::string&>();
    // Only the form is checked, two capital ASCII letters: "PT" passes and "pt" does not.
    if (c.size() != 2 || c[0] < 'A' || c[0] > 'Z' || c[1] < 'A' || c[1] > 'Z') return invalid();
    settings.country = c;
    return {};
  }
  if (name == "language") {
    if (!value.is_string() || !validLanguage(value.get_ref<const std::string&>())) return invalid();
    settings.language = value.get<std::string>();
    return {};
  }
  if (name == "interests") {
    auto list = stringList(value);
    if (!list || list->size() > kMaxInterests) return invalid();
    // Remote lists must already hold valid ids, so one unknown id refuses them. Local lists go
    // through namesToIDs first, which drops unknown names and duplicates. The size limit above
    // counts the raw list in both cases.
    auto names = idsToNames(remote ? *list : namesToIDs(*list));
    if (!names) return std::unexpected(names.error());
    settings.interests = std::move(*names);
    return {};
  }
  if (name == "onboarded") return flag(settings.onboarded);
  if (name == "localScope") return flag(settings.localScope);
  if (name == "autoDownload") return flag(settings.autoDownload);
  return invalid();
}

// Gives nothing for names without an account form, such as country, onboarded and localScope.
std::optional<nlohmann::json> accountValue(std::string_view name, const Preferences& settings) {
  if (name == "order") return settings.order;
  if (name == "downloadOrder") return settings.downloadOrder;
  if (name == "theme") return settings.theme;
  if (name == "language") return settings.language;
  if (name == "speed") return settings.speed;
  if (name == "autoDownload") return settings.autoDownload;
  if (name == "interests") return nlohmann::json(namesToIDs(settings.interests));
  return std::nullopt;
}

// Changes made before the first pairing are kept: going from identity 0 to 5 leaves pending and
// sequence alone. Going from 5 to 8 drops both, so one account's changes do not reach another.
// Either move clears seen, and an identity of 0 changes nothing.
void switchPreferenceJournal(PrefJournal& journal, int64_t identity) {
  if (identity > 0 && identity != journal.identity) {
    if (journal.identity != 0) {
      journal.pending.reset();
      journal.sequence = 0;
    }
    journal.identity = identity;
    journal.seen.reset();
  }
  // Both maps must exist afterwards, as updatePreferencePatch dereferences pending without a
  // check.
  if (!journal.seen) journal.seen.emplace();
  if (!journal.pending) journal.pending.emplace();
}

Result<> updatePreferencePatch(State& state, const std::map<std::string, nlohmann::json>& patch,
                               int64_t identity) {
  // Worked on copies so that a refused member leaves nothing half-applied,
  // whether or not the caller rolls back.
  Preferences settings = state.settings;
  PrefJournal journal = state.preferenceSync;
  switchPreferenceJournal(journal, identity);

  // Handled before the loop because it decides how every other name in the patch is filed. In map
  // order "autoDownload" would come before it and still see the old scope.
  if (auto it = patch.find("localScope"); it != patch.end()) {
    if (auto r = putValue(settings, "localScope", it->second, false); !r) return r;
  }
  // Runs after localScope, so a patch holding both ends with local scope off. Only true is
  // accepted.
  if (auto it = patch.find("resetOverrides"); it != patch.end()) {
    if (!it->second.is_boolean() || !it->second.get<bool>()) return err("ação inválida");
    settings.localOverrides.reset();
    settings.localScope = false;
  }

  for (const auto& [name, value] : patch) {
    if (name == "localScope" || name == "resetOverrides") continue;
    if (auto r = putValue(settings, name, value, false); !r) return r;
    // Names that are not synced are stored without touching the journal.
    if (!isSyncedPreference(name)) continue;
    // Only a damaged file comes near the end of the counter; no change may wrap it.
    if (journal.sequence >= std::numeric_limits<int64_t>::max()) return err("definições inválidas");
    journal.sequence++;
    auto& overrides = settings.localOverrides;
    if (settings.localScope) {
      if (!overrides) overrides.emplace();
      if (std::find(overrides->begin(), overrides->end(), name) == overrides->end()) overrides->push_back(name);
      // An override stays on this device, so an earlier change still waiting to be sent is
      // withdrawn.
      journal.pending->erase(name);
    } else {
      // Setting a value outside local scope shares it again. With the sequence at 4, changing
      // theme removes its override and files it as pending under 5.
      if (overrides) std::erase(*overrides, name);
      (*journal.pending)[name] = journal.sequence;
    }
  }
  if (settings.localOverrides) std::sort(settings.localOverrides->begin(), settings.localOverrides->end());

  // Nothing can be refused from here on, so settings and journal are replaced together.
  state.settings = std::move(settings);
  state.preferenceSync = std::move(journal);
  return {};
}
