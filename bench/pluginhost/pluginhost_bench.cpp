// Costs of the plugin host client, against the example plugin:
//   - a Status round trip through GRPCClient against a bare unary call of the generated stub on
//     the same connection (p50/p99 of each, and their ratio; target at most 1.3);
//   - launch to dispensed: starting the plugin, the handshake, the connection and the client;
//   - the kill sequence of a plugin that exits on Shutdown;
//   - resident memory the agent gains per connected plugin.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>

#include "agent/proto/plugin_stubs.h"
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
  c.allowed_protocols = shared::AllowedProtocols();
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

void BM_ResidentMemoryPerPlugin(benchmark::State& state) {
  constexpr int kPlugins = 10;
  for (auto _ : state) {
    // One plugin first, so that gRPC's process-wide start-up is not counted per plugin.
    PluginHostClient warm(ExampleConfig());
    (void)warm.Dispense("AgentPlugin");
    long before = RssKiB();
    std::vector<std::unique_ptr<PluginHostClient>> clients;
    std::vector<std::shared_ptr<shared::KelvanePlugin>> plugins;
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
