// Time is injected: everything that asks "now", sleeps or waits with a deadline takes a Clock,
// so tests drive a FakeClock by hand and run in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace base {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;

  // Sleeps until the monotonic deadline or until `stop` is requested. Returns true when the
  // deadline was reached, false when the sleep was interrupted. Any thread may call it.
  virtual bool SleepUntil(MonoTime deadline, std::stop_token stop = {}) = 0;
  bool SleepFor(Duration d, std::stop_token stop = {}) { return SleepUntil(Monotonic() + d, stop); }

  // Waits on `cv` (with `lock` held) until `pred` holds or the monotonic deadline passes.
  // Returns the last value of `pred`, like std::condition_variable::wait_until.
  template <typename Pred>
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline, Pred pred) {
    while (!pred()) {
      if (Monotonic() >= deadline) return pred();
      WaitOnce(cv, lock, deadline);
    }
    return true;
  }
  template <typename Pred>
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d, Pred pred) {
    return WaitUntil(cv, lock, Monotonic() + d, std::move(pred));
  }

 protected:
  // One bounded wait on `cv`; may return early or spuriously.
  virtual void WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline) = 0;
};

// The process's real clock.
Clock& RealClock();

}  // namespace base
