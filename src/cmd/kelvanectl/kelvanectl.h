// kelvanectl: the operator's view of the agent on this machine (the status record the agent
// writes after each health-check pass) and an offline check of its configuration file.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "base/clock.h"

namespace kelvanectl {

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFindings = 1;  // status: a plugin not in its desired state; check-config: findings
inline constexpr int kExitUsage = 2;     // also check-config: the configuration does not load
inline constexpr int kExitStale = 3;     // status: the record is missing, unreadable or stale
inline constexpr int kExitStopped = 4;   // status: the agent's last record says it stopped

// Runs the program with `args` (without the program name); gives the exit status.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         base::Clock& clock = base::RealClock());

// The findings of check-config for a loaded configuration, one line each, and the notes
// (plugins on the reattach whitelist) that are not faults.
struct ConfigFindings {
  std::vector<std::string> findings;
  std::vector<std::string> notes;
};
ConfigFindings CheckConfig(const agent::AgentConfig& config);

}  // namespace kelvanectl
