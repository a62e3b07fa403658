// The process entry: parse the flags, load the configuration, open the log, build the agent
// and its service, then run the service or carry out one control verb.
#pragma once

#include "agent/config/config.h"

namespace agent {

// Makes a write to a pipe or socket whose reader has gone fail with EPIPE instead of ending
// the process: a closed standard error must cost log lines, not the agent and the supervision
// of its plugins. The signal is caught by an empty handler rather than ignored, so programs
// the agent starts get the default handling back when they are executed.
void IgnoreBrokenPipe();

// The start sequence (it begins with IgnoreBrokenPipe). Returns when the service has stopped or the control verb has been
// performed; a fatal error (base::FatalError) escapes it.
void ServiceMain(int argc, char** argv);

// Opens the log file "agent.log" in the configured log folder; without one, lines keep going
// to standard error.
void initLogger(const AgentConfig* config);

}  // namespace agent
