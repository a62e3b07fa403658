/*
 * Backs the injected clock with the system's wall and steady clocks, plus sleeps that a stop token
 * can cut short.
 */
#include "base/clock.h"

#include <thread>

namespace base {
namespace {

class Real final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(MonoTime deadline, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_until(deadline);
      return true;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The wait hands back the predicate, which is false here, so the stop request alone decides:
    // one made right at the deadline counts as an interruption.
    return !cv.wait_until(lk, stop, deadline, [] { return false; }) && !stop.stop_requested();
  }

 protected:
  void WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

Clock& RealClock() {
  static Real clock;
  return clock;
}

}  // namespace base
