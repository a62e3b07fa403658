// The agent configuration record: where to log, four timing intervals and the plugins to
// supervise, loaded once per process from the first loadable of several candidate files.
// On hosts where the package manager left a newer packaged copy beside the main file, the
// packaged copy is adopted at start with patchkeeper's local `disabled` carried into it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/osinfo/osinfo.h"
#include "base/goformat.h"
#include "base/result.h"

namespace agent {

// Resource limits of one plugin's process tree (`limits` of a plugin, `pluginLimits` for the
// plugins that set none), kept as written: the limits module reads them at each launch.
// Empty means no limit of that kind.
struct PluginLimits {
  std::string Memory;  // memory: a size such as 64M or 1.5G, or a percentage of the RAM
  std::string CPU;     // cpu: a share of one core such as 10% (200% is two cores)
  std::string Tasks;   // tasks: the most processes and threads at once, such as 32

  bool empty() const { return Memory.empty() && CPU.empty() && Tasks.empty(); }
  bool operator==(const PluginLimits&) const = default;
};

struct PluginConfig {
  std::string Exec;                                                       // exec
  std::vector<std::string> Args;                                          // args
  bool Elevated = false;                                                  // elevated
  std::string RunAs;                                                      // runas
  bool Disabled = false;                                                  // disabled
  std::vector<std::map<std::string, std::vector<std::string>>> DisableByOS;  // disableByOs
  std::vector<std::string> DisableByRealm;                                // disableByRealm
  std::vector<std::string> DisableByShape;                                // disableByShape
  std::vector<std::string> EnabledByRegion;                               // enabledByRegion
  PluginLimits Limits;                                                    // limits

  bool operator==(const PluginConfig&) const = default;
};

struct AgentConfig {
  std::string LogDir;                             // logDir
  std::string AgentHardStopInterval;              // agentHardStopInterval
  std::string PluginHardStopInterval;             // pluginHardStopInterval
  std::string PluginHealthCheckInterval;          // pluginHealthCheckInterval
  std::string PluginInfoUpdateInterval;           // pluginInfoUpdateInterval
  std::map<std::string, PluginConfig> Plugins;    // plugins, by plugin name
  PluginLimits DefaultPluginLimits;               // pluginLimits: for each kind a plugin leaves unset

  // The intervals as durations, converted at each call: a missing or malformed text gives
  // 25 s, 20 s, 600 s and 6 h respectively (with a debug line each time).
  base::Duration getAgentHardStopInterval() const;
  base::Duration getPluginHardStopInterval() const;
  base::Duration getHealthCheckInterval() const;
  base::Duration getPluginInfoUpdateInterval() const;

  bool operator==(const AgentConfig&) const = default;
};

// Where the configuration comes from. FromProcess() fills it for the running agent.
struct ConfigSources {
  std::string flag_path;      // the agent-config flag; empty when not set
  std::string main_file;      // /etc/kelvane/agent.yml
  std::string packaged_file;  // /etc/kelvane/agent.yml.rpmnew
  std::string exe_dir;        // folder of the running executable
  std::string work_dir;       // current working folder
  std::function<osinfo::NameVersion()> os_name_version = osinfo::GetOsNameVersion;

  // Paths from base::GetCommandLine() and base::GetSettings(), the executable's folder from
  // the settings' self_exe link and the working folder. Fails when either folder cannot be
  // determined.
  static base::Result<ConfigSources> FromProcess();

  // The candidates in the order they are tried.
  std::vector<std::string> Candidates() const;
};

// The process's configuration record, loaded on the first call (other callers wait for it)
// from ConfigSources::FromProcess(). Throws base::FatalError when no candidate loads or the
// merge of a packaged copy cannot be completed.
const AgentConfig& GetAgentConfig();

// Forgets the loaded record; the next GetAgentConfig loads again, from `sources` when given.
void ResetAgentConfigForTest(std::optional<ConfigSources> sources = std::nullopt);

// Loads the configuration as GetAgentConfig does, without touching the process's record.
// Throws base::FatalError as GetAgentConfig does.
AgentConfig loadAgentConfig(const ConfigSources& sources);

// Decodes the first YAML document of `path` into `config`. An unreadable file, no document,
// invalid YAML or a value of the wrong type is an error; keys are matched exactly and
// unknown keys are ignored.
base::Status loadConfig(const std::string& path, AgentConfig& config);

// Replaces the contents of the existing file `path` with `config` as one YAML document
// (every field, plugins in name order). A missing file is an error and is not created.
base::Status UpdateConfig(const std::string& path, const AgentConfig& config);

// The YAML text UpdateConfig writes.
std::string formatConfig(const AgentConfig& config);

// The packaged copy at `path` loaded into a fresh record when the OS qualifies for the
// merge (name "Corvex Linux Server" or a version starting with 6 or 7) and the copy exists
// and loads; nothing otherwise.
std::optional<AgentConfig> isConfigMergeNeeded(const std::string& path, const osinfo::NameVersion& os);

// The packaged record with patchkeeper's `disabled` taken from the current record when both
// have an entry for it.
AgentConfig mergeConfig(const AgentConfig& current, AgentConfig packaged);

}  // namespace agent
