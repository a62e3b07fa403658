// A plugin handle whose exit a test announces the way the host client does: the flag first,
// then the exit callbacks, outside the handle's lock.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "agent/plugin.h"
#include "pluginkit/plugin.h"

namespace agent::testing_support {

class ExitingPlugin : public Plugin {
 public:
  const PluginConfig& Config() const override { return config; }
  base::Result<bool> Start() override { return true; }
  base::Result<bool> Stop() override { return true; }
  // Running while alive; the error of a closed connection once exited.
  base::Result<pluginkit::PluginStatus> Status() override {
    if (Exited()) return base::Fail("rpc error: code = Unavailable desc = gone");
    return pluginkit::PluginStatus{"p", "1.0", "running", {}};
  }
  void Kill(base::Clock::Duration, ExecSignal) override {}
  bool Exited() const override {
    std::lock_guard lk(mu);
    return exited;
  }
  void OnExit(std::function<void()> callback) override {
    {
      std::lock_guard lk(mu);
      if (!exited) {
        callbacks.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }
  void Exit() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(mu);
      exited = true;
      run.swap(callbacks);
    }
    for (auto& f : run) f();
  }
  size_t Waiting() const {
    std::lock_guard lk(mu);
    return callbacks.size();
  }

  PluginConfig config;
  mutable std::mutex mu;
  bool exited = false;
  std::vector<std::function<void()>> callbacks;
};

}  // namespace agent::testing_support
