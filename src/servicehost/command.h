// Running the init system's auxiliary programs ("systemctl", "initctl", "service").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace servicehost {

// Runs one program to its end. A name without a slash is looked up in $PATH.
//
// Returns the program's standard output when `want_stdout` is set (an empty text otherwise).
// Errors:
//   "%q failed: %v"                                  the program cannot be started / waited for
//   "%q failed to connect stdout pipe: %v"           (and the stderr form) pipe set-up failed
//   "%q failed while attempting to read stdout: %v"  reading the output failed
//   "exit status N" / "signal: NAME"                 the program ended unsuccessfully; kind
//                                                    "exit", code N (or 128+signal)
// Any thread may call it.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual base::Result<std::string> Run(const std::string& name, const std::vector<std::string>& args,
                                        bool want_stdout) = 0;
};

// The real runner: posix_spawn, standard input from /dev/null, standard error on a pipe that
// is drained and discarded, every descriptor close-on-exec, signal mask and dispositions of
// SIGINT, SIGTERM and SIGPIPE reset in the child.
std::shared_ptr<CommandRunner> RealCommandRunner();

}  // namespace servicehost
