/*
 * Checks the command-line parser by handing it argument lists and comparing the outcome it
 * returns: a kind, a problem text and the options. One table covers the data directory and
 * serve-only options along with the general syntax. The service base has a test of its own because
 * its value must also pass an address check. The usage text is searched for the entry of each of
 * these options.
 */
#include <gtest/gtest.h>

#include "shell/options.h"

namespace {

// One row of the table. The problem text is compared in every row, so rows that succeed or ask for
// help expect it empty, while dataDir and serveOnly are compared only when kind is ok.
struct Case {
  std::vector<std::string> args;
  ParseOutcome::Kind kind;
  std::string dataDir;
  bool serveOnly;
  std::string problem;
};

// One dash and two mean the same, and a value may follow as the next argument or after an equals
// sign. Only the first equals sign splits, so --data-dir=/x=y gives /x=y.
TEST(Options, SingleDashParserSemantics) {
  const std::vector<Case> cases = {
      {{}, ParseOutcome::ok, "", false, ""},
      {{"-data-dir", "/x"}, ParseOutcome::ok, "/x", false, ""},
      {{"-data-dir=/x"}, ParseOutcome::ok, "/x", false, ""},
      {{"--data-dir", "/x"}, ParseOutcome::ok, "/x", false, ""},
      {{"--data-dir=/x=y"}, ParseOutcome::ok, "/x=y", false, ""},
      {{"-serve-only"}, ParseOutcome::ok, "", true, ""},
      {{"-serve-only=true"}, ParseOutcome::ok, "", true, ""},
      {{"-serve-only=0"}, ParseOutcome::ok, "", false, ""},
      {{"--serve-only", "-data-dir", "d"}, ParseOutcome::ok, "d", true, ""},
      // A flag takes no separate value: "false" is the first non-option and ends parsing.
      {{"-serve-only", "false", "-data-dir", "d"}, ParseOutcome::ok, "", true, ""},
      {{"--", "-serve-only"}, ParseOutcome::ok, "", false, ""},
      {{"-", "-serve-only"}, ParseOutcome::ok, "", false, ""},
      {{"-h"}, ParseOutcome::help, "", false, ""},
      {{"-help"}, ParseOutcome::help, "", false, ""},
      {{"--help"}, ParseOutcome::help, "", false, ""},
      {{"-x"}, ParseOutcome::bad, "", false, "flag provided but not defined: -x"},
      {{"-data-dir"}, ParseOutcome::bad, "", false, "flag needs an argument: -data-dir"},
      {{"-serve-only=maybe"}, ParseOutcome::bad, "", false,
       "invalid boolean value \"maybe\" for -serve-only: parse error"},
      {{"---serve-only"}, ParseOutcome::bad, "", false, "bad flag syntax: ---serve-only"},
      {{"-=x"}, ParseOutcome::bad, "", false, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    // Adds the joined arguments to the report of a failed check, which would otherwise not tell
    // which row it came from.
    SCOPED_TRACE(label);
    ParseOutcome out = parseOptions(c.args);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.problem, c.problem);
    if (c.kind == ParseOutcome::ok) {
      EXPECT_EQ(out.options.dataDir, c.dataDir);
      EXPECT_EQ(out.options.serveOnly, c.serveOnly);
    }
  }
}

TEST(Options, UsageListsEachOptionWithItsHelpText) {
  std::string u = usage("prog");
  // With position 0, rfind can only match at the very start, so this tests a prefix.
  EXPECT_EQ(u.rfind("Usage of prog:\n", 0), 0u);
  EXPECT_NE(u.find("  -data-dir string\n    \tpasta de dados (opcional)\n"), std::string::npos);
  EXPECT_NE(u.find("  -serve-only\n    \texecutar sem abrir a janela (testes)\n"), std::string::npos);
}

}  // namespace

TEST(Options, ServiceBaseTakesOnlyAnHTTPSAddress) {
  EXPECT_EQ(parseOptions({"-service-base", "https://sync.example.org"}).options.serviceBase, "https://sync.example.org");
  EXPECT_EQ(parseOptions({"-service-base=https://sync.example.org/x", "-serve-only"}).options.serviceBase,
            "https://sync.example.org/x");
  // The rows break the rule one way each: scheme, port, user name, query, another scheme and no
  // text at all.
  for (const char* bad : {"http://sync.example.org", "https://sync.example.org:8443", "https://a@sync.example.org",
                          "https://sync.example.org/?k=1", "ftp://sync.example.org", ""}) {
    ParseOutcome out = parseOptions({"-service-base", bad});
    EXPECT_EQ(out.kind, ParseOutcome::bad) << bad;
    EXPECT_EQ(out.problem, std::string("invalid value \"") + bad + "\" for flag -service-base: " +
                               "o serviço tem de ter um endereço HTTPS (porta 443), sem consulta nem fragmento");
  }
  // Without a following argument the parser reports the missing value, not an invalid one.
  EXPECT_EQ(parseOptions({"-service-base"}).problem, "flag needs an argument: -service-base");
  EXPECT_NE(usage("p").find("  -service-base string\n    \tendereço HTTPS do serviço de emparelhamento (opcional)\n"),
            std::string::npos);
}
