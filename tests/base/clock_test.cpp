/*
 * Exercises timed sleeps, condition waits and deadline arithmetic, mostly on a clock whose time
 * the test moves by hand, so hours pass without real delay. Blocking calls run on a second thread
 * while the test thread advances time or requests a stop, then joins before the final checks. A
 * sleep yields true when its deadline is reached and false when it is interrupted.
 */
#include "base/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(FakeClock, SleepEndsOnlyWhenTimeIsAdvancedPastTheDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::jthread t([&] {
    EXPECT_TRUE(clock.SleepFor(std::chrono::seconds(10)));
    woke = true;
  });
  // If time moved before the sleeper registered, its deadline would be 19 s instead of 10 s and
  // the join below would hang.
  ASSERT_TRUE(clock.WaitUntilSleepers(1));
  clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(woke.load());
  clock.Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(FakeClock, StopTokenInterruptsASleep) {
  FakeClock clock;
  std::stop_source stop;
  // Starts true so that only the interrupted sleep can make it false; it is read after the join,
  // so it needs no atomic.
  bool result = true;
  std::jthread t([&] { result = clock.SleepFor(std::chrono::hours(2), stop.get_token()); });
  ASSERT_TRUE(clock.WaitUntilSleepers(1));
  stop.request_stop();
  t.join();
  EXPECT_FALSE(result);
}

TEST(FakeClock, WaitForTimesOutOnFakeTime) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  bool got = true;
  std::jthread t([&] {
    std::unique_lock lk(mu);
    // The predicate never holds, so only the timeout can end this wait.
    got = clock.WaitFor(cv, lk, std::chrono::seconds(2), [] { return false; });
    done = true;
  });
  // The waiter computes its deadline when it starts, so keep moving time until it gives up.
  while (!done) clock.Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(got);
}

TEST(SaturatingAdd, HoldsAtTheEndsOfTheRange) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using TP = Clock::MonoTime;
  struct Case {
    TP t;
    nanoseconds d;
    TP want;
  };
  // 2562047 hours is about 2837 s short of the nanosecond maximum, so adding it to 3600 s must
  // clamp.
  const std::vector<Case> cases = {
      {TP(seconds(5)), seconds(-3), TP(seconds(2))},
      {TP::max() - nanoseconds(1), nanoseconds(1), TP::max()},
      {TP::max() - nanoseconds(1), nanoseconds(2), TP::max()},
      {TP(seconds(3600)), std::chrono::hours(2562047), TP::max()},
      {TP(seconds(1)), nanoseconds::max(), TP::max()},
      {TP::min() + nanoseconds(1), nanoseconds(-2), TP::min()},
      {TP(seconds(-1)), nanoseconds::min(), TP::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SaturatingAdd(c.t, c.d), c.want) << c.t.time_since_epoch().count() << " + " << c.d.count();
  }
}

TEST(FakeClock, TheLongestSleepsDoNotWrapIntoThePast) {
  FakeClock clock;
  clock.Advance(std::chrono::hours(1));
  std::stop_source stop;
  stop.request_stop();  // returns at once, telling whether the deadline was already reached
  for (Clock::Duration d : {Clock::Duration::max(), Clock::Duration(std::chrono::hours(2562047))}) {
    EXPECT_FALSE(clock.SleepFor(d, stop.get_token())) << d.count();
  }
}

TEST(RealClock, InterruptedSleepReturnsFalse) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(RealClock().SleepFor(std::chrono::hours(1), stop.get_token()));
  EXPECT_TRUE(RealClock().SleepFor(std::chrono::nanoseconds(1)));
}

}  // namespace
}  // namespace base
