// The agent's handle on one plugin process, as the lifecycle and the health check use it.
// NewPlugin (agent/instance.h) makes the real ones; tests substitute their own.
#pragma once

#include <functional>
#include <optional>

#include "agent/config/config.h"
#include "base/clock.h"
#include "base/result.h"

namespace pluginkit {
struct PluginStatus;  // pluginkit/plugin.h
}

namespace agent {

// How a plugin process is signalled when it is killed: SIGTERM to the process, SIGKILL to the
// process, or SIGKILL to its whole process group. Any other value acts as SigKill.
enum class ExecSignal { SigTerm = 0, SigKill = 1, SigKillPGID = 2 };

// One launched or reattached plugin process. A handle is never restarted: once Exited() is
// true it is dead and the health check replaces it. Calls may come from several tasks at once
// (the health check, and the stop sequence's task for this plugin).
class Plugin {
 public:
  virtual ~Plugin() = default;

  // The plugin's configuration entry as it was when the handle was made.
  virtual const PluginConfig& Config() const = 0;
  // Asks the plugin to start: whether it started, or the call's error. Refused with
  // "skipping start plugin:[NAME] as agent is stopping" once the agent stops. Every call to a
  // plugin carries the deadline of the settings; one that runs out fails like any other.
  virtual base::Result<bool> Start() = 0;
  // Asks the plugin over its RPC contract to stop: whether it stopped, or the call's error.
  virtual base::Result<bool> Stop() = 0;
  // The plugin's name, version, status and messages, or the call's error.
  virtual base::Result<pluginkit::PluginStatus> Status() = 0;
  // True once the plugin's process has been seen to exit (the host client's exited state).
  virtual bool Exited() const = 0;
  // The pid of the plugin's process when the handle knows it.
  virtual std::optional<int> Pid() const { return std::nullopt; }
  // Runs `callback` once the process has been seen to exit (at once when it already has), in
  // whatever task sees it: the callback must be short and must not call back into the handle.
  // A handle that cannot tell never calls it; waiters then fall back on Exited() and their
  // deadline.
  virtual void OnExit(std::function<void()> callback) { (void)callback; }
  // Kills the plugin's process with `signal`, giving it up to `hard_stop` to disappear before
  // it is removed by force. Always succeeds.
  virtual void Kill(base::Clock::Duration hard_stop, ExecSignal signal) = 0;
};

}  // namespace agent
