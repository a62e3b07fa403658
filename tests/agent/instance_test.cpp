// The wait after a kill: it ends with the plugin's exit, not at a tick of the clock, and gives
// up with the host client's kill sequence at its timeout.
#include "agent/instance.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "agent/exiting_plugin.h"
#include "agent/lasting_clock.h"
#include "agent/log_capture.h"
#include "base/fake_clock.h"

namespace agent {
namespace {

class WaitForKillTest : public ::testing::Test {
 protected:
  void SetUp() override { log.Install(); }

  // Starts the wait in a task of its own; the clock stands still unless the test moves it.
  std::future<void> Wait(base::Clock::Duration timeout) {
    return std::async(std::launch::async, [this, timeout] {
      waitForKill("demo", plugin, clock, timeout, [this] { client_kills++; });
    });
  }
  // Ends a wait that is stuck, so a failing test still finishes.
  void Unstick(std::future<void>& f) {
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      clock.Advance(std::chrono::hours(1));
      f.wait();
    }
  }

  base::FakeClock& clock = ::testing_support::LastingFakeClock();
  testing_support::LogCapture log;
  testing_support::ExitingPlugin plugin;
  std::atomic<int> client_kills{0};
};

TEST_F(WaitForKillTest, EndsWithTheExitWithoutTheClockMoving) {
  auto f = Wait(std::chrono::seconds(20));
  // Wait until the waiter listens for the exit, then announce it.
  for (int i = 0; i < 10000 && plugin.Waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(plugin.Waiting(), 1u);
  plugin.Exit();
  const bool ended = f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  Unstick(f);
  EXPECT_TRUE(ended) << "the wait did not end with the exit";
  EXPECT_TRUE(log.Has("Plugin demo process has exited."));
  EXPECT_EQ(client_kills, 0);
}

TEST_F(WaitForKillTest, AnExitBeforeTheWaitEndsItAtOnce) {
  plugin.Exit();
  auto f = Wait(std::chrono::seconds(20));
  const bool ended = f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  Unstick(f);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(log.Has("Plugin demo process has exited."));
  EXPECT_EQ(client_kills, 0);
}

TEST_F(WaitForKillTest, APluginStillAliveAtTheTimeoutGetsTheClientsKill) {
  auto f = Wait(std::chrono::seconds(20));
  for (int i = 0; i < 10000 && plugin.Waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock.Advance(std::chrono::seconds(19));
  EXPECT_NE(f.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  clock.Advance(std::chrono::seconds(1));
  const bool ended = f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  Unstick(f);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(log.Has("Plugin demo process is not cleaned up properly."));
  EXPECT_FALSE(log.Has("Plugin demo process has exited."));
  EXPECT_EQ(client_kills, 1);
  // An exit after the wait gave up touches nothing of it.
  plugin.Exit();
  EXPECT_EQ(client_kills, 1);
}

}  // namespace
}  // namespace agent
