// One health-check pass over 10 running example plugins that need no action, against 10 bare
// Status calls on the same handles one after another, alternating in the same run; the ratio
// of the medians (target at most 1.5). The pass's log lines go to a sink that drops them, so
// the figure is the pass's own work: local rules, desired state, Status, description, record.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/instance.h"
#include "pluginkit/plugin.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"

namespace {

std::string BuildDir() {
  const char* d = std::getenv("KELVANE_BUILD_DIR");
  return d != nullptr ? d : "build";
}

class NullSink : public base::LogSink {
 public:
  base::Status Write(std::string_view) override { return {}; }
};

double Micros(base::Clock::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PassOverTenRunningPlugins(benchmark::State& state) {
  base::log::SetSink(std::make_shared<NullSink>());
  char tmpl[] = "/tmp/kvhc.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const std::string dir = tmpl;
  base::Settings s = base::GetSettings();
  s.reattach_dir = dir;
  base::SetSettings(s);

  agent::AgentConfig config;
  for (int i = 0; i < 10; i++) {
    const std::string name = fmt::format("bench{:02}", i);
    const std::string exe = dir + "/" + name;
    std::filesystem::copy_file(BuildDir() + "/bin/kelvane-example-plugin", exe);
    ::chmod(exe.c_str(), 0755);
    config.Plugins[name].Exec = exe;
  }
  agent::Agent::Options o;
  o.status_record = false;
  o.close_logger = [] {};
  o.runtime.isPluginDisabled = [](const std::string&, const agent::PluginConfig&) {
    return std::make_pair(false, std::string());
  };
  o.runtime.pluginDesiredState = [](const std::string&) { return instancemetadata::DesiredState::Enable; };
  auto a = agent::newAgent(config, o);
  std::vector<std::shared_ptr<agent::Plugin>> handles;
  for (const auto& [name, entry] : config.Plugins) {
    agent::StartedPlugin started = agent::startNewPlugin(name, entry);
    if (!started.plugin || started.error) {
      state.SkipWithError("launch failed");
      return;
    }
    a->SetPlugin(name, started.plugin);
    handles.push_back(started.plugin);
  }
  auto executor = agent::NewPluginExecutor(a);
  base::Clock& clock = base::RealClock();
  std::vector<double> pass, bare;
  for (auto _ : state) {
    auto t0 = clock.Monotonic();
    executor->healthCheckPlugins(false);
    auto t1 = clock.Monotonic();
    for (auto& h : handles) benchmark::DoNotOptimize(h->Status());
    auto t2 = clock.Monotonic();
    pass.push_back(Micros(t1 - t0));
    bare.push_back(Micros(t2 - t1));
  }
  state.counters["pass_p50_us"] = Median(pass);
  state.counters["bare_p50_us"] = Median(bare);
  state.counters["ratio"] = Median(pass) / Median(bare);
  for (auto& h : handles) h->Kill(std::chrono::seconds(5), agent::ExecSignal::SigKillPGID);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PassOverTenRunningPlugins)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
