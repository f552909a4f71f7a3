/*
 * Turns the argument list into a ParseOutcome, going left to right and returning at the first bad
 * flag or help request. Nothing is printed here; the caller shows the problem and the usage text.
 * A repeated flag overwrites its earlier value.
 */
#include "shell/options.h"

#include "pairing/pair_rpc.h"

namespace {

bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

ParseOutcome parseOptions(const std::vector<std::string>& args) {
  ParseOutcome out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" counts as a non-option too. Whatever follows the stopping point is ignored
    // without an error.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the options
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.kind = ParseOutcome::bad;
      out.problem = "bad flag syntax: " + a;
      return out;
    }
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-data-dir=/a=b" gives the value "/a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "data-dir" || name == "service-base") {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          out.kind = ParseOutcome::bad;
          out.problem = "flag needs an argument: -" + name;
          return out;
        }
        // The next argument is taken whatever it looks like, even with a leading dash, and the
        // loop then skips it.
        value = args[++i];
      }
      if (name == "data-dir") {
        out.options.dataDir = value;
      } else if (validServiceBase(value)) {
        out.options.serviceBase = value;
      } else {
        out.kind = ParseOutcome::bad;
        out.problem = "invalid value \"" + value + "\" for flag -" + name + ": " + std::string(kBadServiceBase);
        return out;
      }
    } else if (name == "serve-only") {
      // A bare flag means true and never takes the next argument: in "-serve-only false" the flag
      // is true and parsing stops at "false".
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        out.kind = ParseOutcome::bad;
        out.problem = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return out;
      }
      out.options.serveOnly = v;
    } else if (name == "h" || name == "help") {
      out.kind = ParseOutcome::help;
      return out;
    } else {
      out.kind = ParseOutcome::bad;
      out.problem = "flag provided but not defined: -" + name;
      return out;
    }
  }
  return out;
}

std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -data-dir string\n"
         "    \tpasta de dados (opcional)\n"
         "  -serve-only\n"
         "    \texecutar sem abrir a janela (testes)\n"
         "  -service-base string\n"
         "    \tendereço HTTPS do serviço de emparelhamento (opcional)\n";
}
