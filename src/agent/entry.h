// The process entry: parse the flags, load the configuration, open the log, build the agent
// and its service, then run the service or carry out one control verb.
#pragma once

#include "agent/config/config.h"

namespace agent {

// The start sequence. Returns when the service has stopped or the control verb has been
// performed; a fatal error (base::FatalError) escapes it.
void ServiceMain(int argc, char** argv);

// Opens the log file "agent.log" in the configured log folder; without one, lines keep going
// to standard error.
void initLogger(const AgentConfig* config);

}  // namespace agent
