// The health-check pass over fake plugin instances: found states, the decision table, launches
// through the breaker, the records handed to status reporting, and the stop racing a pass.
#include "agent/healthcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "agent/agent.h"
#include "agent/log_capture.h"
#include "agent/shared/plugin.h"
#include "base/fake_clock.h"

namespace agent {
namespace {

using health::PluginState;
using instancemetadata::DesiredState;

class FakePlugin : public Plugin {
 public:
  const PluginConfig& Config() const override { return config; }
  base::Result<bool> Start() override {
    starts++;
    return true;
  }
  base::Result<bool> Stop() override {
    stops++;
    return true;
  }
  base::Result<shared::PluginStatus> Status() override {
    statuses++;
    return status;
  }
  bool Exited() const override { return exited; }
  void Kill(base::Clock::Duration, ExecSignal) override { kills++; }

  PluginConfig config;
  base::Result<shared::PluginStatus> status = shared::PluginStatus{"p", "1.0", "running", {}};
  bool exited = false;
  int starts = 0, stops = 0, statuses = 0, kills = 0;
};

std::shared_ptr<FakePlugin> Running(std::string status, std::vector<std::string> messages = {}) {
  auto p = std::make_shared<FakePlugin>();
  p->status = shared::PluginStatus{"p", "2.1", std::move(status), std::move(messages)};
  return p;
}

std::shared_ptr<FakePlugin> Failing(bool exited) {
  auto p = std::make_shared<FakePlugin>();
  p->status = base::Fail("rpc error: code = Unavailable desc = gone");
  p->exited = exited;
  return p;
}

class HealthCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { log.Install(); }

  // An agent whose pass acts through the recording runtime below.
  std::shared_ptr<Agent> Make() {
    Agent::Options o;
    o.clock = &clock;
    o.close_logger = [] {};
    o.first_pass_pause = std::chrono::seconds(60);
    PluginRuntime& rt = o.runtime;
    rt.isPluginDisabled = [this](const std::string& name, const PluginConfig&) {
      calls.push_back("disabled? " + name);
      if (on_disabled) on_disabled();
      auto it = locally_off.find(name);
      return it == locally_off.end() ? std::make_pair(false, std::string()) : std::make_pair(true, it->second);
    };
    rt.pluginDesiredState = [this](const std::string& name) {
      if (on_desired) on_desired(name);
      auto it = desired.find(name);
      return it == desired.end() ? DesiredState::Enable : it->second;
    };
    rt.reattachPlugin = [this](const std::string& name, const PluginConfig&) {
      calls.push_back("reattach " + name);
      if (reattach_fails) return StartedPlugin{nullptr, base::Error("no record")};
      return StartedPlugin{launched = std::make_shared<FakePlugin>(), std::nullopt};
    };
    rt.startNewPlugin = [this](const std::string& name, const PluginConfig&) {
      calls.push_back("start new " + name);
      if (launch_fails) return StartedPlugin{nullptr, base::Error("plugin exited before we could connect")};
      return StartedPlugin{launched = std::make_shared<FakePlugin>(), std::nullopt};
    };
    rt.killOrphans = [this](const std::string& name, const PluginConfig&) { calls.push_back("orphans " + name); };
    rt.startPlugin = [this](const std::string& name, Plugin&) {
      calls.push_back("startPlugin " + name);
      return true;
    };
    rt.stopPlugin = [this](const std::string& name, Plugin&) {
      calls.push_back("stopPlugin " + name);
      return true;
    };
    rt.updatePluginInfo = [this](const std::vector<instanceagent::Plugin>& records) { reports.push_back(records); };
    auto a = newAgent(config, o);
    executor = NewPluginExecutor(a);
    return a;
  }

  void Configure(std::initializer_list<std::string> names) {
    for (const auto& n : names) config.Plugins[n] = PluginConfig{};
  }

  static std::string Fmt(const instanceagent::Plugin& r) {
    return fmt::format("{}|{}|{}|{}", r.Name.value_or("-"), r.Version.value_or("-"), r.Status.value_or("-"),
                       r.Message.value_or("-"));
  }

