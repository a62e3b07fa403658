/*
 * Moves between not started, running and stopped under one mutex, which covers the state, the time
 * it was entered and the count of starts. Start and Stop make the changes and log each one; Status
 * turns the same fields into a report without changing them.
 */
#include "example_plugin.h"

#include <fmt/format.h>

#include "base/goformat.h"

namespace example {

ExamplePlugin::ExamplePlugin(base::Clock& clock, std::shared_ptr<base::LeveledLogger> log)
    : clock_(clock), log_(std::move(log)), since_(clock.Now()) {}

base::Result<bool> ExamplePlugin::Start() {
  std::lock_guard lk(mu_);
  // A repeated start leaves since_ and starts_ alone, so the reported time stays that of the real
  // start.
  if (state_ == State::kRunning) {
    log_->Log(base::LogLevel::kDebug, "start requested while running");
    return true;
  }
  state_ = State::kRunning;
  since_ = clock_.Now();
  ++starts_;
  log_->Log(base::LogLevel::kInfo, "example plugin started", {"starts", std::to_string(starts_)});
  return true;
}

base::Result<bool> ExamplePlugin::Stop() {
  std::lock_guard lk(mu_);
  switch (state_) {
    case State::kNotStarted:
      log_->Log(base::LogLevel::kWarn, "stop requested before any start");
      return false;
    case State::kStopped:
      // A second stop succeeds silently and keeps the time of the first.
      return true;
    case State::kRunning:
      break;
  }
  state_ = State::kStopped;
  since_ = clock_.Now();
  log_->Log(base::LogLevel::kInfo, "example plugin stopped");
  return true;
}

// Holding mu_ throughout keeps the state and its time from the same transition.
base::Result<pluginkit::PluginStatus> ExamplePlugin::Status() {
  std::lock_guard lk(mu_);
  pluginkit::PluginStatus s{std::string(kName), std::string(kVersion), "", {}};
  std::string since = base::FormatTime(since_, base::TimeLayout::kRFC3339, /*utc=*/true);
  switch (state_) {
    case State::kNotStarted:
      s.status = "notStarted";
      break;
    case State::kRunning:
      s.status = "running";
      s.messages.push_back(fmt::format("running since {}", since));
      break;
    case State::kStopped:
      s.status = "stopped";
      s.messages.push_back(fmt::format("stopped since {}", since));
      break;
  }
  log_->Log(base::LogLevel::kTrace, "status requested", {"status", s.status});
  return s;
}

}  // namespace example
