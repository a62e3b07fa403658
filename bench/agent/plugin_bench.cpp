// Costs of the agent's plugin runtime:
//   - launch of the example plugin through NewPlugin to a connected handle (the record of the
//     whitelisted "example" saved), against the host client's own launch to dispensed,
//     alternating in the same run; the ratio of their medians (target at most 1.1);
//   - one orphan scan of a process table of 2,000 entries (a fake HOST_PROC tree): the
//     matching of killOrphans without its signals.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/instance.h"
#include "agent/orphans.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"
#include "pluginhost/client.h"

namespace {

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

std::string TempDir(const char* tmpl_in) {
  std::string tmpl = tmpl_in;
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

double Millis(base::Clock::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_NewPluginLaunch(benchmark::State& state) {
  base::log::SetSink(std::make_shared<NullSink>());
  const std::string dir = TempDir("/tmp/kvb.XXXXXX");
  std::filesystem::create_directory(dir + "/reattach");
  const std::string exe = dir + "/example-plugin";
  std::filesystem::copy_file(BuildDir() + "/bin/kelvane-example-plugin", exe);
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
      state.SkipWithError(p.error().message().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    instance.push_back(Millis(t1 - t0));
    (*p)->Kill(std::chrono::seconds(20), agent::ExecSignal::SigKillPGID);

    pluginhost::PluginHostConfig hc;
    hc.command = pluginhost::Command{exe, {exe}, {}, true};
    hc.allowed_protocols = pluginkit::AllowedProtocols();
    hc.logger = std::make_shared<NullLogger>();
    auto c0 = clock.Monotonic();
    pluginhost::PluginHostClient host(hc);
    auto dispensed = host.Dispense("AgentPlugin");
    auto c1 = clock.Monotonic();
    if (!dispensed) {
      state.SkipWithError(dispensed.error().message().c_str());
      break;
    }
    client.push_back(Millis(c1 - c0));
    host.Kill();
  }
  state.counters["newplugin_p50_ms"] = Median(instance);
  state.counters["client_p50_ms"] = Median(client);
  state.counters["ratio_p50"] = Median(client) > 0 ? Median(instance) / Median(client) : 0;
  std::filesystem::remove_all(dir);
  base::log::SetSink(nullptr);
}
BENCHMARK(BM_NewPluginLaunch)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_OrphanScan2000(benchmark::State& state) {
  base::log::SetSink(std::make_shared<NullSink>());
  const std::string dir = TempDir("/tmp/kvo.XXXXXX");
  const std::string exe = dir + "/opt/plugin";
  std::filesystem::create_directories(dir + "/opt");
  std::ofstream(exe) << "x";
  const std::string root = dir + "/proc";
  // 2,000 processes of assorted users; three run the plugin (one through its sudo launcher).
  for (int i = 0; i < 2000; ++i) {
    int pid = 1000 + i;
    std::string pd = fmt::format("{}/{}", root, pid);
    std::filesystem::create_directories(pd);
    std::string cmdline;
    if (i % 700 == 0) {
      cmdline = i == 0 ? std::string("/usr/bin/sudo\0-n\0", 17) + exe : exe + std::string("\0--serve", 8);
    } else {
      cmdline = fmt::format("/usr/lib/daemon-{}", i % 50) + std::string("\0--config\0/etc/daemon.conf", 26);
    }
    std::ofstream(pd + "/cmdline", std::ios::binary) << cmdline;
    std::ofstream(pd + "/status") << fmt::format("Name:\tdaemon\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t{}\n"
                                                 "Pid:\t{}\nPPid:\t1\nUid:\t{}\t{}\t{}\t{}\n",
                                                 pid, pid, i % 3 == 0 || i % 700 == 0 ? 0 : 65534, 0, 0, 0);
    std::ofstream(pd + "/stat") << fmt::format("{} (daemon) S 1 {} {} 0", pid, pid, pid);
  }
  agent::OrphanOptions o;
  o.proc_root = root;
  o.protected_pids = [] { return std::vector<pid_t>{}; };
  size_t found = 0;
  for (auto _ : state) {
    auto procs = agent::FindProcessByPath(exe, "root", o);
    found = procs.size();
    benchmark::DoNotOptimize(procs);
  }
  state.counters["matched"] = static_cast<double>(found);
  std::filesystem::remove_all(dir);
  base::log::SetSink(nullptr);
}
BENCHMARK(BM_OrphanScan2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
