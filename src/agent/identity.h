// The identity of the agent's plugin processes, and the one place that decides whether a pid
// is the agent's to adopt or to signal.
//
// A pid names a process only together with its start time (field 22 of /proc/PID/stat), the
// boot it belongs to (<proc>/sys/kernel/random/boot_id) and its real uid; and the agent acts
// only on processes it launched: the launched process itself, a member of the process group it
// leads, or a descendant. The agent therefore records every launch (RecordLaunch, for every
// plugin, whitelisted or not, so the knowledge survives a crash of the agent), proves a record
// against the live process table (ProveRecord), adopts a reattach record only when it proves
// (AdoptRecorded), and finds what earlier launches left behind (FindLeftovers) for the orphan
// clean-up to signal. A record that lacks any field, or that comes from another boot, proves
// nothing: it is neither adopted nor a reason to signal.
//
// The records live beside the reattach records (base::Settings::reattach_dir): one JSON file
// per plugin in its "launched" subfolder, written whole and renamed into place. A folder that
// anyone but root (or the agent's own user) can write is not trusted for either.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pluginkit/handshake.h"

namespace agent {

// One process, named for good.
struct ProcessRecord {
  pid_t pid = 0;
  std::optional<unsigned long long> start_time;  // clock ticks after boot
  std::optional<std::string> boot_id;
  std::optional<uid_t> uid;  // real uid

  // All four fields are there (and the pid is not init's or below).
  bool Complete() const { return pid > 1 && start_time && boot_id && !boot_id->empty() && uid; }
  bool operator==(const ProcessRecord&) const = default;
};

// The running system's boot id, or none when <proc_root>/sys/kernel/random/boot_id cannot be
// read. `proc_root` empty means the settings' (HOST_PROC).
std::optional<std::string> CurrentBootId(const std::string& proc_root = "");

// record: the identity `pid` has now. Only meaningful while something else pins the pid (an
// unreaped child of ours, or a pidfd); none when the process is gone.
std::optional<ProcessRecord> RecordProcess(pid_t pid, const std::string& proc_root = "");

// prove: succeeds when `record` is complete, from this boot, and its pid is a live process with
// the recorded start time and uid. The error says which of these fails.
base::Status ProveRecord(const ProcessRecord& record, const std::string& proc_root = "");

// Whether `folder`, and every folder above it, can be changed only by root or the agent's own
// user (a sticky folder such as /tmp counts where the entry in it is theirs). The error names
// the folder that fails.
base::Status CheckTrustedFolder(const std::string& folder);

// A plugin's name as one file name of its own: lower case, with every byte but a-z, 0-9, "-"
// and "_" written as "%" and two hex digits (so "a/../b" stays inside its folder and no two
// names share a file).
std::string PluginFileName(std::string_view name);

// The launch record file of a plugin: <reattach_dir>/launched/PluginFileName(name).
std::string launchRecordPath(std::string_view name);

// Adds the launch of `record` to the plugin's launch records (created with the subfolder when
// missing). Records from another boot, or lacking a field, are dropped; the newest few are
// kept. Failures are logged; the launch goes on.
void RecordLaunch(std::string_view name, const ProcessRecord& record);

// Marks a launch of `argv` about to start (written just before the spawn, replaced by
// RecordLaunch just after it): an agent killed between the two leaves a process that no record
// names yet. FindLeftovers takes as that launch only a process of the agent's own real uid that
// leads its own process group, runs exactly `argv`, and started within a few seconds after the
// mark, in the same boot. Nothing is written when the uptime cannot be read.
void RecordPendingLaunch(std::string_view name, const std::vector<std::string>& argv, const std::string& proc_root = "");
// Drops the mark of a launch that started nothing.
void ForgetPendingLaunch(std::string_view name);

// The plugin's launch records as stored (none when the folder is not trusted or the file is
// missing or unreadable).
std::vector<ProcessRecord> LaunchRecords(std::string_view name);

// Rewrites the plugin's launch records keeping only those that still prove (their process
// lives). Called after the orphan clean-up.
void ForgetEndedLaunches(std::string_view name, const std::string& proc_root = "");

// adopt: the reattach record of plugin `name` when it proves: the folder is trusted, the record
// is complete and of this boot, its uid is one of `uids`, and its pid still is the recorded
// process. Otherwise an error naming the reason; nothing is signalled either way.
base::Result<pluginkit::ReattachRecord> AdoptRecorded(std::string_view name, const std::vector<uid_t>& uids,
                                                      const std::string& proc_root = "");

// One process an earlier launch of the plugin left behind.
struct Leftover {
  pid_t pid = 0;
  unsigned long long start_time = 0;
  uid_t uid = 0;
  std::string cmdline;  // arguments joined by single blanks, at most 4 KiB
};

// The processes of the table that earlier launches of plugin `name` left (by its launch
// records, proven; see the file comment), less `protected_pids` with their descendants and
// their process groups, and less the agent itself. The table is read once.
std::vector<Leftover> FindLeftovers(std::string_view name, const std::vector<pid_t>& protected_pids,
                                    const std::string& proc_root = "");

}  // namespace agent
