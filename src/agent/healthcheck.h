// The health check: at each pass, bring every configured plugin towards its desired state and
// build one status record per plugin for status reporting.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/common/health/health.h"
#include "agent/config/config.h"
#include "agent/instance.h"
#include "agent/plugin.h"
#include "agent/veltra/instanceagent/plugin.h"
#include "agent/veltra/instancemetadata/instancemetadata.h"
#include "base/result.h"

namespace agent {

class Agent;

// The operations a pass performs; the agent's real ones unless a test replaces them. The
// plugin operations are called from the plugin's own work (one task at a time per plugin, the
// checks of different plugins side by side); updatePluginInfo from the pass's task with the
// agent lock held.
struct PluginRuntime {
  std::function<std::pair<bool, std::string>(const std::string& name, const PluginConfig& entry)> isPluginDisabled;
  std::function<instancemetadata::DesiredState(const std::string& name)> pluginDesiredState;
  std::function<StartedPlugin(const std::string& name, const PluginConfig& entry)> reattachPlugin;
  std::function<StartedPlugin(const std::string& name, const PluginConfig& entry)> startNewPlugin;
  std::function<void(const std::string& name, const PluginConfig& entry)> killOrphans;
  std::function<bool(const std::string& name, Plugin& plugin)> startPlugin;
  std::function<bool(const std::string& name, Plugin& plugin)> stopPlugin;
  // Why desired states came out unknown: the metadata document's read or decoding error, or
  // empty when none is known.
  std::function<std::string()> desiredStateProblem;
  // Hands the records of a reporting pass to status reporting.
  std::function<void(const std::vector<instanceagent::Plugin>& records)> updatePluginInfo;
};

// "status:[S] version:[V] Messages:[M] err:[E]", or without the Messages part when `messages`
// is empty; an absent error prints as "<nil>".
std::string fmtHealthCheck(const std::string& version, const std::string& status, const std::string& messages,
                           const base::Error* err);

// How a plugin in the table was found: the state, its status record and a description.
struct FoundPlugin {
  health::PluginState state = health::PluginState::notStarted;
  instanceagent::Plugin record;
  std::string description;
  // The status call ran out of time while the process was alive.
  bool timedOut = false;
};

}  // namespace agent
