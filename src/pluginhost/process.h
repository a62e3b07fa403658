// Starting and signalling one plugin process. The agent is multi-threaded and runs gRPC, so a
// child is started with posix_spawn (no code of ours runs between fork and exec), gets only
// the three standard descriptors, default signal dispositions and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <cerrno>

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
  // The program the logs name (and the plugin's logger is named after) when `path` is only a
  // launcher in front of it, such as the shell that puts it into its cgroup; path when empty.
  std::string log_path;

  const std::string& LogPath() const { return log_path.empty() ? path : log_path; }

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

// A pidfd for `pid`, or -1 (with errno set) when there is no such process or the kernel
// offers no pidfds (ENOSYS before 5.3, EPERM under a seccomp filter).
int OpenPidfd(pid_t pid);
// Whether an OpenPidfd failure with `err` means pidfds are unavailable rather than the
// process gone.
inline bool PidfdsUnavailable(int err) { return err == ENOSYS || err == EPERM; }
// Makes OpenPidfd fail with ENOSYS, as a kernel without pidfds would: the fallbacks' seam.
void SetPidfdsUnavailableForTest(bool unavailable);
// Sends `sig` through a pidfd; fails with ESRCH once the process has been reaped.
base::Status SignalPidfd(int pidfd, int sig);
// Blocks until the process behind `pidfd` has ended (it need not be our child).
void WaitPidfd(int pidfd);

// Reaps our child `pid` and describes how it ended: none for exit status 0, otherwise
// "exit status N" or "signal: killed" and the like.
std::optional<std::string> WaitChild(pid_t pid);

}  // namespace pluginhost
