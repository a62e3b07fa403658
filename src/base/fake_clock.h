// A clock that moves only when a test moves it. Sleepers wake when Advance passes their
// deadline; WaitUntilSleepers lets a test wait until the code under test is asleep.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace base {

class FakeClock : public Clock {
 public:
  // Starts at 2024-05-01T10:20:30Z unless told otherwise.
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1714558830)))
      : wall_start_(start) {}

  WallTime Now() const override {
    std::lock_guard lk(mu_);
    return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
  }
  MonoTime Monotonic() const override {
    std::lock_guard lk(mu_);
    return MonoTime(elapsed_);
  }

  bool SleepUntil(MonoTime deadline, std::stop_token stop = {}) override {
    // Registered before taking mu_: a stop already requested runs the callback at once.
    std::stop_callback wake(stop, [this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return MonoTime(elapsed_) >= deadline || stop.stop_requested(); });
    --sleepers_;
    return MonoTime(elapsed_) >= deadline;
  }

  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    elapsed_ += d;
    cv_.notify_all();
  }
  void SetWall(WallTime t) {
    std::lock_guard lk(mu_);
    wall_start_ = t - std::chrono::duration_cast<WallTime::duration>(elapsed_);
  }

  // Number of threads asleep in SleepUntil right now.
  int Sleepers() const {
    std::lock_guard lk(mu_);
    return sleepers_;
  }
  // Blocks (in real time, up to `timeout`) until at least `n` threads sleep on this clock.
  bool WaitUntilSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
  }

 protected:
  void WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime) override {
    // The waiter's condition variable is not ours, so poll it briefly in real time; the
    // caller re-checks its predicate and the fake deadline after every return.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  WallTime wall_start_;            // guarded by mu_
  Duration elapsed_{0};            // guarded by mu_
  int sleepers_ = 0;               // guarded by mu_
};

}  // namespace base
