// How fast the agent gets a plugin back and lets one go, on real plugin processes:
//   - kill through the agent: Plugin::Kill (SIGKILL to the group) to its "process has exited";
//   - the stop sequence with three running plugins;
//   - a SIGKILLed plugin running again (a new handle, handshake done and Start answered), with
//     the default 600 s health-check period, so only its exit can bring it back in time;
//   - the launches in the first minute of a plugin that exits 20 ms after every Start.
// Each copies its plugin into a folder of its own and reports medians in milliseconds.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/agent.h"
#include "agent/instance.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"

namespace {

using namespace std::chrono_literals;

std::string BuildDir() {
  const char* d = std::getenv("KELVANE_BUILD_DIR");
  return d != nullptr ? d : "build";
}

class NullLogger : public base::LeveledLogger {
 public:
  std::string Name() const override { return "plugin"; }
  std::shared_ptr<base::LeveledLogger> Named(std::string_view) const override { return std::make_shared<NullLogger>(); }
  bool Enabled(base::LogLevel) const override { return false; }
  void Log(base::LogLevel, std::string_view, const std::vector<std::string>&, const std::source_location&) override {}
};

class NullSink : public base::LogSink {
 public:
  base::Status Write(std::string_view) override { return {}; }
};

double Millis(base::Clock::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A temporary folder with its own reattach folder and copies of the plugin programs.
struct Sandbox {
  Sandbox() {
    std::string tmpl = "/tmp/kvr.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    std::filesystem::create_directory(dir + "/reattach");
    base::Settings s = base::GetSettings();
    s.reattach_dir = dir + "/reattach";
    base::SetSettings(s);
    base::log::SetSink(std::make_shared<NullSink>());
  }
  ~Sandbox() {
    std::filesystem::remove_all(dir);
    base::log::SetSink(nullptr);
  }
  std::string Copy(const std::string& program, const std::string& name) {
    std::filesystem::copy_file(BuildDir() + "/" + program, dir + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
    return dir + "/" + name;
  }
  std::string dir;
};

agent::PluginOptions Quiet() {
  agent::PluginOptions o;
  o.stopping = [] { return false; };
  o.plugin_logger = [](const std::string&) { return std::make_shared<NullLogger>(); };
  return o;
}

void BM_KillThroughAgent(benchmark::State& state) {
  Sandbox box;
  agent::PluginConfig cfg;
  cfg.Exec = box.Copy("bin/kelvane-example-plugin", "killed");
  std::vector<double> ms;
  for (auto _ : state) {
    auto p = agent::startNewPlugin("killed", cfg, Quiet());
    if (!p.plugin || p.error) {
      state.SkipWithError("launch failed");
      break;
    }
    auto t0 = base::RealClock().Monotonic();
    p.plugin->Kill(20s, agent::ExecSignal::SigKillPGID);
    auto t1 = base::RealClock().Monotonic();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ms.push_back(Millis(t1 - t0));
  }
  state.counters["kill_p50_ms"] = Median(ms);
}
BENCHMARK(BM_KillThroughAgent)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_StopThreePlugins(benchmark::State& state) {
  Sandbox box;
  agent::AgentConfig config;
  for (const char* n : {"one", "two", "three"}) config.Plugins[n].Exec = box.Copy("bin/kelvane-example-plugin", n);
  std::vector<double> ms;
  for (auto _ : state) {
    agent::Agent::Options o;
    o.close_logger = [] {};
    o.status_record = false;
    auto a = agent::newAgent(config, o);
    bool ok = true;
    for (const auto& [name, entry] : config.Plugins) {
      auto p = agent::startNewPlugin(name, entry, Quiet());
      ok = ok && p.plugin && !p.error;
      if (p.plugin) a->SetPlugin(name, p.plugin);
    }
    if (!ok) {
      state.SkipWithError("launch failed");
      break;
    }
    auto t0 = base::RealClock().Monotonic();
    a->StopSequence();
    auto t1 = base::RealClock().Monotonic();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ms.push_back(Millis(t1 - t0));
  }
  state.counters["stop3_p50_ms"] = Median(ms);
}
BENCHMARK(BM_StopThreePlugins)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// An agent whose passes launch the real plugin; metadata and reports are left out.
std::shared_ptr<agent::Agent> RealAgent(const agent::AgentConfig& config) {
  agent::Agent::Options o;
  o.close_logger = [] {};
  o.status_record = false;
  o.runtime.isPluginDisabled = [](const std::string&, const agent::PluginConfig&) {
    return std::make_pair(false, std::string());
  };
  o.runtime.pluginDesiredState = [](const std::string&) { return instancemetadata::DesiredState::Enable; };
  o.runtime.startNewPlugin = [](const std::string& name, const agent::PluginConfig& entry) {
    return agent::startNewPlugin(name, entry, Quiet());
  };
  o.runtime.updatePluginInfo = [](const std::vector<instanceagent::Plugin>&) {};
  return agent::newAgent(config, o);
}

void BM_SigkilledPluginBack(benchmark::State& state) {
  Sandbox box;
  agent::AgentConfig config;
  config.PluginHealthCheckInterval = "600s";
  config.Plugins["crashy"].Exec = box.Copy("bin/kelvane-example-plugin", "crashy");
  std::vector<double> ms;
  for (auto _ : state) {
    // A fresh agent each time: its first exit of the plugin.
    auto a = RealAgent(config);
    auto executor = agent::NewPluginExecutor(a);
    executor->healthCheckPlugins(false);
    auto before = a->GetPlugin("crashy");
    if (!before || !before->Pid()) {
      state.SkipWithError("not running");
      break;
    }
    auto t0 = base::RealClock().Monotonic();
    ::kill(*before->Pid(), SIGKILL);
    std::shared_ptr<agent::Plugin> now;
    while (base::RealClock().Monotonic() - t0 < 700s) {
      now = a->GetPlugin("crashy");
      if (now && now != before && !now->Exited()) break;
      std::this_thread::sleep_for(1ms);
    }
    auto t1 = base::RealClock().Monotonic();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ms.push_back(Millis(t1 - t0));
    a->StopSequence();
  }
  state.counters["back_p50_ms"] = Median(ms);
}
BENCHMARK(BM_SigkilledPluginBack)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

void BM_CrashLoopFirstMinute(benchmark::State& state) {
  Sandbox box;
  agent::AgentConfig config;
  config.PluginHealthCheckInterval = "600s";
  config.Plugins["crashloop"].Exec = box.Copy("tests/fixtures/kelvane-fixture-plugin", "crashloop");
  config.Plugins["crashloop"].Args = {"exit-after-start"};
  int launches = 0;
  for (auto _ : state) {
    auto a = RealAgent(config);
    auto executor = agent::NewPluginExecutor(a);
    executor->healthCheckPlugins(false);
    std::set<agent::Plugin*> seen;
    const auto t0 = base::RealClock().Monotonic();
    while (base::RealClock().Monotonic() - t0 < 60s) {
      if (auto p = a->GetPlugin("crashloop")) seen.insert(p.get());
      std::this_thread::sleep_for(5ms);
    }
    launches = static_cast<int>(seen.size());
    a->StopSequence();
  }
  // The first launch is the pass's; the rest came from its exits.
  state.counters["launches_first_minute"] = launches;
}
BENCHMARK(BM_CrashLoopFirstMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
