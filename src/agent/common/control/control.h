// Process control helpers shared across the agent: the fatal-error reporter that records a
// fatal error before it ends the process, and the randomised sleep before status uploads.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/random.h"

namespace control {

// Records the exception that is ending a task: logs "<message>, err: <error>" and then the
// call stack of the reporting thread. Call it from a catch handler (std::current_exception()
// tells it what is in flight) and rethrow afterwards: it never stops the error itself. Outside
// a handler, or with nothing in flight, it does nothing.
//
//   try { Task(); } catch (...) { control::PrintPanic("task failed"); throw; }
void PrintPanic(std::string_view message);

// PrintPanic with the entry's message, "error in starting agent". The entry runs:
//
//   try { ServiceMain(); } catch (...) { control::LogPanic(); return 2; }
void LogPanic();

// Runs `task`; an exception escaping it is reported with PrintPanic(message) and rethrown
// unchanged.
template <typename F>
decltype(auto) RunReportingPanic(std::string_view message, F&& task) {
  try {
    return std::forward<F>(task)();
  } catch (...) {
    PrintPanic(message);
    throw;
  }
}

// The call stack of the calling thread, one frame a line (exposed for tests).
std::string CallStack();

// Sleeps a random time below `max` (at least 1 ns): reseeds `random` with the clock's wall
// time in nanoseconds, draws the wait, logs "jittering for <wait>" and sleeps on `clock`.
// Returns the wait drawn. A stop request cuts the sleep short.
base::Clock::Duration FullJitterSleep(base::Clock::Duration max, base::Clock& clock = base::RealClock(),
                                      base::Random& random = base::DefaultRandom(), std::stop_token stop = {});

}  // namespace control
