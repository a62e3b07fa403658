#include "agent/agent.h"
#include "agent/whitelist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <latch>
#include <thread>

#include "pluginkit/plugin.h"
#include "agent/lasting_clock.h"
#include "base/fake_clock.h"
#include "base/fileutil.h"
#include "base/log.h"

namespace agent {
namespace {

// Agent threads write while the test thread reads, hence the lock around the list.
class CaptureSink : public base::LogSink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lk(mu);
    // The prefix is 20 characters and the line break one, which makes the 21: a 25-character line
    // yields substr(20, 4). A line shorter than the prefix would make substr throw.
    std::string s(line);
    // Keep the message only: drop the short prefix "2006/01/02 15:04:05 " and the line break.
    lines.push_back(s.substr(20, s.size() - 21));
    return {};
  }
  // Returns a copy, so callers can search it while other threads go on logging.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  // Matches a whole message, not a part of one. It must not take the lock itself, because Lines
  // does and the mutex is not recursive.
  bool Has(const std::string& want) {
    auto l = Lines();
    return std::find(l.begin(), l.end(), want) != l.end();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class FakePlugin : public Plugin {
 public:
  const PluginConfig& Config() const override { return config; }
  base::Result<bool> Start() override { return true; }
  base::Result<pluginkit::PluginStatus> Status() override { return base::Fail("not asked in these tests"); }
  bool Exited() const override { return exited; }
  std::optional<int> Pid() const override { return 77; }
  base::Result<bool> Stop() override {
    stop_calls++;
    if (block_stop) release.wait();
    return stop_result;
  }
  void Kill(base::Clock::Duration hard_stop, ExecSignal signal) override {
    {
      std::lock_guard lk(mu);
      kills.emplace_back(hard_stop, signal);
    }
    if (block_kill) {
      release_kill.wait();
      return;
    }
    exited = true;
  }
  std::vector<std::pair<base::Clock::Duration, ExecSignal>> Kills() {
    std::lock_guard lk(mu);
    return kills;
  }

  PluginConfig config;
  base::Result<bool> stop_result = true;
  bool block_stop = false;
  std::latch release{1};
  // A kill that never sees the process go (a process stuck in the kernel).
  bool block_kill = false;
  std::latch release_kill{1};
  std::atomic<bool> exited{false};
  std::atomic<int> stop_calls{0};
  std::mutex mu;
  std::vector<std::pair<base::Clock::Duration, ExecSignal>> kills;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    base::log::SetSink(sink);
  }
  void TearDown() override { base::log::SetSink(nullptr); }

  std::shared_ptr<Agent> Make(AgentConfig& cfg) {
    Agent::Options o;
    o.status_record = false;
    o.clock = &clock;
    o.close_logger = [this] { closed++; };
    // A reporting pass must not reach for the metadata service; these tests are about the
    // agent's own steps.
    o.runtime.updatePluginInfo = [](const std::vector<instanceagent::Plugin>&) {};
    return newAgent(cfg, o);
  }

  // The fixture does not own the clock, so tests advance it by steps and do not rely on an
  // absolute time.
  base::FakeClock& clock = ::testing_support::LastingFakeClock();
  std::shared_ptr<CaptureSink> sink;
  int closed = 0;
};

TEST_F(AgentTest, StopWithNoPluginsEndsAfterTheFirstLineOfThePluginShutdown) {
  AgentConfig cfg;
  auto a = Make(cfg);
  EXPECT_FALSE(IsAgentStopping());
  a->StopSequence();
  // The full list can be compared in order because there are no plugin tasks to log in between.
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{"stopping the agent service", "stopping cron jobs", "stopping all plugins"}));
  EXPECT_TRUE(IsAgentStopping());
  EXPECT_TRUE(a->stopping.stop_requested());
  EXPECT_TRUE(a->exit.stop_requested());
  EXPECT_EQ(closed, 1);
}

