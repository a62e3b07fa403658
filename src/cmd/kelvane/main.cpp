// The agent daemon's process entry.
#include <cstdio>
#include <cstdlib>

#include "agent/common/control/control.h"
#include "agent/common/control/service_logger.h"
#include "agent/entry.h"
#include "base/result.h"

int main(int argc, char** argv) {
  try {
    agent::ServiceMain(argc, argv);
  } catch (...) {
    // Logs "error in starting agent" with the error and the call stack to the agent log, and
    // the same to standard error, before the process ends with status 2.
    control::LogPanic();
    control::PrintPanicToStderr();
    std::fflush(nullptr);
    std::_Exit(2);
  }
  // Kill tasks of the stop sequence and a health-check pass may still be running: end the
  // process here without running static destructors under them. Log lines are written as they
  // are logged; only the C streams need flushing.
  std::fflush(nullptr);
  std::_Exit(0);
}
