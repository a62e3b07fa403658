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
    return 2;
  }
  return 0;
}
