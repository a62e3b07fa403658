// The agent binary with a good plugin beside one whose calls are slow: a Status or a Start
// that answers just inside its deadline, a Stop that never answers, and a report's long random
// wait. The good plugin is checked while the slow call is still under way and, killed, is
// relaunched before that call answers; the slow Status counts toward the hung rule; a Stop
// that never answers is killed at the plugin hard stop. The tests look at the order of the
// agent's lines, never at how long anything took.
#include <signal.h>

#include <nlohmann/json.hpp>

#include "integration/supervision/agent_harness.h"

namespace {

using namespace agentharness;

// The offset of the first `what` at or after `from`, or npos.
size_t Find(const std::string& log, const std::string& what, size_t from = 0) {
  return from == std::string::npos ? std::string::npos : log.find(what, from);
}

class StallTest : public AgentProcessTest {
 protected:
  // `good` (the example plugin) and `slow` (the fixture plugin in `mode`).
  void Configure(const std::string& mode, const std::string& arg, const std::string& hard_stops = "") {
    CopyExamplePlugins({"good"});
    CopyPlugin("tests/fixtures/kelvane-fixture-plugin", "slow");
    std::ofstream(dir / "agent.yml") << fmt::format(
        "logDir: {0}/log\n"
        "pluginHealthCheckInterval: 1s\n"
        "{1}"
        "plugins:\n"
        "  good:\n    exec: {0}/good\n"
        "  slow:\n    exec: {0}/slow\n    args: [{2}, '{3}']\n",
        dir.string(), hard_stops.empty() ? "pluginHardStopInterval: 5s\nagentHardStopInterval: 10s\n" : hard_stops,
        mode, arg);
    std::ofstream(dir / "metadata.json")
        << R"({"id": "i", "agentConfig": {"pluginsConfig": [{"name": "", "desiredState": "ENABLED"}]}})";
  }

