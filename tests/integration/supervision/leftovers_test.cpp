// A plugin that leaves 1,500 processes behind at each relaunch, beside a good one, under the real
// agent: the clean-up ends all of them with a few log lines and a bounded number of descriptors,
// the good plugin is checked in every pass, and a process of the same program that the agent did
// not launch is left alone.
#include <atomic>
#include <thread>

#include "integration/supervision/agent_harness.h"

namespace {

using namespace agentharness;

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

class LeftoversTest : public AgentProcessTest {};

TEST_F(LeftoversTest, ManyLeftoversAreEndedWithABoundedLogWhileTheGoodPluginIsChecked) {
  CopyPlugin("tests/fixtures/kelvane-fixture-plugin", "good");
  const fs::path server = CopyPlugin("tests/fixtures/kelvane-fixture-plugin", "leaver-server");
  // The helpers run a program of their own, so the harness ends whatever is left of them.
  fs::copy_file("/bin/sleep", dir / "nap");
  plugin_copies.push_back(dir / "nap");
  const fs::path leaver = dir / "leaver";
  std::ofstream(leaver) << fmt::format(
      "#!/bin/sh\ni=0\nwhile [ $i -lt 1500 ]; do {0}/nap 1000 & i=$((i+1)); done\nexec {1} serve\n", dir.string(),
      server.string());
  fs::permissions(leaver, fs::perms::owner_all);
  WriteAgentConfig(1, 3, 5, fmt::format("  good:\n    exec: {0}/good\n"
                                        "  leaver:\n    exec: {0}/leaver\n",
                                        dir.string()));
  WriteAllEnabledMetadata();
  // A process of the helpers' program that the agent never launched.
  const pid_t decoy = Spawn({(dir / "nap").string(), "1000"}, {}, "/dev/null", dir / "decoy.err");
  const pid_t agent = StartAgent();
  ASSERT_TRUE(LogHas("started plugin:[leaver]", 1)) << Log() << Stderr();
  ASSERT_TRUE(Eventually([&] { return ProcessesOf(dir / "nap").size() == 1501; }, std::chrono::seconds(120)));
  auto servers = ProcessesOf(server);
  ASSERT_EQ(servers.size(), 1u);

  // Descriptors of the agent, sampled while it works.
  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most.load(), OpenDescriptors(agent));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const size_t passes_before = Count(Log(), "=========health check=========");
  ::kill(servers[0], SIGKILL);
  ASSERT_TRUE(LogHas("relaunch plugin:[leaver]")) << Log();
  ASSERT_TRUE(LogHas("started plugin:[leaver]", 2)) << Log();
  ASSERT_TRUE(Eventually([&] { return ProcessesOf(dir / "nap").size() == 1501; }, std::chrono::seconds(120)));
  const size_t passes = Count(Log(), "=========health check=========");
  ASSERT_TRUE(LogHas("=========health check=========", passes + 2)) << Log();
  done = true;
  sampler.join();
  const std::string log = Log();

  // All 1,500 of the first launch's helpers went (the new launch has its own 1,500), in a
  // handful of lines.
  EXPECT_EQ(Count(log, "killing orphaned pid: "), 5u) << log.substr(0, 20000);
  EXPECT_EQ(Count(log, "killing 1495 more orphaned processes of plugin:[leaver] with signal SigTerm"), 1u)
      << log.substr(0, 20000);
  // Five processes named with their signal line, one count: the whole log of the clean-up.
  EXPECT_EQ(Count(log, "killing"), 11u) << log.substr(0, 20000);
  EXPECT_EQ(::waitpid(decoy, nullptr, WNOHANG), 0) << "the decoy was signalled";
  // The good plugin: checked and found running in every pass, launched once.
  const size_t all = Count(log, "=========health check=========");
  EXPECT_GE(Count(log, "health check of plugin:[good], desiredState:[Enable], currentState:[running]") + 2, all);
  EXPECT_EQ(Count(log, "started plugin:[good]"), 1u);
  EXPECT_GT(all, passes_before);
  // A few dozen descriptors at most: the clean-up pins a bounded number of processes.
  EXPECT_LT(most.load(), 200u) << "most descriptors: " << most.load();
  std::printf("agent descriptors at most during the clean-up of 1500 leftovers: %zu\n", most.load());

  EXPECT_EQ(StopAgent(agent), 0);
  ::kill(decoy, SIGKILL);
  ::waitpid(decoy, nullptr, 0);
}

}  // namespace
