// A thousand launches and kills leave the agent with the threads and descriptors it had.
#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/kelvane/rpc_executors.h"
#include "pluginhost/client.h"
#include "pluginkit/rpc_runtime.h"
#include "pluginhost/recording_logger.h"

namespace pluginhost {
namespace {

size_t Entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The process's threads by name, for a failure message.
std::string ThreadNames() {
  std::map<std::string, int> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) out += fmt::format("{} {}; ", name, n);
  return out;
}

void LaunchUseKill(const std::string& exe) {
  PluginHostConfig config;
  config.command = Command{exe, {exe, "serve"}, {}, true};
  config.allowed_protocols = pluginkit::AllowedProtocols();
  config.logger = std::make_shared<testing::RecordingLogger>();
  PluginHostClient client(config);
  auto plugin = client.Dispense("AgentPlugin");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
  ASSERT_TRUE((*plugin)->Status().has_value());
  client.Kill();
  ASSERT_FALSE(client.Killed());
}

TEST(PluginHostLeaks, ThousandLaunchesAndKills) {
  const char* build = std::getenv("KELVANE_BUILD_DIR");
  const std::string exe = std::string(build != nullptr ? build : "build") + "/tests/fixtures/kelvane-fixture-plugin";
  const char* env_n = std::getenv("KELVANE_LEAK_ITERATIONS");
  const int n = env_n != nullptr ? std::atoi(env_n) : 1000;

  // The RPC library runs as in the agent's executable (one core, the one-thread event engine,
  // executors without threads): what is counted is then the plugin host's threads and the
  // library's fixed ones, not an executor pool that grows with the machine's cores and load
  // (a loaded machine left 14 more of its threads in a sanitizer build). gRPC starts its own
  // threads on first use; count after that.
  pluginkit::UseOneThreadEventEngine();
  kelvane::StopRpcExecutors();
  LaunchUseKill(exe);
  const size_t fds = Entries("/proc/self/fd");
  const size_t tasks = Entries("/proc/self/task");
  // Most of a round is the plugin's own exit after Shutdown; a few clients at a time keep
  // the test short and run the clients concurrently as the agent does.
  constexpr int kWorkers = 4;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = w; i < n; i += kWorkers) LaunchUseKill(exe);
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_FALSE(HasFailure());
  const size_t fds_after = Entries("/proc/self/fd");
  const size_t tasks_after = Entries("/proc/self/task");
  std::printf("after %d launches: descriptors %zu -> %zu, threads %zu -> %zu\n", n, fds, fds_after, tasks, tasks_after);
  // A descriptor gRPC held for the first client's work may be gone by now; a leak would add
  // one per launch.
  EXPECT_LE(fds_after, fds);
  // A timer thread of the library may stand by after load; a leak would be one per launch.
  EXPECT_LE(tasks_after, tasks + 2) << ThreadNames();
}

}  // namespace
}  // namespace pluginhost
