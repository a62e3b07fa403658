// Exit-driven relaunch: a plugin that dies on its own is checked again shortly after its exit
// instead of at the next health-check pass. The delay grows for a plugin that keeps dying, so
// a crash loop neither storms nor gives up.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/plugin.h"
#include "base/clock.h"

namespace agent {

class ExitRelaunch {
 public:
  // The delay of the second exit in a row of short runs; it doubles from there.
  static constexpr std::chrono::seconds kFirstDelay{1};
  // A run at least this long counts as a recovery: the next exit is checked at once again.
  static constexpr std::chrono::seconds kSteadyRun{60};

  // The delay before the check that follows an exit: none (at once) after the first exit or
  // after a run of kSteadyRun or more; after a short run kFirstDelay when the last check was
  // at once, otherwise twice `previous`; never more than `cap`.
  static base::Clock::Duration NextDelay(std::optional<base::Clock::Duration> previous, base::Clock::Duration run,
                                         base::Clock::Duration cap);

  // `check(name)` runs in the relaunch task when a plugin's delay has passed; `cap` is the
  // health-check period. A disabled relaunch watches nothing.
  ExitRelaunch(base::Clock& clock, base::Clock::Duration cap, bool enabled,
               std::function<void(const std::string& name)> check);
  // Ends the relaunch task (it may be in the middle of a check).
  ~ExitRelaunch();
  ExitRelaunch(const ExitRelaunch&) = delete;
  ExitRelaunch& operator=(const ExitRelaunch&) = delete;

  bool Enabled() const { return enabled_; }
  // The handle just stored under `name`: its exit schedules a check, unless the agent ended
  // it itself (Expect) or stopped watching first (Stop).
  void Watch(const std::string& name, const std::shared_ptr<Plugin>& plugin);
  // The agent is ending `plugin` itself (a desired Disable): its exit is not a crash.
  void Expect(const Plugin& plugin);
  // For good: pending checks are dropped and exits are no longer watched (the agent stops).
  void Stop();
  // When the relaunch task sleeps until, while it waits for a due check (tests).
  std::optional<base::Clock::MonoTime> SleepingUntil() const;
  // How many checks have run to their end (tests).
  int ChecksRun() const;

  struct State;

 private:
  base::Clock& clock_;
  bool enabled_;
  std::shared_ptr<State> state_;
};

// Whether exit-driven relaunch is on: the settings' exit_relaunch (KELVANE_EXIT_RELAUNCH).
bool ExitRelaunchEnabled();

}  // namespace agent
