// The agent's command line: six flags parsed once before anything else runs.
#pragma once

#include <string>
#include <vector>

#include "base/settings.h"

namespace agent {

// What parsing the command line came to.
struct FlagParse {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  base::CommandLine values;
  std::string error;  // the line naming the error, for kError
};

// Parses the arguments after the program name. Parsing stops at the first argument that is
// not a flag; the rest are ignored.
FlagParse ParseFlagArgs(const std::vector<std::string>& args);

// "Usage of <program>:" followed by one entry per flag in name order.
std::string UsageText(const std::string& program);

// Parses the process arguments into the process-wide command line and the debug setting. On a
// malformed command line prints the error and the usage text to standard error and exits 2;
// on -h/-help prints the usage text and exits 0.
void parseFlags(int argc, char** argv);

}  // namespace agent
