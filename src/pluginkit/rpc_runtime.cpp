/*
 * Switches off Abseil's mutex deadlock detection for the whole process.
 */
#include "pluginkit/rpc_runtime.h"

#include <absl/synchronization/mutex.h>

namespace pluginkit {

void StopLockOrderChecks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace pluginkit
