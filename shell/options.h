// The command-line options, read in the standard single-dash form:
// -name value, -name=value, --name; a flag takes only -name or -name=bool;
// parsing stops at the first argument that is not an option, or after "--".
#pragma once

#include <string>
#include <vector>

struct Options {
  std::string dataDir;
  bool serveOnly = false;
  std::string serviceBase;  // empty: the built-in pairing service address
};

struct ParseOutcome {
  enum Kind { ok, help, bad } kind = ok;
  Options options;
  std::string problem;  // for bad: the problem's line
};

ParseOutcome parseOptions(const std::vector<std::string>& args);
// "Usage of <program>:" and each option with its help text.
std::string usage(const std::string& program);
