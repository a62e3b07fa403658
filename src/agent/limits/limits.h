// Resource limits of plugin process trees, and the agent spared by the OOM killer.
//
// A plugin with limits (its own `limits`, or the agent-wide `pluginLimits` for the kinds it
// leaves unset) runs in a cgroup of its own, with every helper it starts:
//   - under systemd, a transient scope in a slice of its own under kelvane.slice
//     (systemd-run --scope with MemoryMax=, CPUQuota=, TasksMax=); the scope is not part of
//     the agent's service, so a restart of the agent leaves it, and its limits, in place;
//   - without systemd on cgroup v2, a folder under the agent's own cgroup, written directly;
//   - elsewhere (cgroup v1, no permission) one log line says limits are not enforced, and the
//     plugin runs as it would without them.
// The agent reads why a plugin died from its cgroup's memory.events (oom_kill) and pids.events
// (max), ends the whole cgroup when the plugin ends, and reports the cgroup's memory and CPU.
//
//   limits::Manager& m = limits::Default();
//   limits::Launch l = m.Prepare(name, config.Limits, cmd);   // before the launch
//   ... launch l.command ...; if (l.tracker) l.tracker->Bind(pid);
//   status = l.tracker->Annotate(std::move(status), exited);   // each Status
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "base/result.h"
#include "pluginhost/process.h"
#include "pluginkit/plugin.h"

namespace limits {

// The limits in force for one plugin. An absent value is no limit of that kind.
struct Limits {
  std::optional<uint64_t> memory_bytes;
  std::optional<uint64_t> cpu_permyriad;  // hundredths of a percent of one core: 10% is 1000
  std::optional<uint64_t> tasks;
  // The values as the configuration wrote them, for messages ("memory limit 64M reached").
  std::string memory_text, cpu_text, tasks_text;

  bool Any() const { return memory_bytes || cpu_permyriad || tasks; }
  // "memory 64M, cpu 10%, tasks 32", the kinds set only.
  std::string Describe() const;
};

// Sizes as systemd takes them: a number of bytes with an optional fraction and a suffix K, M,
// G, T, P or E (powers of 1024), or a percentage of `physical_ram`; "infinity" is no limit
// (nullopt). Zero and negative sizes are errors.
base::Result<std::optional<uint64_t>> ParseMemory(std::string_view text, uint64_t physical_ram);
// A share of one core as a percentage with up to two decimals ("10%", "150%", "0.5%"), or
// "infinity". The result is in hundredths of a percent.
base::Result<std::optional<uint64_t>> ParseCPU(std::string_view text);
// A positive whole number of tasks, or "infinity".
base::Result<std::optional<uint64_t>> ParseTasks(std::string_view text);

// The plugin's own limits, each kind it leaves empty taken from `defaults`. Kinds whose text
// does not parse are left out and described in `errors` ("memory \"64Q\": ...").
Limits Resolve(const agent::PluginLimits& own, const agent::PluginLimits& defaults, uint64_t physical_ram,
               std::vector<std::string>* errors = nullptr);
// The findings of one limits block, for check-config: one text per kind that does not parse.
std::vector<std::string> CheckLimits(const agent::PluginLimits& limits);

// How a plugin's cgroup is made.
enum class Backend { kNone, kSystemd, kCgroupV2 };

// Where the host's facilities are; FromSettings() gives the running agent's.
struct HostEnv {
  std::string cgroup_root = "/sys/fs/cgroup";
  std::string proc_root = "/proc";
  std::string systemd_run_path = "/usr/bin/systemd-run";
  std::string systemd_runtime_dir = "/run/systemd/system";
  std::string shell = "/bin/sh";
  std::string bash = "/bin/bash";
  uid_t euid = 0;
  pid_t self_pid = 0;
  uint64_t physical_ram = 0;

  static HostEnv FromSettings();
};

// systemd's escaping of a text for a unit name: letters, digits, ":", "_" and "." (not
// leading) stay, every other byte is "\xNN".
std::string EscapeUnitName(std::string_view name);

// Why the last process of one plugin ended, shared by the trackers of its launches.
struct ExitNote {
  std::mutex mu;
  std::string reason;  // guarded by mu
};

// One launched (or reattached) plugin process and its cgroup.
class Tracker {
 public:
  // `expected`: the folder made for the plugin (v2), or the scope's unit name (systemd).
  Tracker(std::string name, Limits limits, Backend backend, std::string expected, HostEnv env,
          std::shared_ptr<ExitNote> note);

  // Finds the process's cgroup (from /proc/PID/cgroup) and, when it is the one made for this
  // plugin, reads the counters the reasons are measured from. Before Bind, or when the
  // process is not in such a cgroup, the tracker reads and ends nothing.
  void Bind(pid_t pid);
  // The cgroup folder the plugin runs in, empty when none of its own.
  std::string Cgroup() const;

