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

// Puts every thread of the process on one malloc arena, unless the environment chose a number
// (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES). The agent starts a thread
// for every health-check pass and several for every plugin launch; with the default (eight
// arenas a core) those threads spread over up to sixteen arenas on two cores, each keeping
// free memory of its own, and the pages they touch kept growing the agent's resident memory
// over months of passes and relaunches. The agent's threads seldom allocate at the same time,
// so sharing one arena costs it little. Call before the process starts any thread.
void LimitMallocArenas();
// The number of malloc arenas the process has (from malloc_info); for the memory benchmark and
// tests.
int MallocArenas();

// The start sequence (it begins with LimitMallocArenas, pluginkit::StopLockOrderChecks,
// pluginkit::UseOneThreadEventEngine and IgnoreBrokenPipe). Returns when the service has stopped or the control verb has been
// performed; a fatal error (base::FatalError) escapes it.
void ServiceMain(int argc, char** argv);

// Opens the log file "agent.log" in the configured log folder; without one, lines keep going
// to standard error.
void initLogger(const AgentConfig* config);

}  // namespace agent