  // SIGKILLs the good plugin and waits for its new process.
  pid_t KillGood() {
    const auto before = ProcessesOf(dir / "good");
    EXPECT_EQ(before.size(), 1u) << Log();
    if (before.size() != 1) return 0;
    EXPECT_EQ(::kill(before[0], SIGKILL), 0);
    EXPECT_TRUE(Eventually([&] {
      auto now = ProcessesOf(dir / "good");
      return now.size() == 1 && now[0] != before[0];
    })) << Log();
    return before[0];
  }
};

// A Status that answers after 9.5 s of a 10 s deadline: every pass goes on without it after
// its wait, the good plugin is checked meanwhile and relaunched before the slow answer comes,
// and the slow answers count toward the hung rule.
TEST_F(StallTest, ASlowStatusHoldsUpNeitherTheChecksNorTheRelaunchOfItsNeighbour) {
  Configure("slow-status", "9.5");
  const pid_t agent = StartAgent({"KELVANE_PLUGIN_CALL_TIMEOUT=10s", "KELVANE_PLUGIN_HUNG_PASSES=2"});
  ASSERT_TRUE(LogHas("started plugin:[slow]")) << Log();
  const std::string left = "health check of plugin:[slow] is taking longer than 3s, going on with the next plugin";
  ASSERT_TRUE(LogHas(left)) << Log();
  // Passes that go on without the slow answer check the good plugin before that answer.
  {
    const std::string good_check = "health check of plugin:[good], desiredState:[Enable], currentState:[running]";
    const std::string slow_answer = "health check of plugin:[slow], desiredState:";
    ASSERT_TRUE(Eventually([&] {
      const std::string log = Log();
      const size_t at = Find(log, left);
      return Find(log, good_check, at) != std::string::npos || Find(log, slow_answer, at) != std::string::npos;
    })) << Log();
    const std::string log = Log();
    const size_t at = Find(log, left);
    EXPECT_LT(Find(log, good_check, at), Find(log, slow_answer, at)) << log;
  }
  // Killed while the slow Status is in flight: relaunched before it answers.
  const size_t mark = Log().size();
  ASSERT_TRUE(Eventually([&] {
    const std::string log = Log();
    // Wait for the start of a fresh slow call: a pass just went on without it.
    return Find(log, left, mark) != std::string::npos;
  })) << Log();
  const size_t from = Log().size();
  KillGood();
  ASSERT_TRUE(Eventually([&] { return Find(Log(), "started plugin:[good]", from) != std::string::npos; })) << Log();
  {
    const std::string log = Log();
    const size_t exited = Find(log, "plugin:[good] exited, checking it again in 0s", from);
    const size_t started = Find(log, "started plugin:[good]", from);
    const size_t answer = Find(log, "health check of plugin:[slow], desiredState:", from);
    ASSERT_NE(exited, std::string::npos) << log;
    EXPECT_LT(exited, started);
    EXPECT_TRUE(answer == std::string::npos || started < answer) << log.substr(from);
  }
  // Slow answers count: two passes without a timely answer and it is killed and relaunched.
  ASSERT_TRUE(LogHas("plugin:[slow] is hung: its status call ran out of time in 2 passes in a row, killing it",
                     1))
      << Log();
  ASSERT_TRUE(LogHas("relaunch plugin:[slow]")) << Log();
  EXPECT_EQ(StopAgent(agent), 0) << Stderr();
  EXPECT_TRUE(ProcessesOf(dir / "good").empty());
}

// A Start that answers after 9.5 s: the good plugin, first in name order, runs before it, and
// killed during that Start it is relaunched before the Start answers.
TEST_F(StallTest, ASlowStartHoldsUpNeitherTheChecksNorTheRelaunchOfItsNeighbour) {
  Configure("slow-start-call", "9.5");
  const pid_t agent = StartAgent({"KELVANE_PLUGIN_CALL_TIMEOUT=10s"});
  ASSERT_TRUE(LogHas("starting plugin:[slow] ")) << Log();
  ASSERT_TRUE(LogHas("started plugin:[good]")) << Log();
  const size_t from = Log().size();
  if (Find(Log(), "started plugin:[slow]") != std::string::npos) GTEST_SKIP() << "the slow Start answered already";
  KillGood();
  ASSERT_TRUE(Eventually([&] { return Find(Log(), "started plugin:[good]", from) != std::string::npos; })) << Log();
  ASSERT_TRUE(LogHas("started plugin:[slow]")) << Log();
  {
    const std::string log = Log();
    const size_t relaunched = Find(log, "started plugin:[good]", from);
    const size_t slow = Find(log, "started plugin:[slow]");
    EXPECT_LT(relaunched, slow) << log;
    // Passes went on while the Start was under way.
    EXPECT_NE(Find(log, "health check of plugin:[slow] is taking longer than 3s"), std::string::npos) << log;
    EXPECT_NE(Find(log, "health check of plugin:[slow] skipped in this pass: its last check is still under way"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(StopAgent(agent), 0) << Stderr();
}

// A reporting pass in its random wait (up to an hour here) holds up no relaunch.
TEST_F(StallTest, ARelaunchDoesNotWaitForTheReportsRandomWait) {
  Configure("serve", "");
  const pid_t agent = StartAgent({"KELVANE_REPORT_DELAY_MAX=1h"});
  ASSERT_TRUE(LogHas("jittering for ")) << Log();
  const size_t from = Log().size();
  KillGood();
  ASSERT_TRUE(Eventually([&] { return Find(Log(), "started plugin:[good]", from) != std::string::npos; })) << Log();
  // Still in the same wait: no report has been tried since.
  EXPECT_EQ(Find(Log(), "plugin status update err", from), std::string::npos) << Log().substr(from);
  EXPECT_EQ(Find(Log(), "=========health check=========", from), std::string::npos) << Log().substr(from);
  EXPECT_EQ(StopAgent(agent), 0) << Stderr();
}

// A Stop that never answers: the plugin is killed at the plugin hard stop, the agent ends
// within its own, and the last record leaves nobody running.
TEST_F(StallTest, AStopThatNeverAnswersIsKilledAtThePluginHardStop) {
  Configure("hang-stop", "", "pluginHardStopInterval: 2s\nagentHardStopInterval: 6s\n");
  const pid_t agent = StartAgent({"KELVANE_PLUGIN_CALL_TIMEOUT=30s"});
  ASSERT_TRUE(LogHas("started plugin:[slow]")) << Log();
  ASSERT_TRUE(LogHas("started plugin:[good]")) << Log();
  EXPECT_EQ(StopAgent(agent), 0) << Stderr();
  const std::string log = Log();
  EXPECT_NE(log.find("error stopping the plugin slow: no answer to stop in 2s"), std::string::npos) << log;
  EXPECT_NE(log.find("plugin slow failed to stop"), std::string::npos) << log;
  EXPECT_NE(log.find("done stopping all plugins"), std::string::npos) << log;
  EXPECT_TRUE(ProcessesOf(dir / "slow").empty());
  auto record = nlohmann::json::parse(ReadFile(dir / "status.json"), nullptr, false);
  ASSERT_FALSE(record.is_discarded());
  ASSERT_TRUE(record.contains("stopped") && record["stopped"].is_object()) << record.dump();
  EXPECT_TRUE(record["stopped"]["leftRunning"].empty()) << record.dump();
}

}  // namespace
