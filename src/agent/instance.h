// Plugin instances: making an agent::Plugin by launching a configured plugin or reattaching
// to the process an earlier agent launched, and the helper operations the health check calls.
// Handles are made and driven by the health-check task one plugin at a time; at shutdown the
// stop sequence calls Stop and Kill of every handle in parallel.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/executor.h"
#include "agent/limits/limits.h"
#include "agent/plugin.h"
#include "base/clock.h"
#include "base/leveled_log.h"
#include "base/result.h"

namespace agent {

// The deadline of every Start, Stop and Status call to a plugin unless the settings give
// another.
inline constexpr std::chrono::seconds kDefaultPluginCallTimeout{30};

// What NewPlugin takes from its surroundings; the defaults are the running agent's.
struct PluginOptions {
  // Waits of Kill run on this clock.
  base::Clock* clock = &base::RealClock();
  // The agent stopping flag; IsAgentStopping when empty.
  std::function<bool()> stopping;
  // The plugin's logger by name; logger::GetPluginLogger when empty. A null logger lets the
  // host client write the plugin's output to standard error.
  std::function<std::shared_ptr<base::LeveledLogger>(const std::string& name)> plugin_logger;
  // Programs and scope rules of the launch forms; ExecutorEnv::FromSettings() when unset.
  std::optional<ExecutorEnv> executor_env;
  // The process table the host client checks a recorded pid against; the settings' when empty.
  std::string proc_root;
  // Where plugins with resource limits get their cgroups; limits::Default() when null.
  limits::Manager* limits = nullptr;
};

// Makes the handle of plugin `name`: launches its command (reattach false) or reconnects to
// the process of its reattach record (reattach true), connects, dispenses "AgentPlugin" and,
// for a whitelisted plugin, saves its reattach record. Errors:
//   "skipping creating plugin:[NAME] as agent is stopping" (checked before the launch, and
//     again after it: a launched plugin that is not whitelisted is then killed);
//   an exec that is empty or begins with "-" (it would be read as an option of sudo);
//   the reattach cache's error; the plugin host client's handshake or connection error.
base::Result<std::shared_ptr<Plugin>> NewPlugin(const std::string& name, const PluginConfig& config, bool reattach,
                                                const PluginOptions& options = {});

// NewPlugin in reattach mode; a failure is logged as "error reattaching plugin[NAME] ERR".
base::Result<std::shared_ptr<Plugin>> reattachPlugin(const std::string& name, const PluginConfig& config,
                                                     const PluginOptions& options = {});

// What startNewPlugin hands back: the handle (possibly null) and the error (possibly none).
// A handle comes back together with an error when the plugin's Start call failed; the
// caller keeps it all the same.
struct StartedPlugin {
  std::shared_ptr<Plugin> plugin;
  std::optional<base::Error> error;
};

// Launches the plugin afresh and asks it to start. A plugin whose Start answers false is
// killed (the host client's kill sequence) and dropped: null and "plugin:[NAME] failed to
// start". A plugin that cannot be created gives null and the creation error.
StartedPlugin startNewPlugin(const std::string& name, const PluginConfig& config, const PluginOptions& options = {});

// Asks a live plugin to start or stop, logging the outcome; the answer, false on error.
bool startPlugin(const std::string& name, Plugin& plugin);
bool stopPlugin(const std::string& name, Plugin& plugin);

// The wait of Plugin::Kill: returns as soon as the process has exited (Plugin::OnExit, or
// Exited() whenever the clock wakes the wait), and at `timeout` runs the host client's kill
// sequence if it has not.
void waitForKill(const std::string& name, Plugin& plugin, base::Clock& clock, base::Clock::Duration timeout,
                 const std::function<void()>& client_kill);

// Pids of the processes that live plugin handles hold (launched or reattached, not yet seen
// to exit). Orphan clean-up never touches them.
std::vector<pid_t> LivePluginPids();

}  // namespace agent
