// The agent daemon's process entry.
#include <cstdio>
#include <cstdlib>

#include "agent/common/control/control.h"
#include "agent/common/control/service_logger.h"
#include "agent/entry.h"
#include "base/result.h"
#include "cmd/kelvane/rpc_executors.h"
#include "pluginkit/rpc_runtime.h"

int main(int argc, char** argv) {
  // The RPC library's first initialisation in the process, without its executor threads: what
  // the entry sets up first for the threads and RPC objects to come goes before it (the library
  // starts threads of its own as it initialises), and the entry does it again, to no further
  // effect.
  agent::LimitMallocArenas();
  pluginkit::StopLockOrderChecks();
  pluginkit::UseOneThreadEventEngine();
  kelvane::StopRpcExecutors();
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