TEST_F(AgentTest, StopAsksEveryPluginAndKillsAllButTheWhitelisted) {
  AgentConfig cfg;
  cfg.PluginHardStopInterval = "7s";
  auto a = Make(cfg);
  auto keeper = std::make_shared<FakePlugin>();
  auto failing = std::make_shared<FakePlugin>();
  // Two ways to fail: an error, which logs its cause and the "failed to stop" line, and a plain
  // false, which has no cause to log. Both end in a kill.
  failing->stop_result = base::Fail("connection refused");
  auto refusing = std::make_shared<FakePlugin>();
  refusing->stop_result = false;
  a->SetPlugin("PatchKeeper", keeper);
  a->SetPlugin("hostvitals", failing);
  a->SetPlugin("runner", refusing);

  a->stopAllPlugins();

  EXPECT_EQ(keeper->stop_calls, 1);
  EXPECT_TRUE(keeper->Kills().empty());
  EXPECT_TRUE(sink->Has("skip killing reattachable plugin: PatchKeeper"));
  // The "7s" of the configuration must reach Kill as the hard-stop duration.
  const std::vector<std::pair<base::Clock::Duration, ExecSignal>> want = {{std::chrono::seconds(7), ExecSignal::SigKillPGID}};
  EXPECT_EQ(failing->Kills(), want);
  EXPECT_EQ(refusing->Kills(), want);
  EXPECT_TRUE(sink->Has("error stopping the plugin hostvitals: connection refused"));
  EXPECT_TRUE(sink->Has("plugin hostvitals failed to stop"));
  EXPECT_TRUE(sink->Has("plugin runner failed to stop"));
  EXPECT_FALSE(sink->Has("plugin PatchKeeper failed to stop"));
  EXPECT_EQ(sink->Lines().back(), "done stopping all plugins");
}

// A Stop that never answers holds its plugin's task only until the plugin hard stop: the plugin
// is killed then, like one that answered.
TEST_F(AgentTest, APluginWhoseStopNeverAnswersIsKilledAtThePluginHardStop) {
  AgentConfig cfg;  // default hard stops: 20 s for a plugin, 25 s for the agent
  auto a = Make(cfg);
  auto hung = std::make_shared<FakePlugin>();
  hung->block_stop = true;
  auto fine = std::make_shared<FakePlugin>();
  a->SetPlugin("hung", hung);
  a->SetPlugin("fine", fine);

  std::atomic<bool> returned{false};
  std::jthread stopper([&] {
    a->stopAllPlugins();
    returned = true;
  });
  // The other plugin is stopped and killed while the hung one still waits.
  while (fine->Kills().empty()) std::this_thread::yield();
  ASSERT_TRUE(clock.WaitUntilSleepers(1));  // the stop sequence waits for the countdown
  while (hung->stop_calls == 0) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(19));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(hung->Kills().empty());
  clock.Advance(std::chrono::seconds(1));
  stopper.join();
  EXPECT_TRUE(returned.load());
  const std::vector<std::pair<base::Clock::Duration, ExecSignal>> want = {{std::chrono::seconds(20), ExecSignal::SigKillPGID}};
  EXPECT_EQ(hung->Kills(), want);
  EXPECT_TRUE(sink->Has("error stopping the plugin hung: no answer to stop in 20s"));
  EXPECT_TRUE(sink->Has("plugin hung failed to stop"));
  EXPECT_TRUE(sink->Has("done stopping all plugins"));
  EXPECT_FALSE(sink->Has("timed out waiting for plugins to stop, exiting anyway."));
  hung->release.count_down();  // its call ends (as a real one does at its deadline)
}

// A kill that does not see the process go holds only its own task: the agent ends at its hard
// stop, and its last record names that plugin as still running (not as reattachable).
TEST_F(AgentTest, APluginThatOutlivesItsKillHoldsOnlyItsOwnTaskAndTheRecordSaysSo) {
  char tmpl[] = "/tmp/agent-stop-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  AgentConfig cfg;
  Agent::Options o;
  o.clock = &clock;
  o.close_logger = [] {};
  o.runtime.updatePluginInfo = [](const std::vector<instanceagent::Plugin>&) {};
  auto a = newAgent(cfg, o);
  a->statusFile = dir + "/status.json";
  auto stuck = std::make_shared<FakePlugin>();
  stuck->block_kill = true;
  auto fine = std::make_shared<FakePlugin>();
  a->SetPlugin("stuck", stuck);
  a->SetPlugin("fine", fine);
  std::jthread stopper([&] { a->StopSequence(); });
  while (stuck->Kills().empty() || fine->Kills().empty()) std::this_thread::yield();
  ASSERT_TRUE(clock.WaitUntilSleepers(1));
  clock.Advance(std::chrono::seconds(25));
  stopper.join();
  EXPECT_TRUE(sink->Has("timed out waiting for plugins to stop, exiting anyway."));
  auto text = base::ReadRegularFile(dir + "/status.json", 1 << 20);
  ASSERT_TRUE(text);
  auto record = ParseStatusRecord(*text);
  ASSERT_TRUE(record) << *text;
  ASSERT_TRUE(record->stopped.has_value());
  ASSERT_EQ(record->stopped->leftRunning.size(), 1u);
  const LeftRunningPlugin& left = record->stopped->leftRunning[0];
  EXPECT_EQ(left.name, "stuck");
  EXPECT_EQ(left.pid, 77);
  EXPECT_FALSE(left.reattachable);
  stuck->release_kill.count_down();
  std::filesystem::remove_all(dir);
}

