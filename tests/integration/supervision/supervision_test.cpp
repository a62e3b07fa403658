// The agent binary supervising real plugins: the first pass launches the enabled plugins and
// leaves a locally switched-off one alone; a plugin killed with SIGKILL comes back at a later
// pass; the metadata file stops and starts a plugin (the same process); stopping the agent
// kills the plugin that is not whitelisted and leaves the whitelisted one running; a new agent
// reattaches to it.
#include "integration/supervision/agent_harness.h"

namespace {

using namespace agentharness;

class SupervisionTest : public AgentProcessTest {
 protected:
  void SetUp() override {
    AgentProcessTest::SetUp();
    CopyExamplePlugins({"hostvitals", "patchkeeper", "taskrelay"});
    WriteMetadata("ENABLED");
    WriteAgentConfig(1, 5, 10, fmt::format("  hostvitals:\n    exec: {0}/hostvitals\n"
                                           "  patchkeeper:\n    exec: {0}/patchkeeper\n"
                                           "  taskrelay:\n    exec: {0}/taskrelay\n    disabled: true\n",
                                           dir.string()));
  }

  void WriteMetadata(const std::string& hostvitals_state) {
    WriteWhole(dir / "metadata.json",
               InstanceMetadata(fmt::format(R"({{"name": "Host Vitals", "desiredState": "{}"}}, )"
                                            R"({{"name": "Patch Keeper Agent", "desiredState": "ENABLED"}})",
                                            hostvitals_state)));
  }
};

TEST_F(SupervisionTest, TheAgentBringsPluginsToTheirDesiredStateAndLeavesTheWhitelistedOneForTheNext) {
  const pid_t agent = StartAgent();
  ASSERT_TRUE(LogHas("started plugin:[hostvitals]")) << Log() << ReadFile(dir / "stderr");
  ASSERT_TRUE(LogHas("started plugin:[patchkeeper]")) << Log();
  EXPECT_TRUE(LogHas("taskrelay plugin is disabled in config, skipping starting it.")) << Log();
  EXPECT_TRUE(ProcessesOf(dir / "taskrelay").empty());
  ASSERT_EQ(ProcessesOf(dir / "hostvitals").size(), 1u);
  const pid_t keeper = ProcessesOf(dir / "patchkeeper").at(0);

  // A plugin killed behind the agent's back is relaunched at a later pass.
  const pid_t first = ProcessesOf(dir / "hostvitals").at(0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(LogHas("relaunch plugin:[hostvitals]")) << Log();
  ASSERT_TRUE(LogHas("started plugin:[hostvitals]", 2)) << Log();
  ASSERT_TRUE(Eventually([&] { return ProcessesOf(dir / "hostvitals").size() == 1; }));
  const pid_t second = ProcessesOf(dir / "hostvitals").at(0);
  EXPECT_NE(second, first);

  // The metadata switches it off and on again: the same process is stopped, then started.
  WriteMetadata("DISABLED");
  ASSERT_TRUE(LogHas("plugin:[hostvitals] stopped.")) << Log();
  WriteMetadata("ENABLED");
  ASSERT_TRUE(LogHas("plugin:[hostvitals] started.")) << Log();
  EXPECT_EQ(ProcessesOf(dir / "hostvitals"), std::vector<pid_t>{second});

  // Stopping the agent kills hostvitals and leaves the whitelisted patchkeeper running.
  EXPECT_EQ(StopAgent(agent), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("skip killing reattachable plugin: patchkeeper"), std::string::npos) << log;
  EXPECT_TRUE(Eventually([&] { return ProcessesOf(dir / "hostvitals").empty(); }));
  EXPECT_EQ(ProcessesOf(dir / "patchkeeper"), std::vector<pid_t>{keeper});

  // The next agent reattaches to it: same pid, no second process.
  const pid_t next = StartAgent();
  ASSERT_TRUE(LogHas("reattaching plugin:[patchkeeper]")) << Log();
  ASSERT_TRUE(LogHas("started plugin:[patchkeeper]", 2)) << Log();
  EXPECT_EQ(ProcessesOf(dir / "patchkeeper"), std::vector<pid_t>{keeper});
  EXPECT_EQ(StopAgent(next), 0);
}

TEST_F(SupervisionTest, TheAgentExitsCleanlyWhileAPassIsStuckInAPluginCall) {
  CopyPlugin("tests/fixtures/kelvane-fixture-plugin", "hung");
  WriteAgentConfig(1, 2, 3, fmt::format("  hung:\n    exec: {0}/hung\n    args: [hang-status]\n",
                                        dir.string()));
  WriteAllEnabledMetadata();
  const pid_t agent = StartAgent();
  ASSERT_TRUE(LogHas("started plugin:[hung]")) << Log() << ReadFile(dir / "stderr");
  // The second pass asks the plugin's status, which never answers.
  ASSERT_TRUE(LogHas("=========health check=========", 2)) << Log();
  EXPECT_EQ(StopAgent(agent), 0) << Log() << ReadFile(dir / "stderr");
  EXPECT_NE(Log().find("service exiting."), std::string::npos) << Log();
  EXPECT_TRUE(Eventually([&] { return ProcessesOf(dir / "hung").empty(); }));
}

}  // namespace
