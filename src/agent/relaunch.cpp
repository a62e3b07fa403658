#include "agent/relaunch.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/goformat.h"
#include "base/log.h"
#include "base/settings.h"

namespace agent {

struct ExitRelaunch::State : std::enable_shared_from_this<ExitRelaunch::State> {
  explicit State(base::Clock& c) : clock(c) {}

  struct Watched {
    const Plugin* raw = nullptr;  // identifies the handle in its exit callback
    base::Clock::MonoTime since{};
    bool expected = false;
    std::optional<base::Clock::Duration> delay;  // of the last exit-driven check
    std::optional<base::Clock::MonoTime> due;
  };

  base::Clock& clock;
  base::Clock::Duration cap{};
  std::function<void(const std::string&)> check;

  mutable std::mutex mu;
  std::map<std::string, Watched> watched;           // guarded by mu
  bool stopped = false;                             // guarded by mu
  std::stop_source wake;                            // guarded by mu; renewed before each sleep
  std::optional<base::Clock::MonoTime> sleeping;    // guarded by mu
  std::thread task;                                 // guarded by mu; started at the first exit
  int checks_run = 0;                               // guarded by mu

  void Exited(const std::string& name, const Plugin* raw) {
    std::lock_guard lk(mu);
    if (stopped) return;
    auto it = watched.find(name);
    // An exit is ignored when it comes from a handle since replaced under this name, was announced
    // through Expect, or already has a check pending.
    if (it == watched.end() || it->second.raw != raw || it->second.expected || it->second.due) return;
    Watched& w = it->second;
    const auto now = clock.Monotonic();
    w.delay = NextDelay(w.delay, now - w.since, cap);
    w.due = now + *w.delay;
    base::Logf("plugin:[{}] exited, checking it again in {}", name, base::FormatDuration(*w.delay));
    if (!task.joinable()) {
      task = std::thread([self = shared_from_this()] { self->Run(); });
    } else {
      wake.request_stop();
    }
  }

  void Run() {
    std::unique_lock lk(mu);
    while (!stopped) {
      std::optional<base::Clock::MonoTime> next;
      for (const auto& [_, w] : watched) {
        if (w.due && (!next || *w.due < *next)) next = w.due;
      }
      // A stop source stays stopped once used, so each round needs a new one. It is made under the
      // mutex: an exit arriving between the unlock and the sleep stops this very token, and the
      // wake-up is not lost.
      wake = std::stop_source();
      std::stop_token token = wake.get_token();
      sleeping = next;
      lk.unlock();
      clock.SleepUntil(next ? *next : base::SaturatingAdd(clock.Monotonic(), std::chrono::hours(1)), token);
      lk.lock();
      sleeping.reset();
      const auto now = clock.Monotonic();
      // Names are copied because the check runs unlocked, when Watch or Stop may change the map.
      std::vector<std::string> due;
      for (auto& [name, w] : watched) {
        if (w.due && *w.due <= now) {
          // Cleared before the check so that another exit can be scheduled while it runs.
          w.due.reset();
          due.push_back(name);
        }
      }
      for (const std::string& name : due) {
        if (stopped) break;
        lk.unlock();
        check(name);
        lk.lock();
        ++checks_run;
      }
    }
  }
};

base::Clock::Duration ExitRelaunch::NextDelay(std::optional<base::Clock::Duration> previous,
                                              base::Clock::Duration run, base::Clock::Duration cap) {
  // The first exit (or one after a steady run) is checked at once; the exits that follow a
  // short run wait kFirstDelay, then twice as long each time, up to the cap.
  if (!previous || run >= kSteadyRun) return base::Clock::Duration::zero();
  base::Clock::Duration d = kFirstDelay;
  if (*previous > base::Clock::Duration::zero()) d = *previous > cap / 2 ? cap : *previous * 2;
  return std::min(d, cap);
}

ExitRelaunch::ExitRelaunch(base::Clock& clock, base::Clock::Duration cap, bool enabled,
                           std::function<void(const std::string& name)> check)
    : clock_(clock), enabled_(enabled), state_(std::make_shared<State>(clock)) {
  state_->cap = std::max<base::Clock::Duration>(cap, kFirstDelay);
  state_->check = std::move(check);
}

ExitRelaunch::~ExitRelaunch() {
  Stop();
  std::thread task;
  {
    std::lock_guard lk(state_->mu);
    // Moved out so the join happens without the mutex, which Run needs in order to finish.
    task = std::move(state_->task);
  }
  if (!task.joinable()) return;
  // The last owner of the agent may be the relaunch task itself, at the end of a check.
  if (task.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself; its own reference keeps the state alive until Run sees
    // `stopped` and returns.
    task.detach();
  } else {
    task.join();
  }
}

void ExitRelaunch::Watch(const std::string& name, const std::shared_ptr<Plugin>& plugin) {
  if (!enabled_ || !plugin) return;
  {
    // The lock must end before OnExit, which may run the callback at once, and Exited takes the
    // same mutex.
    std::lock_guard lk(state_->mu);
    if (state_->stopped) return;
    // An existing entry keeps its delay, so the back-off carries over to the replacement handle.
    State::Watched& w = state_->watched[name];
    w.raw = plugin.get();
    w.since = clock_.Monotonic();
    w.expected = false;
    w.due.reset();
  }
  // The callback holds the state weakly and the handle not at all: the handle owns it.
  plugin->OnExit([weak = std::weak_ptr<State>(state_), name, raw = plugin.get()] {
    if (auto s = weak.lock()) s->Exited(name, raw);
  });
}

// Must come before the exit is seen: it does not cancel a check already due. The mark lasts until
// the next Watch of that name.
void ExitRelaunch::Expect(const Plugin& plugin) {
  std::lock_guard lk(state_->mu);
  for (auto& [_, w] : state_->watched) {
    if (w.raw == &plugin) w.expected = true;
  }
}

// Ends the sleep but does not wait for a check in progress; the destructor does the joining.
void ExitRelaunch::Stop() {
  std::lock_guard lk(state_->mu);
  state_->stopped = true;
  state_->watched.clear();
  state_->wake.request_stop();
}

std::optional<base::Clock::MonoTime> ExitRelaunch::SleepingUntil() const {
  std::lock_guard lk(state_->mu);
  return state_->sleeping;
}

int ExitRelaunch::ChecksRun() const {
  std::lock_guard lk(state_->mu);
  return state_->checks_run;
}

// On by default: an empty or unknown value counts as enabled.
bool ExitRelaunchEnabled() {
  std::string v = base::GetSettings().exit_relaunch;
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v != "off" && v != "false" && v != "no" && v != "0";
}

}  // namespace agent
