// Status reporting: the records of a reporting pass, cut to the service's limits, go to the
// instance-agent service in one signed UpdateAgentPluginDetails request, unless nothing that
// matters changed since the last accepted report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/status.h"
#include "agent/veltra/instanceagent/plugin.h"
#include "base/clock.h"

namespace agent {

inline constexpr std::size_t kMaxStatusBytes = 128;
inline constexpr std::size_t kMaxVersionBytes = 128;
inline constexpr std::size_t kMaxMessageBytes = 1024;

// Cuts Status and Version to 128 bytes and Message to 1024 bytes, in place. A cut may fall
// inside a UTF-8 character; the JSON writer turns the broken tail into U+FFFD.
void trimPluginInfo(std::vector<instanceagent::Plugin>& plugins);

// Same length, and the records at the same positions have equal Name, Version and Status.
// Logs the first differing pair.
bool equal(const std::vector<instanceagent::Plugin>& cached, const std::vector<instanceagent::Plugin>& plugins);

// The last report that got an answer below 400.
struct pluginInfoCache {
  std::vector<instanceagent::Plugin> lastList;
  int lastStatus = 0;  // 0 before any report
  std::optional<base::Clock::WallTime> lastTime;

  // True when the last answer was 204, the records are equal and less than `interval` has
  // passed since that answer.
  bool canSkipUpload(const std::vector<instanceagent::Plugin>& plugins, base::Clock::Duration interval,
                     base::Clock::WallTime now) const;
};

}  // namespace agent
