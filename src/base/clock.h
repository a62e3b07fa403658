// Time is injected: everything that asks "now", sleeps or waits with a deadline takes a Clock,
// so tests drive a FakeClock by hand and run in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace base {

// `t + d`, held at the ends of the time point's range instead of wrapping around: any
// duration the configuration accepts (up to 2562047h) added to "now" is a time far ahead
// or far behind, never one on the other side of the epoch.
template <typename Clk, typename Dur>
std::chrono::time_point<Clk, Dur> SaturatingAdd(std::chrono::time_point<Clk, Dur> t, std::chrono::nanoseconds d) {
  using TP = std::chrono::time_point<Clk, Dur>;
  using Rep = typename Dur::rep;
  // Rounded towards zero, so a step finer than the time point's tick is no step.
  const Rep step = std::chrono::duration_cast<Dur>(d).count();
  Rep sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), step, &sum)) return step > 0 ? TP::max() : TP::min();
  return TP(Dur(sum));
}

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
  bool SleepFor(Duration d, std::stop_token stop = {}) { return SleepUntil(SaturatingAdd(Monotonic(), d), stop); }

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
    return WaitUntil(cv, lock, SaturatingAdd(Monotonic(), d), std::move(pred));
  }

 protected:
  // One bounded wait on `cv`; may return early or spuriously.
  virtual void WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline) = 0;
};

// The process's real clock.
Clock& RealClock();

}  // namespace base