  bool Logged(const std::string& line) const {
    auto l = log.Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  base::FakeClock& clock = *new base::FakeClock();  // outlives tasks an agent may leave behind
  testing_support::LogCapture log;
  AgentConfig config;
  std::shared_ptr<pluginExecutor> executor;
  std::function<void()> on_disabled;
  std::function<void(const std::string&)> on_desired;
  std::map<std::string, std::string> locally_off;
  std::map<std::string, DesiredState> desired;
  std::vector<std::string> calls;
  std::vector<std::vector<instanceagent::Plugin>> reports;
  std::shared_ptr<FakePlugin> launched;
  bool reattach_fails = false;
  bool launch_fails = false;
};

TEST(HealthFormat, StateTextsAndDescriptions) {
  EXPECT_EQ(health::String(PluginState::notStarted), "notStarted");
  EXPECT_EQ(health::String(PluginState::unknown), "unknown");
  EXPECT_EQ(health::String(static_cast<PluginState>(9)), "unknown state: 9");
  base::Error err("boom");
  EXPECT_EQ(fmtHealthCheck("1.0", "running", "", nullptr), "status:[running] version:[1.0] err:[<nil>]");
  EXPECT_EQ(fmtHealthCheck("", "", "a b", &err), "status:[] version:[] Messages:[a b] err:[boom]");
}

TEST_F(HealthCheckTest, FoundStatesFollowTheirOrder) {
  Configure({"p"});
  auto agent = Make();
  struct Case {
    std::shared_ptr<FakePlugin> plugin;  // null: not in the table
    PluginState want;
    std::string record;
  };
  auto alive_not_started = Running("notStarted");
  auto dead_not_started = Running("NOTSTARTED");
  dead_not_started->exited = true;
  const std::vector<Case> cases = {
      {nullptr, PluginState::notStarted, "p|v0.0.0|yet to start|"},
      {Failing(true), PluginState::exited, "p|||rpc error: code = Unavailable desc = gone"},
      {Failing(false), PluginState::unknown, "p|||rpc error: code = Unavailable desc = gone"},
      {alive_not_started, PluginState::stopped, "p|2.1|notStarted|"},
      {dead_not_started, PluginState::notStarted, "p|2.1|NOTSTARTED|"},
      {Running("Stopped"), PluginState::stopped, "p|2.1|Stopped|"},
      {Running("starting", {"warming", "up"}), PluginState::running, "p|2.1|starting|warming up"},
      {Running("ERROR"), PluginState::running, "p|2.1|ERROR|"},
      {Running("sleeping"), PluginState::unknown, "p|2.1|sleeping|"},
  };
  for (const auto& c : cases) {
    agent->SetPlugin("p", c.plugin);
    FoundPlugin f = executor->getPluginState(*agent, "p");
    EXPECT_EQ(f.state, c.want) << c.record;
    EXPECT_EQ(Fmt(f.record), c.record);
  }
}

TEST_F(HealthCheckTest, DecisionTable) {
  struct Case {
    std::shared_ptr<FakePlugin> plugin;
    DesiredState desired;
    std::vector<std::string> want_calls;
  };
  const std::vector<Case> cases = {
      {nullptr, DesiredState::Enable, {"orphans p", "start new p"}},
      {nullptr, DesiredState::Disable, {}},
      {nullptr, DesiredState::Unknown, {}},
      {Failing(true), DesiredState::Enable, {"orphans p", "start new p"}},
      {Failing(true), DesiredState::Disable, {}},
      {Running("running"), DesiredState::Disable, {"stopPlugin p"}},
      {Running("running"), DesiredState::Enable, {}},
      {Running("stopped"), DesiredState::Enable, {"startPlugin p"}},
      {Running("stopped"), DesiredState::Unknown, {}},
      {Failing(false), DesiredState::Enable, {}},
      {Failing(false), DesiredState::Disable, {}},
  };
  Configure({"p"});
  for (const auto& c : cases) {
    calls.clear();
    auto agent = Make();
    if (c.plugin) agent->SetPlugin("p", c.plugin);
    desired["p"] = c.desired;
    executor->healthCheckPlugin(*agent, "p", config.Plugins["p"]);
    EXPECT_EQ(calls, c.want_calls) << instancemetadata::String(c.desired);
  }
}

TEST_F(HealthCheckTest, APassWalksNamesInOrderAndLeavesLocallySwitchedOffPluginsAlone) {
  Configure({"logtrail", "boardwatch", "hostvitals"});
  locally_off["hostvitals"] = "is disabled by shape";
  desired["logtrail"] = DesiredState::Disable;
  auto agent = Make();
  auto off = Running("running");
  agent->SetPlugin("hostvitals", off);
  executor->healthCheckPlugins(true);
  ASSERT_EQ(reports.size(), 1u);
  std::vector<std::string> got;
  for (const auto& r : reports[0]) got.push_back(Fmt(r));
  EXPECT_EQ(got, (std::vector<std::string>{"boardwatch|v0.0.0|running|", "hostvitals|NA|disabled|is disabled by shape",
                                           "logtrail|v0.0.0|yet to start|"}));
  EXPECT_EQ(off->statuses + off->starts + off->stops + off->kills, 0);
  EXPECT_TRUE(Logged("hostvitals is disabled by shape, skipping starting it."));
  EXPECT_TRUE(Logged("started plugin:[boardwatch]"));
  EXPECT_EQ(agent->GetPlugin("boardwatch"), launched);
  executor->healthCheckPlugins(false);
  EXPECT_EQ(reports.size(), 1u) << "a pass that does not report sends nothing";
}

TEST_F(HealthCheckTest, AStopBetweenTwoPluginsEndsThePassWithoutAReport) {
  Configure({"a", "b"});
  auto agent = Make();
  // The stop arrives while the first plugin is examined.
  desired["a"] = DesiredState::Unknown;
  on_desired = [&](const std::string&) { agent->stopping.request_stop(); };
  executor->healthCheckPlugins(true);

  EXPECT_TRUE(Logged("agent is stopping, so skipping health check."));
  EXPECT_TRUE(reports.empty());
  // The local rules are still read for the next plugin; nothing more is done for it.
  EXPECT_EQ(calls, (std::vector<std::string>{"disabled? a", "disabled? b"}));
}

TEST_F(HealthCheckTest, WhitelistedPluginsReattachFirstAndFallBackToAFreshLaunch) {
  Configure({"patchkeeper"});
  auto agent = Make();
  executor->healthCheckPlugin(*agent, "patchkeeper", config.Plugins["patchkeeper"]);
  EXPECT_EQ(calls, (std::vector<std::string>{"reattach patchkeeper"}));
  EXPECT_TRUE(Logged("attempting reattach plugin:[patchkeeper] "));

  calls.clear();
  reattach_fails = true;
  auto agent2 = Make();
  auto record = executor->healthCheckPlugin(*agent2, "patchkeeper", config.Plugins["patchkeeper"]);
  EXPECT_EQ(calls, (std::vector<std::string>{"reattach patchkeeper", "orphans patchkeeper", "start new patchkeeper"}));
  EXPECT_EQ(record.Status, "running");
}

TEST_F(HealthCheckTest, ThreeFailedLaunchesOpenTheBreakerAndItsRefusalBecomesTheMessage) {
  Configure({"p"});
  launch_fails = true;
  auto agent = Make();
  for (int i = 0; i < 3; i++) {
    auto r = executor->healthCheckPlugin(*agent, "p", config.Plugins["p"]);
    EXPECT_EQ(Fmt(r), "p|v0.0.0|error|failed to start plugin:[p] err: plugin exited before we could connect");
  }
  calls.clear();
  auto r = executor->healthCheckPlugin(*agent, "p", config.Plugins["p"]);
  EXPECT_TRUE(calls.empty()) << "an open breaker refuses without launching";
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Message->rfind("failed to start plugin:[p] err: circuitbreaker:[p] is open", 0), 0u) << *r.Message;
}

TEST_F(HealthCheckTest, TheOneTimeStepRunsOnceEvenWhenItFailsFatally) {
  Configure({"p"});
  auto agent = Make();
  int passes = 0;
  locally_off["p"] = "off";
  on_disabled = [&] {
    if (passes++ == 0) throw base::FatalError("broken");
  };
  EXPECT_THROW(executor->Run(), base::FatalError);
  // The next run goes straight to a reporting pass: no second warm-up, no pause.
  executor->Run();
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(HealthCheckTest, AHandleStoredAfterTheStopTookItsCopyIsStoppedAndKilled) {
  Configure({"p", "patchkeeper"});
  auto agent = Make();
  agent->stopAllPlugins();  // empty table: the stop sequence has walked it
  auto late = std::make_shared<FakePlugin>();
  auto late_whitelisted = std::make_shared<FakePlugin>();
  agent->SetPlugin("p", late);
  agent->SetPlugin("patchkeeper", late_whitelisted);
  EXPECT_EQ(late->stops, 1);
  EXPECT_EQ(late->kills, 1);
  EXPECT_EQ(late_whitelisted->stops, 1);
  EXPECT_EQ(late_whitelisted->kills, 0);
  EXPECT_EQ(agent->GetPlugin("p"), nullptr);
}

}  // namespace
}  // namespace agent
