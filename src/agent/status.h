// The status record: a small JSON file the agent rewrites at the end of every health-check
// pass so that an operator (kelvanectl) can see what the agent is doing on this machine.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace agent {

// What became of the last status report: sent (with the HTTP status, or the error that ended
// it), skipped because nothing changed, or not sent at all (no client, no metadata, the
// breaker open: `error` says why).
struct ReportOutcome {
  base::Clock::WallTime time{};
  bool skipped = false;
  std::optional<int> httpStatus;
  std::optional<std::string> error;
  bool notSent = false;

  bool operator==(const ReportOutcome&) const = default;
};

// One configured plugin as the pass left it.
struct PluginStatusEntry {
  std::string name;
  // "Enable", "Disable" or "Unknown"; empty for a plugin switched off locally (not asked).
  std::string desiredState;
  // How the pass found it ("notStarted", "running", ...); empty when switched off locally.
  std::string foundState;
  // How the pass left it: the state found again after the pass launched, started or stopped
  // it, else the found state. Status, version, message and pid are those of the same moment.
  std::string state;
  // Why the desired state is "Unknown" when something went wrong (the metadata document could
  // not be read or decoded); empty otherwise.
  std::string desiredStateReason;
  std::string status;
  std::string version;
  std::string message;
  std::optional<int> pid;
  bool disabledLocally = false;
  std::string disabledReason;
  // Use of the plugin's own cgroup (plugins with resource limits): memory now, CPU time in
  // all, and the share of one core since the previous pass (in hundredths of a percent).
  std::optional<int64_t> memoryBytes;
  std::optional<int64_t> cpuUsageUsec;
  std::optional<int64_t> cpuPermyriad;

  bool operator==(const PluginStatusEntry&) const = default;
};

// A plugin the stop sequence left running: because it is reattachable, or because its
// process had not exited when the agent's hard stop ran out.
struct LeftRunningPlugin {
  std::string name;
  std::optional<int> pid;
  bool reattachable = true;
  // The process's start time (field 22 of /proc/PID/stat) when the record was written: a pid
  // that no longer has it names another process, or none.
  std::optional<unsigned long long> startTime;

  bool operator==(const LeftRunningPlugin&) const = default;
};

// Written by the stop sequence into the agent's last record.
struct AgentStopped {
  base::Clock::WallTime time{};
  std::vector<LeftRunningPlugin> leftRunning;

  bool operator==(const AgentStopped&) const = default;
};

struct StatusRecord {
  std::string agentVersion;
  int pid = 0;
  base::Clock::WallTime time{};
  // The health-check period the agent runs with, so a reader can tell a stale record.
  base::Clock::Duration healthCheckInterval{};
  std::vector<PluginStatusEntry> plugins;
  std::optional<ReportOutcome> lastReport;
  // Present in the last record of an agent that stopped cleanly.
  std::optional<AgentStopped> stopped;

  bool operator==(const StatusRecord&) const = default;
};

// The record as one JSON document (times in RFC 3339 UTC, the period in whole seconds).
std::string FormatStatusRecord(const StatusRecord& record);
// The record from its JSON form; an error names what is missing or malformed.
base::Result<StatusRecord> ParseStatusRecord(std::string_view text);

// Whether a plugin entry is where the agent wants it: a plugin switched off locally always
// is, and one with an unknown desired state is unless the record says why it is unknown (the
// metadata could not be had); an enabled one is when its status is running or starting; a
// disabled one when its status is neither.
bool InDesiredState(const PluginStatusEntry& entry);

// Replaces `path` with `content` through a new temporary file in the same folder (created
// exclusively, never through a link planted at its name) and a rename; mode 0644.
base::Status WriteStatusFile(const std::string& path, std::string_view content);

// Writes the record after each pass and logs a failure once per distinct error, so a folder
// that is missing or read-only does not fill the log at every pass.
class StatusFileWriter {
 public:
  // True when the file was written.
  bool Write(const std::string& path, const StatusRecord& record);

 private:
  std::mutex mu_;
  std::set<std::string> logged_;  // guarded by mu_
};

}  // namespace agent
