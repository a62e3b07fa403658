// Orphan clean-up: before a plugin is launched afresh, the processes still running its
// executable under its user (leftovers of an earlier agent, of a dropped handle, of a failed
// reattach) are ended: SIGTERM first, a short wait, then SIGKILL for the survivors.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/executor.h"
#include "base/clock.h"
#include "base/result.h"

namespace agent {

struct OrphanOptions {
  // The SIGTERM grace runs on this clock.
  base::Clock* clock = &base::RealClock();
  // How long SIGTERM'd processes get before the SIGKILL pass.
  base::Clock::Duration term_grace = std::chrono::seconds(2);
  // The process table; the settings' proc_root (HOST_PROC) when empty.
  std::string proc_root;
  // Programs for the elevated kill; ExecutorEnv::FromSettings() when unset.
  std::optional<ExecutorEnv> executor_env;
  // Pids that are never matched, with their descendants: LivePluginPids when empty.
  std::function<std::vector<pid_t>()> protected_pids;
};

// One process of the table that runs the plugin's executable.
struct OrphanProcess {
  pid_t pid = 0;
  std::string cmdline;  // the arguments joined by single blanks
  std::string user;     // name of the real user
  unsigned long long start_time = 0;  // what keeps naming this process once its pid is reused
};

// Processes signalled in a pass, for the wait before the next: pinned by a pidfd, or, where
// the kernel offers none, by pid and start time.
struct SignalledProcesses {
  std::vector<int> pidfds;  // owned: the caller closes them
  std::vector<std::pair<pid_t, unsigned long long>> unpinned;
};

// Two passes over the plugin's processes: SIGTERM, a wait of up to `term_grace` that ends
// early once all of them have exited, then SIGKILL. Elevated and run-as plugins are signalled
// through sudo, the others directly. Returns the second pass's error; signal failures are
// only logged.
base::Status killOrphans(const std::string& name, const PluginConfig& config, const OrphanOptions& options = {});

// One pass with `signal`. Each process is pinned before it is signalled: by a pidfd, or where
// pidfds are unavailable (ENOSYS, EPERM) by checking again that its pid still has the start
// time the scan saw. The processes signalled are appended to `signalled` when it is given.
// Fails only when the agent's own user cannot be determined.
base::Status killOrphanedProcess(const std::string& exec, const PluginConfig& config, ExecSignal signal,
                                 const OrphanOptions& options, SignalledProcesses* signalled = nullptr);

// The processes of `user` (compared ignoring case) that run `exec`: one of their arguments is
// the executable's absolute path. That a process's executable is the same file is not enough
// (a hard link under another name, or every process of an interpreter). The agent itself and
// the protected pids with their descendants are never returned.
std::vector<OrphanProcess> FindProcessByPath(const std::string& exec, const std::string& user,
                                             const OrphanOptions& options = {});

// The user name of the agent's process.
base::Result<std::string> getUserName();

}  // namespace agent
