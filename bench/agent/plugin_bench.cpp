// Costs of the agent's plugin runtime:
//   - launch of the example plugin through NewPlugin to a connected handle (the record of the
//     whitelisted "example" saved), against the host client's own launch to dispensed,
//     alternating in the same run; the ratio of their medians (target at most 1.1);
//   - one orphan scan of a process table of 2,000 entries (a fake HOST_PROC tree): the
//     matching of killOrphans without its signals;
//   - kill through the agent: Plugin::Kill (SIGKILL to the group) to its "process has exited";
//   - the stop sequence with three running plugins;
//   - a SIGKILLed plugin running again (a new handle, handshake done and Start answered), with
//     the default 600 s health-check period, so only its exit can bring it back in time;
//   - the launches in the first minute of a plugin that exits 20 ms after every Start.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/identity.h"
#include "agent/instance.h"
#include "agent/orphans.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"
#include "pluginhost/client.h"

namespace {

using namespace std::chrono_literals;

// The fallback is a relative path, so without the variable the program has to be started from the
// folder that holds build.
std::string BuildDir() {
  const char* d = std::getenv("KELVANE_BUILD_DIR");
  return d != nullptr ? d : "build";
}

class NullLogger : public base::LeveledLogger {
 public:
  std::string Name() const override { return "plugin"; }
  // A derived logger is again a NullLogger, so output stays dropped however deep the naming goes.
  std::shared_ptr<base::LeveledLogger> Named(std::string_view) const override { return std::make_shared<NullLogger>(); }
  bool Enabled(base::LogLevel) const override { return false; }
  void Log(base::LogLevel, std::string_view, const std::vector<std::string>&, const std::source_location&) override {}
};

class NullSink : public base::LogSink {
 public:
  base::Status Write(std::string_view) override { return {}; }
};

// mkdtemp writes the chosen name over the trailing XXXXXX, so it needs a writable copy and not the
// caller's literal. The caller removes the folder.
std::string TempDir(const char* tmpl_in) {
  std::string tmpl = tmpl_in;
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

double Millis(base::Clock::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// Takes its samples by value because sorting reorders them. With an even count it picks the upper
// of the two middle values: for 20 samples, index 10, the eleventh smallest. No samples give 0, so
// a benchmark whose first launch fails still has counters to report.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Only the NewPlugin launch becomes the benchmark's own time; the host client's launch shows up in
// the counters alone. Taking one of each per iteration exposes both to the same drift in machine
// load, which keeps their ratio meaningful.
void BM_NewPluginLaunch(benchmark::State& state) {
  base::log::SetSink(std::make_shared<NullSink>());
  const std::string dir = TempDir("/tmp/kvb.XXXXXX");
  std::filesystem::create_directory(dir + "/reattach");
  const std::string exe = dir + "/example-plugin";
  std::filesystem::copy_file(BuildDir() + "/bin/kelvane-example-plugin", exe);
  // Has to precede the first NewPlugin, so that the record it saves lands in the scratch folder
  // and not in the configured reattach folder.
  base::Settings s = base::GetSettings();
  s.reattach_dir = dir + "/reattach";
  base::SetSettings(s);

  agent::PluginConfig cfg;
  cfg.Exec = exe;
  agent::PluginOptions options;
  options.stopping = [] { return false; };
  options.plugin_logger = [](const std::string&) { return std::make_shared<NullLogger>(); };
  std::vector<double> instance, client;
  base::Clock& clock = base::RealClock();
  for (auto _ : state) {
    auto t0 = clock.Monotonic();
    auto p = agent::NewPlugin("example", cfg, false, options);
    auto t1 = clock.Monotonic();
    if (!p) {
      // SkipWithError does not leave the loop by itself. Using break and not return lets the
      // counters and the folder removal below still run.
      state.SkipWithError(p.error().message().c_str());
      break;
    }
    // Manual timing expects seconds, whereas the samples kept for the medians are in milliseconds.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    instance.push_back(Millis(t1 - t0));
    (*p)->Kill(std::chrono::seconds(20), agent::ExecSignal::SigKillPGID);

    pluginhost::PluginHostConfig hc;
    hc.command = pluginhost::Command{exe, {exe}, {}, true};
    hc.allowed_protocols = pluginkit::AllowedProtocols();
    hc.logger = std::make_shared<NullLogger>();
    // The clock starts after the configuration is built but before the client is constructed, so
    // construction counts as part of the client's launch.
    auto c0 = clock.Monotonic();
    pluginhost::PluginHostClient host(hc);
    auto dispensed = host.Dispense("AgentPlugin");
    auto c1 = clock.Monotonic();
    if (!dispensed) {
      state.SkipWithError(dispensed.error().message().c_str());
      break;
    }
    client.push_back(Millis(c1 - c0));
    // Ended outside both timed spans, before the next iteration launches its own plugin.
    host.Kill();
  }
  state.counters["newplugin_p50_ms"] = Median(instance);
  state.counters["client_p50_ms"] = Median(client);
  // If no client launch succeeded the median is 0, and the ratio is reported as 0 instead of
  // dividing by it.
  state.counters["ratio_p50"] = Median(client) > 0 ? Median(instance) / Median(client) : 0;
  std::filesystem::remove_all(dir);
  base::log::SetSink(nullptr);
}
BENCHMARK(BM_NewPluginLaunch)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_OrphanScan2000(benchmark::State& state) {
  base::log::SetSink(std::make_shared<NullSink>());
  const std::string dir = TempDir("/tmp/kvo.XXXXXX");
  const std::string root = dir + "/proc";
  std::filesystem::create_directories(root + "/sys/kernel/random");
  std::ofstream(root + "/sys/kernel/random/boot_id") << "bench-boot\n";
  std::filesystem::create_directories(dir + "/reattach");
  const base::Settings saved = base::GetSettings();
  base::Settings s = saved;
  s.reattach_dir = dir + "/reattach";
  base::SetSettings(s);
  // 2,000 processes of assorted users; one launch of the plugin is recorded (pid 1000), and
  // two other processes are in its group.
  for (int i = 0; i < 2000; ++i) {
    int pid = 1000 + i;
    std::string pd = fmt::format("{}/{}", root, pid);
    std::filesystem::create_directories(pd);
    const int pgrp = i % 700 == 0 ? 1000 : pid;
    std::ofstream(pd + "/cmdline", std::ios::binary)
        << fmt::format("/usr/lib/daemon-{}", i % 50) + std::string("\0--config\0/etc/daemon.conf", 26);
    std::ofstream(pd + "/status") << fmt::format("Name:\tdaemon\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t{}\n"
                                                 "Pid:\t{}\nPPid:\t1\nUid:\t{}\t{}\t{}\t{}\n",
                                                 pid, pid, i % 3 == 0 ? 0 : 65534, 0, 0, 0);
    std::ofstream(pd + "/stat") << fmt::format("{} (daemon) S 1 {} {} 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 {} 0 0",
                                               pid, pgrp, pgrp, 5000 + i);
  }
  agent::RecordLaunch("bench", agent::ProcessRecord{1000, 5000ULL, std::string("bench-boot"), uid_t{0}});
  agent::OrphanOptions o;
  o.proc_root = root;
  o.protected_pids = [] { return std::vector<pid_t>{}; };
  size_t found = 0;
  for (auto _ : state) {
    auto procs = agent::FindOrphans("bench", o);
    found = procs.size();
    benchmark::DoNotOptimize(procs);
  }
  state.counters["matched"] = static_cast<double>(found);
  base::SetSettings(saved);
  std::filesystem::remove_all(dir);
  base::log::SetSink(nullptr);
}
BENCHMARK(BM_OrphanScan2000)->Unit(benchmark::kMillisecond);

// A temporary folder with its own reattach folder and copies of the plugin programs.
struct Sandbox {
  // Settings and the log sink are process-wide, so each benchmark declares its Sandbox first: it
  // is then destroyed last, after the agents and handles that use the folder and the sink.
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
  // Throws if the program has not been built, since this copy_file overload reports errors by
  // exception.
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
    // A result can carry a handle and an error together, so both are checked before the kill is
    // timed.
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
    // The handles are put into the agent directly, without an executor or a health-check pass, so
    // the timed part is the stop sequence alone.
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
std::shared_ptr<agent::Agent> RealAgent(const agent::AgentConfig& config, std::atomic<int>* launches = nullptr) {
  // The launch hook keeps the raw launches pointer, so a counter passed in must outlive the agent.
  // Null means launches are not counted.
  agent::Agent::Options o;
  o.close_logger = [] {};
  o.status_record = false;
  o.runtime.isPluginDisabled = [](const std::string&, const agent::PluginConfig&) {
    return std::make_pair(false, std::string());
  };
  o.runtime.pluginDesiredState = [](const std::string&) { return instancemetadata::DesiredState::Enable; };
  o.runtime.startNewPlugin = [launches](const std::string& name, const agent::PluginConfig& entry) {
    // Counted before the attempt, so a launch that fails is included. The counter is atomic
    // because relaunches happen while the benchmark's thread is asleep, hence on other threads.
    if (launches != nullptr) ++*launches;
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
    // Holding this handle through the wait keeps the old object alive, so a new one cannot get the
    // same address and the comparison below stays reliable.
    auto before = a->GetPlugin("crashy");
    if (!before || !before->Pid()) {
      state.SkipWithError("not running");
      break;
    }
    auto t0 = base::RealClock().Monotonic();
    ::kill(*before->Pid(), SIGKILL);
    std::shared_ptr<agent::Plugin> now;
    // The limit only keeps a plugin that never returns from hanging the run.
    while (base::RealClock().Monotonic() - t0 < 700s) {
      now = a->GetPlugin("crashy");
      // The agent may still hold the killed plugin's handle, or none, when polled; only a
      // different handle that has not exited counts as back.
      if (now && now != before && !now->Exited()) break;
      // Polling sets the resolution: the measured time can run late by about a millisecond.
      std::this_thread::sleep_for(1ms);
    }
    auto t1 = base::RealClock().Monotonic();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ms.push_back(Millis(t1 - t0));
    // Stops this agent before the next iteration creates another for the same plugin, and after
    // the time has been taken.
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
    // Declared before the agent so that it is destroyed after it.
    std::atomic<int> count{0};
    auto a = RealAgent(config, &count);
    auto executor = agent::NewPluginExecutor(a);
    const auto t0 = base::RealClock().Monotonic();
    executor->healthCheckPlugins(false);
    // Waits until a minute after t0, not a minute from here, so the pass's own time is part of the
    // window: a pass of 0.5 s leaves 59.5 s of sleep.
    std::this_thread::sleep_until(t0 + 60s);
    // Read before the stop sequence, so the time spent stopping adds nothing to the count.
    launches = count;
    a->StopSequence();
  }
  // The first launch is the pass's; the rest came from its exits.
  state.counters["launches_first_minute"] = launches;
}
// The window has a fixed length, so the reported time says little; the launches counter is the
// result.
BENCHMARK(BM_CrashLoopFirstMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// Benchmarks run one after another in this process, which is what lets them share the process-wide
// settings and log sink.
BENCHMARK_MAIN();
