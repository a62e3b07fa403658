// The agent's handle on one plugin process, as the lifecycle and the health check use it.
#pragma once

#include "base/clock.h"
#include "base/result.h"

namespace agent {

// How a plugin process is signalled when it is killed: SIGTERM to the process, SIGKILL to the
// process, or SIGKILL to its whole process group.
enum class ExecSignal { SigTerm = 0, SigKill = 1, SigKillPGID = 2 };

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Asks the plugin over its RPC contract to stop: whether it stopped, or the call's error.
  // The request has no deadline.
  virtual base::Result<bool> Stop() = 0;
  // Kills the plugin's process with `signal`, giving it up to `hard_stop` to disappear before
  // it is removed by force. Always succeeds.
  virtual void Kill(base::Clock::Duration hard_stop, ExecSignal signal) = 0;
};

}  // namespace agent
