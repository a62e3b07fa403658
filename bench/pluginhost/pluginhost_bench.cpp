// Costs of the plugin host client, against the example plugin:
//   - a Status round trip through GRPCClient against a bare unary call of the generated stub on
//     the same connection (p50/p99 of each, and their ratio; target at most 1.3);
//   - launch to dispensed: starting the plugin, the handshake, the connection and the client;
//   - the kill sequence of a plugin that exits on Shutdown: from the start of the kill (which
//     ends the two auxiliary streams and sends Shutdown) to the exit of the process, as seen
//     through a pidfd, and to the return of Kill (process reaped, output drained);
//   - the stop of N plugins killed in parallel, against the slowest and the sum of their kills;
//   - resident memory the agent gains per connected plugin.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>

#include "pluginkit/proto/plugin_stubs.h"
#include "base/clock.h"
#include "pluginhost/client.h"

namespace {

using pluginhost::PluginHostClient;
using pluginhost::PluginHostConfig;

std::string ExamplePath() {
  const char* d = std::getenv("KELVANE_BUILD_DIR");
  return std::string(d != nullptr ? d : "build") + "/bin/kelvane-example-plugin";
}

// Discards the plugin's log entries so that the measurement is of the RPC path alone.
class NullLogger : public base::LeveledLogger {
 public:
  std::string Name() const override { return "plugin"; }
  std::shared_ptr<base::LeveledLogger> Named(std::string_view) const override { return std::make_shared<NullLogger>(); }
  bool Enabled(base::LogLevel) const override { return false; }
  void Log(base::LogLevel, std::string_view, const std::vector<std::string>&, const std::source_location&) override {}
};

PluginHostConfig ExampleConfig() {
  PluginHostConfig c;
  c.command = pluginhost::Command{ExamplePath(), {}, {}, true};
  c.allowed_protocols = pluginkit::AllowedProtocols();
  c.logger = std::make_shared<NullLogger>();
  return c;
}

double Micros(base::Clock::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

// Both calls alternate on one connection, so both see the same load.
void BM_StatusRoundTrip(benchmark::State& state) {
  PluginHostClient client(ExampleConfig());
  auto plugin = client.Dispense("AgentPlugin");
  auto channel = client.Connect();
  if (!plugin || !channel) {
    state.SkipWithError("cannot launch the example plugin");
    return;
  }
  auto stub = proto::plugin::NewStub(*channel);
  auto& clock = base::RealClock();
  std::vector<double> wrapped, bare;
  for (auto _ : state) {
    auto t0 = clock.Monotonic();
    auto s = (*plugin)->Status();
    auto t1 = clock.Monotonic();
    grpc::ClientContext ctx;
    proto::StatusResponse resp;
    grpc::Status st = stub->Status(&ctx, proto::Empty(), &resp);
    auto t2 = clock.Monotonic();
    if (!s || !st.ok()) {
      state.SkipWithError("Status failed");
      break;
    }
    wrapped.push_back(Micros(t1 - t0));
    bare.push_back(Micros(t2 - t1));
  }
  state.counters["client_p50_us"] = Percentile(wrapped, 0.50);
  state.counters["client_p99_us"] = Percentile(wrapped, 0.99);
  state.counters["bare_p50_us"] = Percentile(bare, 0.50);
  state.counters["bare_p99_us"] = Percentile(bare, 0.99);
  state.counters["ratio_p50"] = Percentile(wrapped, 0.50) / Percentile(bare, 0.50);
  state.counters["ratio_p99"] = Percentile(wrapped, 0.99) / Percentile(bare, 0.99);
  client.Kill();
}
BENCHMARK(BM_StatusRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_LaunchToDispensed(benchmark::State& state) {
  auto& clock = base::RealClock();
  std::vector<double> kill_ms;
  for (auto _ : state) {
    auto t0 = clock.Monotonic();
    PluginHostClient client(ExampleConfig());
    auto plugin = client.Dispense("AgentPlugin");
    auto t1 = clock.Monotonic();
    if (!plugin) {
      state.SkipWithError(plugin.error().message().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    client.Kill();
    kill_ms.push_back(Micros(clock.Monotonic() - t1) / 1000);
  }
  state.counters["kill_p50_ms"] = Percentile(kill_ms, 0.5);
}
BENCHMARK(BM_LaunchToDispensed)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// A plugin launched and dispensed, with a pidfd of its own to see the moment it exits.
struct Launched {
  std::unique_ptr<PluginHostClient> client;
  std::shared_ptr<pluginkit::KelvanePlugin> plugin;
  int pidfd = -1;

  ~Launched() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

std::unique_ptr<Launched> Launch() {
  auto l = std::make_unique<Launched>();
  l->client = std::make_unique<PluginHostClient>(ExampleConfig());
  auto p = l->client->Dispense("AgentPlugin");
  if (!p || !(*p)->Status()) return nullptr;
  l->plugin = *p;
  l->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, l->client->Pid(), 0));
  if (l->pidfd < 0) return nullptr;
  return l;
}

struct KillTimes {
  double to_exit_ms = 0;    // kill start to process exit
  double to_return_ms = 0;  // kill start to Kill's return
};

// Kills the plugin the way the agent does; the dispensed interface stays alive throughout,
// as the plugin instance keeps it.
KillTimes KillAndTime(Launched& l) {
  auto& clock = base::RealClock();
  auto t0 = clock.Monotonic();
  std::thread killer([&] { l.client->Kill(); });
  pollfd p{l.pidfd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
  }
  auto exited = clock.Monotonic();
  killer.join();
  auto returned = clock.Monotonic();
  return {Micros(exited - t0) / 1000, Micros(returned - t0) / 1000};
}

void BM_ShutdownToExit(benchmark::State& state) {
  std::vector<double> to_exit, to_return;
  int forced = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto l = Launch();
    if (!l) {
      state.SkipWithError("cannot launch the example plugin");
      break;
    }
    state.ResumeTiming();
    KillTimes t = KillAndTime(*l);
    to_exit.push_back(t.to_exit_ms);
    to_return.push_back(t.to_return_ms);
    if (l->client->Killed()) ++forced;
  }
  state.counters["exit_p50_ms"] = Percentile(to_exit, 0.50);
  state.counters["exit_p99_ms"] = Percentile(to_exit, 0.99);
  state.counters["exit_max_ms"] = Percentile(to_exit, 1.0);
  state.counters["kill_return_p50_ms"] = Percentile(to_return, 0.50);
  state.counters["kill_return_p99_ms"] = Percentile(to_return, 0.99);
  state.counters["sigkilled"] = forced;
}
BENCHMARK(BM_ShutdownToExit)->Iterations(100)->Unit(benchmark::kMillisecond);

// N plugins stopped at once, each kill on a thread of its own as the agent stops its plugins.
// "vs_slowest" near 1 means the stop costs the slowest kill; "vs_sum" near 1/N that it is not
// their sum.
void BM_StopInParallel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& clock = base::RealClock();
  std::vector<double> wall, slowest, sum;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<Launched>> plugins;
    for (int i = 0; i < n; ++i) {
      plugins.push_back(Launch());
      if (!plugins.back()) {
        state.SkipWithError("cannot launch the example plugin");
        return;
      }
    }
    state.ResumeTiming();
    std::vector<double> each(static_cast<size_t>(n));
    auto t0 = clock.Monotonic();
    {
      std::vector<std::jthread> killers;
      for (int i = 0; i < n; ++i) {
        killers.emplace_back([&, i] {
          auto k0 = clock.Monotonic();
          plugins[static_cast<size_t>(i)]->client->Kill();
          each[static_cast<size_t>(i)] = Micros(clock.Monotonic() - k0) / 1000;
        });
      }
    }
    wall.push_back(Micros(clock.Monotonic() - t0) / 1000);
    slowest.push_back(*std::max_element(each.begin(), each.end()));
    double total = 0;
    for (double e : each) total += e;
    sum.push_back(total);
  }
  state.counters["stop_p50_ms"] = Percentile(wall, 0.50);
  state.counters["stop_p99_ms"] = Percentile(wall, 0.99);
  state.counters["slowest_p50_ms"] = Percentile(slowest, 0.50);
  state.counters["sum_p50_ms"] = Percentile(sum, 0.50);
  state.counters["vs_slowest"] = Percentile(wall, 0.50) / Percentile(slowest, 0.50);
  state.counters["vs_sum"] = Percentile(wall, 0.50) / Percentile(sum, 0.50);
}
BENCHMARK(BM_StopInParallel)->Arg(1)->Arg(8)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ResidentMemoryPerPlugin(benchmark::State& state) {
  constexpr int kPlugins = 10;
  for (auto _ : state) {
    // One plugin first, so that gRPC's process-wide start-up is not counted per plugin.
    PluginHostClient warm(ExampleConfig());
    (void)warm.Dispense("AgentPlugin");
    long before = RssKiB();
    std::vector<std::unique_ptr<PluginHostClient>> clients;
    std::vector<std::shared_ptr<pluginkit::KelvanePlugin>> plugins;
    for (int i = 0; i < kPlugins; ++i) {
      clients.push_back(std::make_unique<PluginHostClient>(ExampleConfig()));
      auto p = clients.back()->Dispense("AgentPlugin");
      if (!p || !(*p)->Status()) {
        state.SkipWithError("cannot launch the example plugin");
        return;
      }
      plugins.push_back(*p);
    }
    long after = RssKiB();
    state.counters["rss_kib_per_plugin"] = static_cast<double>(after - before) / kPlugins;
    plugins.clear();
    for (auto& c : clients) c->Kill();
    warm.Kill();
  }
}
BENCHMARK(BM_ResidentMemoryPerPlugin)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
