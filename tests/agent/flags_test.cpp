/*
 * Checks the parsing of the agent's command line and its usage text. Tables pass the words after
 * the program name to ParseFlagArgs, then compare either the parsed values or the error text, with
 * the outcome telling success, error and a request for help apart.
 */
#include "agent/flags.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace agent {
namespace {

using Outcome = FlagParse::Outcome;

// Text flags carry the word "string" after their name and boolean ones carry nothing.
TEST(UsageText, ListsTheFlagsInNameOrder) {
  EXPECT_EQ(UsageText("/usr/bin/kelvane"),
            "Usage of /usr/bin/kelvane:\n"
            "  -agent-config string\n    \tagent config yml file\n"
            "  -debug\n    \tenable debug logging\n"
            "  -dev\n    \tenable dev runs\n"
            "  -metadata-config string\n    \tmetadata config json file\n"
            "  -service string\n    \tControl the system service.\n"
            "  -veltra-config string\n    \tveltra config file\n");
}

TEST(ParseFlagArgs, AcceptsEveryWrittenForm) {
  struct Case {
    std::vector<std::string> args;
    base::CommandLine want;
  };
  // Fields missing from a row are expected to keep their defaults, so "-service=" gives the same
  // empty text as no flag. A lone "-", a "--" or a stray word ends the parsing with kOk, and the
  // "-debug" after it stays unset.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"-service", "install"}, {.service = "install"}},
      {{"--service=stop"}, {.service = "stop"}},
      {{"-service="}, {}},
      {{"-agent-config", "-debug"}, {.agent_config = "-debug"}},  // a text flag takes the next word, whatever it is
      {{"-debug"}, {.debug = true}},
      {{"--debug=true", "-dev=1"}, {.debug = true, .dev = true}},
      {{"-debug=false"}, {}},
      {{"-debug", "false", "-dev"}, {.debug = true}},  // "false" is no flag: parsing ends there
      {{"stray", "-debug"}, {}},
      {{"-", "-debug"}, {}},
      {{"--", "-debug"}, {}},
      {{"-metadata-config", "m.json", "-veltra-config=v", "-agent-config", "a.yml"},
       {.veltra_config = "v", .agent_config = "a.yml", .metadata_config = "m.json"}},
  };
  for (const auto& c : cases) {
    FlagParse r = ParseFlagArgs(c.args);
    ASSERT_EQ(r.outcome, Outcome::kOk) << fmt::format("{}", fmt::join(c.args, " ")) << ": " << r.error;
    EXPECT_EQ(r.values.service, c.want.service);
    EXPECT_EQ(r.values.debug, c.want.debug);
    EXPECT_EQ(r.values.dev, c.want.dev);
    EXPECT_EQ(r.values.veltra_config, c.want.veltra_config);
    EXPECT_EQ(r.values.agent_config, c.want.agent_config);
    EXPECT_EQ(r.values.metadata_config, c.want.metadata_config);
  }
}

// Messages show a flag with one dash. "---debug" fails on its third dash and "-=x" on its empty
// name, before any lookup.
TEST(ParseFlagArgs, NamesTheErrorOfAMalformedCommandLine) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-service"}, "flag needs an argument: -service"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : cases) {
    FlagParse r = ParseFlagArgs(args);
    EXPECT_EQ(r.outcome, Outcome::kError) << args[0];
    EXPECT_EQ(r.error, want);
  }
  // Help has an outcome of its own, so a caller can tell it from a malformed line.
  for (const char* help : {"-h", "--help", "-help"}) EXPECT_EQ(ParseFlagArgs({help}).outcome, Outcome::kHelp);
}

}  // namespace
}  // namespace agent
