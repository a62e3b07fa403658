// The state a health-check pass finds a plugin in.
#pragma once

#include <cstdint>
#include <string>

namespace health {

enum class PluginState : int32_t {
  notStarted = 0,
  running = 1,
  stopped = 2,
  exited = 3,
  unknown = 4,
};

// "notStarted", "running", "stopped", "exited", "unknown", or "unknown state: N".
std::string String(PluginState s);

}  // namespace health
