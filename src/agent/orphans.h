// Orphan clean-up: before a plugin is launched afresh, what earlier launches of it left running
// (leftovers of an earlier agent, crashed or not, of a dropped handle, of a failed reattach) is
// ended: SIGTERM first, a short wait, then SIGKILL for the survivors. Which processes those are
// is the identity module's answer (agent/identity.h): the processes the plugin's launch records
// prove, their process groups and descendants. A command line naming the executable proves
// nothing (an interpreter's path names every script it runs, and anyone may run `tail -f` on
// the plugin's file).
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
  // Pids that are never matched, with their descendants and groups: LivePluginPids when empty.
  std::function<std::vector<pid_t>()> protected_pids;
  // How many processes a pass names in a line of their own; the rest are counted in one line.
  size_t logged_per_pass = 5;
  // How many signalled processes the SIGTERM grace watches through a descriptor each; the rest
  // are looked for in the process table.
  size_t pinned_limit = 64;
};

// One process an earlier launch of the plugin left.
struct OrphanProcess {
  pid_t pid = 0;
  std::string cmdline;  // the arguments joined by single blanks (at most 4 KiB)
  uid_t uid = 0;        // real user
  unsigned long long start_time = 0;  // what keeps naming this process once its pid is reused
};

// Processes signalled in a pass, for the wait before the next: pinned by a pidfd, or, where
// the kernel offers none, by pid and start time.
struct SignalledProcesses {
  std::vector<int> pidfds;  // owned: the caller closes them
  std::vector<std::pair<pid_t, unsigned long long>> unpinned;
};

// Two passes over the plugin's leftovers: SIGTERM, a wait of up to `term_grace` that ends early
// once all of them have exited, then SIGKILL; afterwards the launch records of processes that
// are gone are dropped. Elevated and run-as plugins are signalled through sudo, the others
// directly. Returns the second pass's error; signal failures are only logged. Each pass logs
// its first few processes one by one and then one line with the count of the others.
base::Status killOrphans(const std::string& name, const PluginConfig& config, const OrphanOptions& options = {});

// One pass with `signal` over the leftovers of plugin `name`. Each process is pinned before it
// is signalled: by a pidfd, or where pidfds are unavailable (ENOSYS, EPERM) by checking again
// that its pid still has the start time the scan saw. The processes signalled are appended to
// `signalled` when it is given. Fails only when the agent's own user cannot be determined.
base::Status killOrphanedProcess(const std::string& name, const PluginConfig& config, ExecSignal signal,
                                 const OrphanOptions& options, SignalledProcesses* signalled = nullptr);

// The leftovers of earlier launches of plugin `name` (FindLeftovers of the identity module),
// less the protected pids.
std::vector<OrphanProcess> FindOrphans(const std::string& name, const OrphanOptions& options = {});

// The user name of the agent's process.
base::Result<std::string> getUserName();

}  // namespace agent