  // What the plugin's Status gains: a failed status of an exited plugin killed for its
  // memory limit fails with the reason ("killed: memory limit 64M reached"); a live one's
  // messages gain a line when its task limit refused forks or its memory limit killed a
  // process since the last look, and the reason of the previous process's end.
  base::Result<pluginkit::PluginStatus> Annotate(base::Result<pluginkit::PluginStatus> status, bool exited);

  // The plugin's process has ended: reads why (once), logs it, and ends every process left in
  // the cgroup. Safe to call more than once and from any thread.
  void Ended();
  std::optional<std::string> ExitReason();

 private:
  std::optional<uint64_t> readEvent(const std::string& dir, const char* file, std::string_view key) const;

  const std::string name_;
  const Limits limits_;
  const Backend backend_;
  const std::string expected_;  // v2: the folder made for the plugin; systemd: the scope's unit name
  const HostEnv env_;
  const std::shared_ptr<ExitNote> note_;
  mutable std::mutex mu_;
  std::string cgroup_;        // guarded by mu_
  std::string events_dir_;    // guarded by mu_: where memory.events counts this plugin's kills
  uint64_t oom_base_ = 0;     // guarded by mu_
  uint64_t pids_base_ = 0;    // guarded by mu_
  bool refusing_ = false;     // guarded by mu_: forks were refused since the look before
  bool ended_ = false;        // guarded by mu_
  std::optional<std::string> reason_;  // guarded by mu_
  std::string previous_exit_;          // guarded by mu_: why the plugin's previous process ended
  bool noted_previous_ = false;        // guarded by mu_
};

// What Prepare hands back: the command to launch (the given one when nothing changes) and
// the tracker of the plugin's cgroup (null when it gets none).
struct Launch {
  pluginhost::Command command;
  std::shared_ptr<Tracker> tracker;
};

// Memory and CPU of a plugin's cgroup.
struct Usage {
  uint64_t memory_bytes = 0;
  uint64_t cpu_usec = 0;
  // The share of one core since the previous sample of the same cgroup, in hundredths of a
  // percent; none at the first.
  std::optional<uint64_t> cpu_permyriad;
};

class Manager {
 public:
  explicit Manager(HostEnv env);

  // The agent-wide limits for the kinds a plugin leaves unset.
  void SetDefaults(agent::PluginLimits defaults);

  // The command that puts plugin `name` into a cgroup of its own with its limits, and that
  // starts it with OOM score 0 when the agent's own is lowered. Logs once per process when
  // limits cannot be enforced on this host, and once per plugin when a limit does not parse.
  Launch Prepare(const std::string& name, const agent::PluginLimits& own, const pluginhost::Command& cmd);
  // The tracker of a reattached plugin's process, which stays in the cgroup it was launched
  // into; null when it has no limits.
  std::shared_ptr<Tracker> Adopt(const std::string& name, const agent::PluginLimits& own, pid_t pid);

  // Which way cgroups are made on this host (decided once).
  Backend HostBackend();

  // The memory and CPU of the cgroup of `pid` when it is a plugin cgroup made by the agent,
  // sampled at `now` (the CPU share is measured against the previous sample).
  std::optional<Usage> Sample(pid_t pid, std::chrono::steady_clock::time_point now);

 private:
  Limits resolve(const std::string& name, const agent::PluginLimits& own);
  base::Status prepareV2(const std::string& dir, const Limits& l);
  std::string v2Dir(const std::string& name) const;
  std::shared_ptr<ExitNote> note(const std::string& name);

  const HostEnv env_;
  std::mutex mu_;
  agent::PluginLimits defaults_;                                  // guarded by mu_
  std::optional<Backend> backend_;                                // guarded by mu_
  std::string agent_cgroup_;                                      // guarded by mu_ (v2: folder of the agent)
  bool not_enforced_logged_ = false;                              // guarded by mu_
  std::map<std::string, std::string> bad_logged_;                 // guarded by mu_
  std::map<std::string, std::shared_ptr<ExitNote>> notes_;        // guarded by mu_
  uint64_t launches_ = 0;                                         // guarded by mu_
  // The previous CPU sample of each plugin cgroup: CPU time and when.
  std::map<std::string, std::pair<uint64_t, std::chrono::steady_clock::time_point>> samples_;  // guarded by mu_
};

// The running agent's manager (HostEnv::FromSettings()); tests make their own.
Manager& Default();

// The cgroup v2 path of `pid` ("0::" line of /proc/PID/cgroup), or empty.
std::string CgroupOf(const std::string& proc_root, pid_t pid);

// The OOM score adjustment the agent gives itself at start, so that under memory pressure
// the kernel ends a plugin (which starts with the default, 0) before the agent.
inline constexpr int kAgentOOMScoreAdj = -900;
// Writes `value` to `proc_root`/self/oom_score_adj; logs what came of it.
base::Status LowerOwnOOMScore(const std::string& proc_root, int value = kAgentOOMScoreAdj);

}  // namespace limits
