#include "pluginkit/rpc_runtime.h"

#include <cstdlib>

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>

namespace {

// Debian's build of the RPC library's base library keeps a lock-order graph and ends the
// process when two locks were ever taken in both orders, deadlock or not; that graph is what
// grew the agent's memory. Taking two locks in both orders is harmless once the checks are off.
TEST(RpcRuntimeTest, LockOrderChecksAreOff) {
  EXPECT_EXIT(
      {
        pluginkit::StopLockOrderChecks();
        absl::Mutex a;
        absl::Mutex b;
        {
          absl::MutexLock la(&a);
          absl::MutexLock lb(&b);
        }
        {
          absl::MutexLock lb(&b);
          absl::MutexLock la(&a);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
