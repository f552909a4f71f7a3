/*
 * Tests how a single setting is validated and stored, how interest labels translate to ids and
 * back, and how a patch of settings updates the journal of changes waiting to be sent to the
 * account. Free tests call putValue, namesToIDs, idsToNames, accountValue and
 * switchPreferenceJournal directly, while the PreferencePatch fixture drives updatePreferencePatch
 * over one State, so steps inside such a test build on each other. Each patch may change the
 * settings, the list of local overrides, the pending map and a sequence counter, and the expected
 * numbers depend on the order of the calls. Refusals are checked by their exact message and, where
 * settings are being written, by comparing the encoded JSON before and after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "library/json_codec.h"
#include "sync/preferences_sync.h"

namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Serialised text of all the settings, so two calls can be compared to show that a refused value
// left every encoded member alone.
std::string encoded(const Preferences& p) { return encodeJson(p).value(); }

// The member as library.json would hold it.
json stored(const Preferences& p, const std::string& member) { return json::parse(encoded(p)).at(member); }

TEST(PutValue, EverySettingAcceptsItsValuesAndRefusesTheRest) {
  struct Case {
    const char* name;
    // JSON text, not a plain value: R"("1.5")" parses to a string and is refused for speed, while
    // "0.5" parses to a number and is accepted.
    const char* raw;
    // Selects the stricter reading of interests: a remote list may hold only known ids, each once,
    // while a local one may also hold labels and has its unknown names dropped.
    bool remote;
    const char* error;   // empty: accepted
    const char* stored;  // the member afterwards, when accepted
  };
  // The interests rows show two different refusals. A local ["nada", "história"] is accepted and
  // stored as [], because unknown names are merely dropped, so the long list of "a" can only fail
  // for its length. Remote lists with a label, a repeat or a null give "interesses inválidos"
  // instead of the message that names the setting.
  const Case cases[] = {
      {"order", R"("newest")", false, "", R"("newest")"},
      {"order", R"("Newest")", false, "definição inválida: order", ""},
      {"order", "null", false, "definição inválida: order", ""},
      {"order", "1", false, "definição inválida: order", ""},
      {"downloadOrder", R"("newest")", true, "", R"("newest")"},
      {"downloadOrder", R"("default")", false, "definição inválida: downloadOrder", ""},
      {"theme", R"("dark")", false, "", R"("dark")"},
      {"theme", R"("light")", true, "", R"("light")"},
      {"theme", R"("auto")", false, "definição inválida: theme", ""},
      {"speed", "0.5", false, "", "0.5"},
      {"speed", "3", true, "", "3"},
      {"speed", "2.25", false, "", "2.25"},
      {"speed", "0.49", false, "definição inválida: speed", ""},
      {"speed", "3.5", true, "definição inválida: speed", ""},
      {"speed", "3.0000001", false, "definição inválida: speed", ""},
      {"speed", R"("1.5")", false, "definição inválida: speed", ""},
      {"speed", "true", false, "definição inválida: speed", ""},
      {"speed", "null", false, "definição inválida: speed", ""},
      {"country", R"("BR")", false, "", R"("BR")"},
      {"country", R"("br")", false, "definição inválida: country", ""},
      {"country", R"("BRA")", false, "definição inválida: country", ""},
      {"country", R"("B")", false, "definição inválida: country", ""},
      {"country", R"("É")", false, "definição inválida: country", ""},  // two bytes, no letters A-Z
      {"country", R"("A1")", false, "definição inválida: country", ""},
      {"language", R"("pt-PT")", false, "", R"("pt-PT")"},
      {"language", R"("zh-Hans")", true, "", R"("zh-Hans")"},
      {"language", R"("system")", false, "", R"("system")"},
      {"language", R"("ur")", false, "", R"("ur")"},
      {"language", R"("pt")", false, "definição inválida: language", ""},
      {"language", R"("PT-pt")", false, "definição inválida: language", ""},
      {"language", R"("")", false, "definição inválida: language", ""},
      {"interests", R"(["Cinema", "Cultura e artes"])", false, "", R"(["Cultura e artes"])"},
      {"interests", R"(["tech", "História", "Sociedade"])", false, "", R"(["Entrevistas", "História", "Tecnologia"])"},
      {"interests", R"(["nada", "história"])", false, "", "[]"},
      {"interests", "[]", false, "", "[]"},
      {"interests", R"(["culture", "music"])", true, "", R"(["Cultura e artes", "Música"])"},
      {"interests", R"(["Cultura"])", true, "interesses inválidos", ""},
      {"interests", R"(["tech", "tech"])", true, "interesses inválidos", ""},
      {"interests", R"(["tech", null])", true, "interesses inválidos", ""},
      {"interests", "null", false, "definição inválida: interests", ""},
      {"interests", R"("História")", false, "definição inválida: interests", ""},
      {"interests", R"(["História", 1])", false, "definição inválida: interests", ""},
      {"interests", R"(["a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a"])", false,
       "definição inválida: interests", ""},
      {"onboarded", "true", false, "", "true"},
      {"onboarded", R"("true")", false, "definição inválida: onboarded", ""},
      {"onboarded", "1", false, "definição inválida: onboarded", ""},
      {"localScope", "true", false, "", "true"},
      {"autoDownload", "false", true, "", "false"},
      {"autoDownload", "null", false, "definição inválida: autoDownload", ""},
      {"localOverrides", R"(["theme"])", false, "definição inválida: localOverrides", ""},
      {"Theme", R"("dark")", false, "definição inválida: Theme", ""},
      {"volume", "1", false, "definição inválida: volume", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.raw + (c.remote ? " (remote)" : ""));
    // A fresh object for each row, so no row depends on what an earlier one stored.
    Preferences p;
    const std::string before = encoded(p);
    auto r = putValue(p, c.name, json::parse(c.raw), c.remote);
    // Looks at the first character: an empty string starts with its terminating zero, which
    // selects the accepted branch.
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(encoded(p), before);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      // Both sides are parsed JSON, so number formatting doesn't matter: a speed written as 3.0
      // still equals the 3 in the table.
      EXPECT_EQ(stored(p, c.name), json::parse(c.stored));
    }
  }
}

// Feeds in the id of every category, in reverse, to show that the full set is within the limit and
// that the stored order comes from sorting, not from the input. The expected order is that of
// std::string, which compares bytes, so a label starting with an accented letter would come after
// the plain ASCII ones.
TEST(PutValue, EighteenInterestsFitAndTheyAreStoredAsSortedLabels) {
  Strings ids, labels;
  for (const auto& c : interestCategories) {
    ids.emplace_back(c.id);
    labels.emplace_back(c.label);
  }
  std::reverse(ids.begin(), ids.end());
  std::sort(labels.begin(), labels.end());
  for (bool remote : {false, true}) {
    Preferences p;
    ASSERT_TRUE(putValue(p, "interests", json(ids), remote));
    EXPECT_EQ(p.interests, labels);
  }
}

// namesToIDs must accept an id as well as a label, which lets a local list mix the two, as in
// ["tech", "História"].
TEST(Interests, EveryCategoryMapsBothWays) {
  for (const auto& c : interestCategories) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(namesToIDs({std::string(c.label)}), Strings{std::string(c.id)});
    EXPECT_EQ(namesToIDs({std::string(c.id)}), Strings{std::string(c.id)});
    EXPECT_EQ(idsToNames({std::string(c.id)}).value(), Strings{std::string(c.label)});
  }
}

TEST(Interests, OlderLabelsAreUnderstood) {
  // Several older labels share one id, so the translation can't be undone: "Cinema" becomes
  // "culture", and "culture" comes back as "Cultura e artes".
  const std::pair<const char*, const char*> older[] = {
      {"Notícias", "news"},    {"Negócios", "economics"}, {"Comédia", "comedy"},
      {"Cultura", "culture"},  {"Arte", "culture"},       {"Cinema", "culture"},
      {"Crimes reais", "crime"}, {"Saúde", "health"},     {"Sociedade", "interviews"},
  };
  for (const auto& [label, id] : older) EXPECT_EQ(namesToIDs({label}), Strings{id}) << label;
}

// Four of the inputs ("Arte", "Cinema", "Cultura e artes", "culture") collapse into one "culture".
// "desconhecido", "HISTÓRIA" and the empty string match nothing and vanish without an error, the
// second because matching respects case. The result is sorted by id, not by label.
TEST(Interests, NamesToIDsSortsDropsAndMerges) {
  EXPECT_EQ(namesToIDs({"Viagens", "Arte", "Cinema", "Cultura e artes", "culture", "Ciência", "desconhecido",
                        "HISTÓRIA", "", "tech"}),
            (Strings{"culture", "science", "tech", "travel"}));
  EXPECT_TRUE(namesToIDs({}).empty());
}

// Unlike namesToIDs, one bad entry refuses the whole list: a label in place of an id, a repeat,
// wrong case or an empty string. Accepted ids come back sorted by label, so "cars" leads as
// "Automóveis".
TEST(Interests, IdsToNamesRefusesUnknownRepeatedOrTooMany) {
  EXPECT_EQ(idsToNames({"tech", "cars", "history"}).value(), (Strings{"Automóveis", "História", "Tecnologia"}));
  for (const Strings& bad : {Strings{"tech", "Tecnologia"}, Strings{"tech", "tech"}, Strings{"TECH"},
                             Strings{""}, Strings(19, "tech")}) {
    auto r = idsToNames(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "interesses inválidos");
  }
}

TEST(AccountValue, GivesTheSyncedValueOfSyncedSettingsOnly) {
  Preferences p;
  p.theme = "dark";
  p.order = "newest";
  p.downloadOrder = "oldest";
  p.autoDownload = false;
  // Assigned directly, bypassing putValue, so the list is unsorted and holds both an older label
  // and its current one. accountValue has to merge and sort them itself.
  p.interests = {"Tecnologia", "Cinema", "História", "Cultura e artes"};
  p.speed = 1.75;
  p.language = "de";
  const std::map<std::string, json> want = {
      {"theme", "dark"},
      {"order", "newest"},
      {"downloadOrder", "oldest"},
      {"autoDownload", false},
      {"interests", Strings{"culture", "history", "tech"}},
      {"speed", 1.75},
      {"language", "de"},
  };
  for (auto name : syncedPreferences) {
    auto v = accountValue(name, p);
    ASSERT_TRUE(v) << name;
    // The at() call throws if a name in syncedPreferences has no entry in the map above, so a
    // newly synced setting needs its expected value added there.
    EXPECT_EQ(*v, want.at(std::string(name))) << name;
    // What is sent must be what a receiving device accepts.
    Preferences other;
    ASSERT_TRUE(putValue(other, name, *v, true)) << name;
    // Compares account values, not stored settings, since those may differ: p still holds
    // "Cinema", while the receiver has only "Cultura e artes", yet both give the same ids.
    EXPECT_EQ(accountValue(name, other), v) << name;
  }
  for (auto name : {"country", "onboarded", "localScope", "localOverrides", "bogus"}) {
    EXPECT_FALSE(accountValue(name, p)) << name;
  }
}

// googletest builds a new fixture for each test, so every test starts with a default State and a
// journal that no patch has touched.
class PreferencePatch : public ::testing::Test {
 protected:
  // The default identity keeps successive patches on the same account; tests about pairing pass
  // their own.
  Result<> patch(std::map<std::string, json> members, int64_t identity = 7) {
    return updatePreferencePatch(state, members, identity);
  }
  // Dereferences an optional map, so call it only after a successful patch, which creates the map
  // even when just local settings change. The reference is to the live map and shows later patches
  // too.
  const std::map<std::string, int64_t>& pending() const { return *state.preferenceSync.pending; }
  // Turns a missing list into an empty one; tests that must tell the two apart check has_value()
  // on the member itself.
  Strings overrides() const { return state.settings.localOverrides.value_or(Strings{}); }

  State state;
};

TEST_F(PreferencePatch, SyncedChangesBecomePendingWithTheirLatestSequence) {
  ASSERT_TRUE(patch({{"speed", 1.5}, {"theme", "dark"}}));
  EXPECT_EQ(state.settings.speed, 1.5);
  EXPECT_EQ(state.settings.theme, "dark");
  EXPECT_EQ(state.preferenceSync.sequence, 2);
  ASSERT_EQ(pending().size(), 2u);
  // Only distinctness is required: the two changes take numbers 1 and 2, but which gets which is
  // left open.
  EXPECT_NE(pending().at("speed"), pending().at("theme"));

  ASSERT_TRUE(patch({{"speed", 2}}));
  EXPECT_EQ(state.preferenceSync.sequence, 3);
  EXPECT_EQ(pending().at("speed"), 3);  // one pending change, the latest
  EXPECT_EQ(pending().size(), 2u);
  EXPECT_TRUE(state.preferenceSync.seen.has_value());
}

TEST_F(PreferencePatch, LocalSettingsLeaveTheJournalAlone) {
  ASSERT_TRUE(patch({{"country", "BR"}, {"onboarded", true}}));
  EXPECT_EQ(state.settings.country, "BR");
  EXPECT_TRUE(state.settings.onboarded);
  EXPECT_EQ(state.preferenceSync.sequence, 0);
  EXPECT_TRUE(pending().empty());
  // The list must stay absent, not merely empty, when no synced setting was overridden.
  EXPECT_FALSE(state.settings.localOverrides.has_value());
}

TEST_F(PreferencePatch, InterestLabelsAreMergedBeforeStoring) {
  ASSERT_TRUE(patch({{"interests", Strings{"Cinema", "Cultura e artes"}}}));
  EXPECT_EQ(state.settings.interests, Strings{"Cultura e artes"});
  EXPECT_EQ(accountValue("interests", state.settings), json(Strings{"culture"}));
  EXPECT_TRUE(pending().contains("interests"));
}

TEST_F(PreferencePatch, LocalScopeGovernsTheRestOfItsPatch) {
  ASSERT_TRUE(patch({{"theme", "dark"}}));
  ASSERT_TRUE(pending().contains("theme"));
  // "autoDownload" sorts before "localScope": the scope must still apply to it.
  ASSERT_TRUE(patch({{"autoDownload", false}, {"localScope", true}, {"theme", "light"}, {"order", "newest"}}));
  EXPECT_TRUE(state.settings.localScope);
  EXPECT_EQ(overrides(), (Strings{"autoDownload", "order", "theme"}));
  EXPECT_TRUE(pending().empty());  // theme now stays here
  // Overridden settings use up sequence numbers although they aren't pending: theme took 1, then
  // autoDownload, theme and order took three more. The localScope member itself takes none.
  EXPECT_EQ(state.preferenceSync.sequence, 4);

  ASSERT_TRUE(patch({{"theme", "dark"}}));
  // Changing a setting that is already overridden must not list it twice.
  EXPECT_EQ(overrides(), (Strings{"autoDownload", "order", "theme"}));

  // Back in the account's scope a change leaves the overrides and is sent again.
  ASSERT_TRUE(patch({{"localScope", false}, {"theme", "system"}}));
  // Leaving local scope releases only the settings changed from then on; autoDownload and order
  // remain overrides until they are changed or reset.
  EXPECT_EQ(overrides(), (Strings{"autoDownload", "order"}));
  EXPECT_EQ(pending().at("theme"), state.preferenceSync.sequence);
}

TEST_F(PreferencePatch, ResetOverridesReturnsToTheAccount) {
  ASSERT_TRUE(patch({{"localScope", true}, {"theme", "dark"}}));
  ASSERT_EQ(overrides(), Strings{"theme"});
  ASSERT_TRUE(patch({{"resetOverrides", true}}));
  EXPECT_FALSE(state.settings.localOverrides.has_value());
  EXPECT_FALSE(state.settings.localScope);
  // A reset drops the override and the scope but keeps the current value.
  EXPECT_EQ(state.settings.theme, "dark");

  // Reset comes after the scope member, and the rest of the patch follows the account.
  ASSERT_TRUE(patch({{"localScope", true}, {"resetOverrides", true}, {"order", "newest"}}));
  EXPECT_FALSE(state.settings.localScope);
  EXPECT_TRUE(overrides().empty());
  // By key, "order" sorts before "resetOverrides", so applying members in map order would have
  // recorded it as a local override instead of a pending change.
  EXPECT_TRUE(pending().contains("order"));
}

// A patch applies as a whole or not at all, whichever member is at fault.
TEST_F(PreferencePatch, ARefusedMemberChangesNothing) {
  ASSERT_TRUE(patch({{"theme", "dark"}}));
  const std::string before = encodeLibrary(state).value();
  struct Case {
    std::map<std::string, json> members;
    const char* error;
  };
  // Bad members are paired with valid ones that sort ahead of them, such as "order" before "speed"
  // and "theme" before "zoom", so writing each member straight into the state would leave a trace.
  // resetOverrides accepts nothing but a JSON true.
  const Case cases[] = {
      {{{"resetOverrides", false}}, "ação inválida"},
      {{{"resetOverrides", "true"}}, "ação inválida"},
      {{{"resetOverrides", 1}}, "ação inválida"},
      {{{"localScope", "yes"}, {"theme", "light"}}, "definição inválida: localScope"},
      {{{"order", "newest"}, {"theme", "light"}, {"speed", 9}}, "definição inválida: speed"},
      {{{"localScope", true}, {"theme", "light"}, {"zoom", 2}}, "definição inválida: zoom"},
      {{{"interests", Strings{"tech"}}, {"language", "pt"}}, "definição inválida: language"},
  };
  for (const auto& c : cases) {
    auto r = updatePreferencePatch(state, c.members, 9);  // a new account too: no switch may stick
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(encodeLibrary(state).value(), before) << c.error;
  }
}

TEST_F(PreferencePatch, JournalFollowsTheAccount) {
  ASSERT_TRUE(patch({{"theme", "dark"}}, 0));  // not paired yet
  EXPECT_EQ(state.preferenceSync.identity, 0);
  EXPECT_EQ(pending().at("theme"), 1);

  // Planted by hand so that the next patches can show when the seen map is cleared and when it
  // survives.
  state.preferenceSync.seen = {{"speed", 4}};
  ASSERT_TRUE(patch({{"order", "newest"}}, 5));  // first pairing keeps what was pending
  EXPECT_EQ(state.preferenceSync.identity, 5);
  EXPECT_EQ(pending().at("theme"), 1);
  EXPECT_EQ(pending().at("order"), 2);
  // Moving from identity 0 to a real one clears what was seen but keeps pending changes and
  // continues the count, which is why order got 2.
  EXPECT_TRUE(state.preferenceSync.seen->empty());

  state.preferenceSync.seen = {{"speed", 4}};
  ASSERT_TRUE(patch({{"country", "FR"}}, 0));  // unpaired again: the journal stays
  EXPECT_EQ(state.preferenceSync.identity, 5);
  EXPECT_EQ(state.preferenceSync.seen->at("speed"), 4);

  ASSERT_TRUE(patch({{"speed", 2}}, 8));  // another account starts afresh
  EXPECT_EQ(state.preferenceSync.identity, 8);
  EXPECT_EQ(state.preferenceSync.sequence, 1);
  // The switch happens before the patch is recorded: the old theme and order entries are gone, the
  // counter restarts, and speed takes 1.
  EXPECT_EQ(pending(), (std::map<std::string, int64_t>{{"speed", 1}}));
  EXPECT_TRUE(state.preferenceSync.seen->empty());
}

// Calls the switch without a patch around it, so a journal whose maps are still absent can be
// observed directly. Identity 0 must fill them in without resetting the sequence.
TEST(SwitchPreferenceJournal, CreatesMissingMapsWithoutAnAccount) {
  PrefJournal j;
  j.sequence = 3;
  switchPreferenceJournal(j, 0);
  EXPECT_EQ(j.identity, 0);
  EXPECT_EQ(j.sequence, 3);
  EXPECT_TRUE(j.seen && j.seen->empty());
  EXPECT_TRUE(j.pending && j.pending->empty());
  // The same account again changes nothing.
  j.identity = 4;
  j.pending = {{"theme", 3}};
  switchPreferenceJournal(j, 4);
  // With a matching identity the pending entry survives, whereas a change from one account to
  // another would have dropped it.
  EXPECT_EQ(j.pending->at("theme"), 3);
}

}  // namespace
