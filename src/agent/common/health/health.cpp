/*
 * Turns a plugin state into the name of its enumerator, and a number outside the enumeration, such
 * as 7, into "unknown state: 7".
 */
#include "agent/common/health/health.h"

#include <fmt/format.h>

namespace health {

std::string String(PluginState s) {
  switch (s) {
    case PluginState::notStarted: return "notStarted";
    case PluginState::running: return "running";
    case PluginState::stopped: return "stopped";
    case PluginState::exited: return "exited";
    case PluginState::unknown: return "unknown";
  }
  return fmt::format("unknown state: {}", static_cast<int32_t>(s));
}

}  // namespace health
