// The agent binary with a plugin that attacks below the RPC contract (raw HTTP/2: declared
// lengths, compression, header blocks, control-frame floods, stdio floods, a listener that
// never accepts) beside a well-behaved plugin, with the default call deadline. Whatever the
// neighbour sends, the agent lives, stays small, checks the good plugin at every pass and
// relaunches it when it is killed.
#include <signal.h>
#include <sys/wait.h>

#include "integration/supervision/agent_harness.h"

namespace {

using namespace agentharness;

struct Attack {
  const char* name;
  const char* mode;      // the fixture's argument
  const char* expected;  // a text the agent's log shows for it
  bool kill_good;        // SIGKILL the good plugin meanwhile: it is relaunched
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

class PluginBoundaryTest : public AgentProcessTest, public ::testing::WithParamInterface<Attack> {};

TEST_P(PluginBoundaryTest, TheAgentHoldsAndTheGoodPluginIsCheckedAtEveryPass) {
  const Attack& a = GetParam();
  CopyExamplePlugins({"good"});
  CopyPlugin("tests/fixtures/kelvane-h2-hostile", "hostile");
  WriteAgentConfig(1, 3, 5, fmt::format("  good:\n    exec: {0}/good\n"
                                        "  hostile:\n    exec: {0}/hostile\n    args: ['{1}']\n",
                                        dir.string(), a.mode));
  WriteAllEnabledMetadata();
  const pid_t agent = StartAgent();
  auto passes = [&] { return Count(Log(), "=========health check========="); };
  const std::string good_checked = "health check of plugin:[good], desiredState:[Enable], currentState:[running]";

  ASSERT_TRUE(Eventually([&] { return passes() >= 4 && Count(Log(), a.expected) >= 1; }, std::chrono::seconds(240)))
      << Log().substr(0, 20000);
  if (a.kill_good) {
    auto pids = ProcessesOf(dir / "good");
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    EXPECT_TRUE(Eventually([&] { return Count(Log(), "started plugin:[good]") >= 2; }, std::chrono::seconds(120)))
        << Log().substr(0, 20000);
  }
  const size_t at = passes();
  ASSERT_TRUE(Eventually([&] { return passes() >= at + 4; }, std::chrono::seconds(240))) << Log().substr(0, 20000);
  const size_t seen_passes = passes();
  const long peak_kib = PeakRssKiB(agent);
  EXPECT_EQ(::waitpid(agent, nullptr, WNOHANG), 0) << "the agent died";
  EXPECT_EQ(StopAgent(agent), 0);
  const std::string log = Log();

  // Every pass but the first (the plugin not yet started) and the last (cut by the stop), and
  // the one that found the killed plugin gone, finds the good plugin running.
  EXPECT_GE(Count(log, good_checked) + 2 + (a.kill_good ? 1 : 0), seen_passes) << log.substr(0, 20000);
  EXPECT_GT(peak_kib, 0);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(peak_kib, 64 * 1024) << a.name;
#endif
  // The agent's own history survives: its first line is still the first line, in one file.
  EXPECT_NE(log.substr(0, log.find('\n')).find("logFilepath: "), std::string::npos) << log.substr(0, 200);
  EXPECT_EQ(LogFiles(), 1u);
}

// A whitelisted plugin whose accept queue is full when the next agent comes to reattach: the
// reattach fails within the dial bound, the plugin is launched afresh, and the good plugin is
// checked at every pass meanwhile.
TEST_F(AgentProcessTest, AReattachToAFullAcceptQueueFailsAndThePluginIsLaunchedAfresh) {
  CopyExamplePlugins({"good"});
  CopyPlugin("tests/fixtures/kelvane-fixture-plugin", "patchkeeper");
  WriteAgentConfig(1, 3, 5, fmt::format("  good:\n    exec: {0}/good\n"
                                        "  patchkeeper:\n    exec: {0}/patchkeeper\n    args: [queue-full-later]\n",
                                        dir.string()));
  WriteAllEnabledMetadata();
  const std::string running = "health check of plugin:[patchkeeper], desiredState:[Enable], currentState:[running]";
  pid_t agent = StartAgent();
  ASSERT_TRUE(LogHas(running)) << Log().substr(0, 20000);
  EXPECT_EQ(StopAgent(agent), 0);
  ASSERT_TRUE(fs::exists(dir / "reattach" / "patchkeeper"));

  const size_t before = Log().size();
  agent = StartAgent();
  auto since = [&] { return Log().substr(before); };
  auto passes = [&] { return Count(since(), "=========health check========="); };
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string s = since();
        return Count(s, "error reattaching plugin[patchkeeper] Reattachment process not found") >= 1 &&
               Count(s, "started plugin:[patchkeeper]") >= 1 &&
               Count(s, running) >= 1 && passes() >= 4;
      },
      std::chrono::seconds(240)))
      << since().substr(0, 20000);
  const size_t seen_passes = passes();
  EXPECT_EQ(StopAgent(agent), 0);
  EXPECT_GE(Count(since(), "health check of plugin:[good], desiredState:[Enable], currentState:[running]") + 1,
            seen_passes);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, PluginBoundaryTest,
    ::testing::Values(
        Attack{"Declared100MiB", "declare:104857600", "declared message of 104857600 bytes over the limit", false},
        Attack{"Declared1GiB", "declare:1073741824", "declared message of 1073741824 bytes over the limit", false},
        Attack{"Declared4GiBLess1", "declare:4294967295", "declared message of 4294967295 bytes over the limit",
               false},
        Attack{"GzipBomb", "gzip", "compressed message", false},
        Attack{"FourMillionHeaders", "headers:4000000", "too many headers", false},
        Attack{"HugeHeaderValue", "bigvalue", "HPACK integer too long", false},
        Attack{"HugeTrailer", "bigtrailer", "HPACK integer too long", false},
        Attack{"PingFloodRead", "ping", "control frame flood", true},
        Attack{"PingFloodUnread", "ping-unread", "control frame flood", true},
        Attack{"SettingsFloodRead", "settings", "control frame flood", true},
        Attack{"SettingsFloodUnread", "settings-unread", "control frame flood", true},
        Attack{"StdioUnknownChannelFlood", "stdio-unknown", "stdio stream lines of the plugin over its rate limit",
               false},
        Attack{"StdioFlood", "stdio", "health check of plugin:[hostile], desiredState:[Enable], currentState:[running]",
               false},
        Attack{"FullAcceptQueueUnix", "accept-unix", "connect: Connection timed out", false},
        Attack{"FullAcceptQueueTcp", "accept-tcp", "connect: Connection timed out", false}),
    [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

}  // namespace
