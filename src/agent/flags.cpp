/*
 * Turns the process arguments into the process-wide command line by looking each flag up in one
 * table, kFlags. The table serves both the parser and the usage text, so a new flag needs a row
 * there and a field in base::CommandLine. ParseFlagArgs only fills a FlagParse and changes no
 * global state; parseFlags acts on the outcome and either exits or stores the values.
 */
#include "agent/flags.h"

#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <functional>

#include "base/fileutil.h"
#include "base/goformat.h"
#include "base/log.h"

namespace agent {
namespace {

// A row ties a flag to the field it sets through a pointer to member: a switch uses flag and
// leaves text null, and the other flags do the reverse. is_switch must agree with the pointer that
// is set, since the parser follows that pointer without a test.
struct FlagDef {
  const char* name;
  bool is_switch;
  const char* help;
  std::string base::CommandLine::*text;
  bool base::CommandLine::*flag;
};

// In name order, which is also the order of the usage text.
const FlagDef kFlags[] = {
    {"agent-config", false, "agent config yml file", &base::CommandLine::agent_config, nullptr},
    {"debug", true, "enable debug logging", nullptr, &base::CommandLine::debug},
    {"dev", true, "enable dev runs", nullptr, &base::CommandLine::dev},
    {"metadata-config", false, "metadata config json file", &base::CommandLine::metadata_config, nullptr},
    {"service", false, "Control the system service.", &base::CommandLine::service, nullptr},
    {"veltra-config", false, "veltra config file", &base::CommandLine::veltra_config, nullptr},
};

const FlagDef* Find(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

std::string UsageText(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    out += fmt::format("  -{}{}\n    \t{}\n", f.name, f.is_switch ? "" : " string", f.help);
  }
  return out;
}

FlagParse ParseFlagArgs(const std::vector<std::string>& args) {
  FlagParse r;
  auto fail = [&](std::string msg) {
    r.outcome = FlagParse::Outcome::kError;
    r.error = std::move(msg);
    return r;
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags and is consumed
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // The first "=" splits, so -service=a=b gives the value "a=b", and -service= gives an empty
    // value that still counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const FlagDef* f = Find(name);
    if (f == nullptr) {
      if (name == "h" || name == "help") {
        r.outcome = FlagParse::Outcome::kHelp;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A switch takes a value only after "=": in "-debug false" the switch goes on, and "false"
    // then ends the flags.
    if (f->is_switch) {
      bool on = true;
      if (has_value) {
        auto b = base::ParseBool(value);
        if (!b) return fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name));
        on = *b;
      }
      r.values.*(f->flag) = on;
    } else {
      // The next argument is taken whatever it looks like: "-service -debug" sets service to
      // "-debug" and leaves debug off.
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return fail("flag needs an argument: -" + name);
      r.values.*(f->text) = value;
    }
  }
  return r;
}

void parseFlags(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "kelvane";
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  FlagParse r = ParseFlagArgs(args);
  switch (r.outcome) {
    case FlagParse::Outcome::kHelp:
      // A help request succeeded, so its text goes to standard output.
      (void)base::WriteAll(STDOUT_FILENO, UsageText(program));
      std::exit(0);
    case FlagParse::Outcome::kError:
      (void)base::WriteAll(STDERR_FILENO, r.error + "\n" + UsageText(program));
      std::exit(2);
    case FlagParse::Outcome::kOk:
      break;
  }
  base::SetCommandLine(r.values);
  base::log::SetDebug(r.values.debug);
}

}  // namespace agent
