// The example plugin: a model for plugin authors. It keeps a small state machine behind the
// three operations of KelvanePlugin and logs every transition on standard error.
//
//   notStarted --Start--> running --Stop--> stopped --Start--> running ...
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pluginkit/plugin.h"
#include "base/clock.h"
#include "base/leveled_log.h"

namespace example {

inline constexpr std::string_view kName = "example";
inline constexpr std::string_view kVersion = "1.0.0";

class ExamplePlugin : public pluginkit::KelvanePlugin {
 public:
  enum class State { kNotStarted, kRunning, kStopped };

  ExamplePlugin(base::Clock& clock, std::shared_ptr<base::LeveledLogger> log);

  // Starts the plugin's work. Starting a running plugin changes nothing and succeeds.
  base::Result<bool> Start() override;
  // Stops the work. A plugin that never started has nothing to stop and answers false.
  base::Result<bool> Stop() override;
  // Name "example", version kVersion, the state as "notStarted", "running" or "stopped", and
  // one message saying since when the plugin is in that state (none before the first start).
  base::Result<pluginkit::PluginStatus> Status() override;

 private:
  base::Clock& clock_;
  std::shared_ptr<base::LeveledLogger> log_;
  std::mutex mu_;
  State state_ = State::kNotStarted;  // guarded by mu_
  base::Clock::WallTime since_;       // guarded by mu_; when state_ was entered
  int starts_ = 0;                    // guarded by mu_
};

}  // namespace example