TEST_F(AgentTest, AZeroAgentHardStopGivesUpAtOnce) {
  AgentConfig cfg;
  cfg.AgentHardStopInterval = "0";
  auto a = Make(cfg);
  auto hung = std::make_shared<FakePlugin>();
  hung->block_stop = true;
  a->SetPlugin("hung", hung);
  // Called on the test's own thread with nobody to advance the clock, so a wait on it would hang
  // the test.
  a->stopAllPlugins();
  EXPECT_TRUE(sink->Has("timed out waiting for plugins to stop, exiting anyway."));
  EXPECT_FALSE(sink->Has("done stopping all plugins"));
  // Let the kill task finish inside this test, so none of its lines reach the next one.
  while (hung->stop_calls == 0) std::this_thread::yield();
  // Stop has been entered but is held by the latch; opening it lets the task go on to its kill.
  hung->release.count_down();
  while (hung->Kills().empty()) std::this_thread::yield();
}

TEST_F(AgentTest, StartLogsTheModeAndSchedulesTheHealthCheck) {
  AgentConfig cfg;
  auto a = Make(cfg);
  a->StartWithMode(true, "linux-systemd");
  // The extra run of the job does the first pass at once.
  while (!sink->Has("=========health check=========")) std::this_thread::yield();
  EXPECT_EQ(sink->Lines().front(), "running on platform:[linux-systemd] in interactive mode");
  EXPECT_TRUE(sink->Has("starting agent"));
  EXPECT_TRUE(sink->Has("scheduling plugin health"));
  // The scheduler's loop and the 60 s warm-up of the first run both sleep on the clock.
  ASSERT_TRUE(clock.WaitUntilSleepers(2));
  // Counts the passes so far, one log line for each.
  auto passes = [&] {
    auto l = sink->Lines();
    return std::count(l.begin(), l.end(), "=========health check=========");
  };
  EXPECT_EQ(passes(), 1);
  // 59 s leaves the warm-up one second short, so the count stays at 1; the 60th second brings the
  // second pass.
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(passes(), 1);
  clock.Advance(std::chrono::seconds(1));
  while (passes() < 2) std::this_thread::yield();
  a->StopSequence();
}

TEST_F(AgentTest, AStopDuringTheWarmUpEndsTheFirstRunWithoutAnotherPass) {
  AgentConfig cfg;
  auto a = Make(cfg);
  // Runs the job directly without the scheduler, so the warm-up is the one sleeper to wait for,
  // not two as above.
  auto executor = NewPluginExecutor(a);
  std::jthread run([&] { executor->Run(); });
  ASSERT_TRUE(clock.WaitUntilSleepers(1));
  a->StopSequence();
  // The clock is not advanced, so the join returns only if the stop itself wakes the warm-up.
  run.join();
  auto l = sink->Lines();
  // The one pass is the one made before the warm-up.
  EXPECT_EQ(std::count(l.begin(), l.end(), "=========health check========="), 1);
}

TEST(ReattachWhitelist, MatchesNamesIgnoringCase) {
  for (const char* name : {"patchkeeper", "Veltra-FleetHub", "EXAMPLE"}) EXPECT_TRUE(IsReattachWhitelisted(name)) << name;
  // "patchkeeper2" shows that a listed name as a prefix is not enough; an empty name does not
  // match either.
  for (const char* name : {"hostvitals", "patchkeeper2", ""}) EXPECT_FALSE(IsReattachWhitelisted(name)) << name;
}

}  // namespace
}  // namespace agent
