// Starting and signalling one plugin process. The agent is multi-threaded and runs gRPC, so a
// child is started with posix_spawn (no code of ours runs between fork and exec), gets only
// the three standard descriptors, default signal dispositions and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pluginhost {

// What to start: the program, its argument vector and process attributes. The executor builds
// one per plugin (plain, through sudo, or in a systemd scope).
struct Command {
  std::string path;               // program; without '/' it is looked up in PATH
  std::vector<std::string> args;  // the whole argument vector, argv[0] included; empty means {path}
  std::vector<std::string> env;   // "NAME=value" entries added after the agent's environment
  bool new_process_group = true;  // the child leads a process group of its own (pgid == pid)

  std::vector<std::string> Argv() const { return args.empty() ? std::vector<std::string>{path} : args; }
};

// A started child with the read ends of its standard output and standard error, and a pidfd
// that names exactly this process even after its pid is reused.
struct SpawnedProcess {
  pid_t pid = -1;
  int pidfd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts `cmd` with `env` as its whole environment; standard input is the agent's. All
// returned descriptors are close-on-exec and owned by the caller.
base::Result<SpawnedProcess> Spawn(const Command& cmd, const std::vector<std::string>& env);

// A pidfd for `pid`, or -1 when there is no such process.
int OpenPidfd(pid_t pid);
// Sends `sig` through a pidfd; fails with ESRCH once the process has been reaped.
base::Status SignalPidfd(int pidfd, int sig);
// Blocks until the process behind `pidfd` has ended (it need not be our child).
void WaitPidfd(int pidfd);

// Reaps our child `pid` and describes how it ended: none for exit status 0, otherwise
// "exit status N" or "signal: killed" and the like.
std::optional<std::string> WaitChild(pid_t pid);

// Whether the process `pid` still runs the program of `cmd`: its command line equals the
// command's argument vector, or its executable is the command's program file. Reads
// <proc_root>/<pid>/cmdline and <proc_root>/<pid>/exe.
bool ProcessRunsCommand(const std::string& proc_root, pid_t pid, const Command& cmd);

}  // namespace pluginhost
