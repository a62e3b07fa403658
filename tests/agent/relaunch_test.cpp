// Exit-driven relaunch on the fake clock: the growing delay and its reset, the switch, never
// beside a pass, nothing during a stop or after a desired Disable, and a crash loop that stays
// slow.
#include "agent/relaunch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agent/exiting_plugin.h"
#include "agent/lasting_clock.h"
#include "agent/log_capture.h"
#include "base/fake_clock.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using instancemetadata::DesiredState;
using testing_support::ExitingPlugin;

TEST(ExitRelaunchDelay, StartsAtOnceThenOneSecondDoublesOnShortRunsIsCappedAndResetsAfterALongRun) {
  struct Case {
    std::optional<base::Clock::Duration> previous;
    base::Clock::Duration run;
    base::Clock::Duration want;
  };
  const base::Clock::Duration cap = 600s;
  const std::vector<Case> cases = {
      {std::nullopt, 0s, 0s},   {std::nullopt, 3h, 0s}, {0s, 0s, 1s},     {0s, 59s, 1s},
      {1s, 0s, 2s},             {2s, 59s, 4s},          {32s, 10s, 64s},  {512s, 1s, 600s},
      {600s, 1s, 600s},         {600s, 60s, 0s},        {0s, 60s, 0s},    {std::nullopt, 0s, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExitRelaunch::NextDelay(c.previous, c.run, cap), c.want)
        << (c.previous ? c.previous->count() : -1) << " " << c.run.count();
  }
  // A period under the first delay still waits the first delay; a tiny cap holds.
  EXPECT_EQ(ExitRelaunch::NextDelay(4s, 0s, 5s), 5s);
}

class ExitRelaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log.Install();
    char tmpl[] = "/tmp/relaunch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    config.Plugins["p"] = PluginConfig{};
    config.PluginHealthCheckInterval = "100s";
  }
  void TearDown() override {
    if (agent) agent->exitRelaunch().Stop();
    std::filesystem::remove_all(dir);
  }

  void Make(bool relaunch = true) {
    Agent::Options o;
    o.clock = &clock;
    o.close_logger = [] {};
    o.exit_relaunch = relaunch;
    PluginRuntime& rt = o.runtime;
    rt.isPluginDisabled = [](const std::string&, const PluginConfig&) { return std::make_pair(false, std::string()); };
    rt.pluginDesiredState = [this](const std::string&) {
      if (in_pass) in_pass();
      return desired;
    };
    rt.reattachPlugin = [](const std::string&, const PluginConfig&) {
      return StartedPlugin{nullptr, base::Error("no record")};
    };
    rt.startNewPlugin = [this](const std::string&, const PluginConfig&) {
      auto p = std::make_shared<ExitingPlugin>();
      std::lock_guard lk(mu);
      launched.push_back(p);
      launch_times.push_back(clock.Monotonic());
      return StartedPlugin{p, std::nullopt};
    };
    rt.killOrphans = [](const std::string&, const PluginConfig&) {};
    rt.startPlugin = [](const std::string&, Plugin&) { return true; };
    rt.stopPlugin = [this](const std::string&, Plugin&) {
      stops++;
      return true;
    };
    rt.updatePluginInfo = [this](const std::vector<instanceagent::Plugin>&) { reports++; };
    agent = newAgent(config, o);
    agent->statusFile = dir + "/status.json";
    executor = NewPluginExecutor(agent);
  }

  size_t Launches() {
    std::lock_guard lk(mu);
    return launched.size();
  }
  std::shared_ptr<ExitingPlugin> Last() {
    std::lock_guard lk(mu);
    return launched.back();
  }
  // Real-time wait for a condition the relaunch task brings about.
  template <typename F>
  bool Eventually(F f) {
    for (int i = 0; i < 20000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return f();
  }
  // Waits until the relaunch task sleeps until `at`.
  bool SleepsUntil(base::Clock::MonoTime at) {
    return Eventually([&] { return agent->exitRelaunch().SleepingUntil() == at; });
  }
  // Exits the last launched plugin and checks the delay the relaunch waits: nothing just
  // before it, a launch at it.
  void ExitAndExpectRelaunchAfter(base::Clock::Duration delay) {
    const size_t before = Launches();
    if (delay == 0s) {
      // At once: no sleep to see, the clock does not move.
      Last()->Exit();
      ASSERT_TRUE(Eventually([&] { return Launches() == before + 1; })) << "no relaunch at once";
      return;
    }
    const auto due = clock.Monotonic() + delay;
    Last()->Exit();
    ASSERT_TRUE(SleepsUntil(due)) << "no check scheduled " << delay.count();
    clock.Advance(delay - 1ms);
    ASSERT_TRUE(SleepsUntil(due));
    EXPECT_EQ(Launches(), before);
    clock.Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return Launches() == before + 1; })) << "no relaunch after " << delay.count();
  }
  std::string StatusFile() {
    std::ifstream in(dir + "/status.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  base::FakeClock& clock = ::testing_support::LastingFakeClock();
  testing_support::LogCapture log;
  std::string dir;
  AgentConfig config;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<pluginExecutor> executor;
  DesiredState desired = DesiredState::Enable;
  std::function<void()> in_pass;
  std::mutex mu;
  std::vector<std::shared_ptr<ExitingPlugin>> launched;
  std::vector<base::Clock::MonoTime> launch_times;
  std::atomic<int> stops{0}, reports{0};
};

TEST_F(ExitRelaunchTest, ACrashedPluginIsBackAfterAGrowingDelayThatALongRunResets) {
  Make();
  executor->healthCheckPlugins(false);
  ASSERT_EQ(Launches(), 1u);
  ExitAndExpectRelaunchAfter(0s);
  EXPECT_TRUE(log.Has("plugin:[p] exited, checking it again in 0s")) << log.Lines().size();
  EXPECT_TRUE(log.Has("relaunch plugin:[p]"));
  ExitAndExpectRelaunchAfter(1s);
  EXPECT_TRUE(log.Has("plugin:[p] exited, checking it again in 1s")) << log.Lines().size();
  ExitAndExpectRelaunchAfter(2s);
  ExitAndExpectRelaunchAfter(4s);
  // A minute of running is a recovery: back to at once.
  clock.Advance(60s);
  ExitAndExpectRelaunchAfter(0s);
  ExitAndExpectRelaunchAfter(1s);
  // The check rewrote the status record and sent no report.
  EXPECT_EQ(reports, 0);
  EXPECT_NE(StatusFile().find("\"exited\""), std::string::npos) << StatusFile();
}

TEST_F(ExitRelaunchTest, ACrashLoopIsRelaunchedAFewTimesInItsFirstMinuteThenAtThePeriod) {
  Make();
  executor->healthCheckPlugins(false);
  // Every launch exits at once; the test moves the clock to each check as it comes.
  const auto start = clock.Monotonic();
  while (clock.Monotonic() - start < 400s) {
    const size_t before = Launches();
    Last()->Exit();
    ASSERT_TRUE(Eventually(
        [&] { return Launches() == before + 1 || agent->exitRelaunch().SleepingUntil().has_value(); }));
    if (Launches() == before) clock.Advance(*agent->exitRelaunch().SleepingUntil() - clock.Monotonic());
    ASSERT_TRUE(Eventually([&] { return Launches() == before + 1; }));
  }
  std::vector<base::Clock::Duration> gaps;
  for (size_t i = 1; i < launch_times.size(); ++i) gaps.push_back(launch_times[i] - launch_times[i - 1]);
  const std::vector<base::Clock::Duration> want = {0s, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 100s, 100s};
  EXPECT_EQ(std::vector(gaps.begin(), gaps.begin() + std::min(gaps.size(), want.size())), want);
  const auto first_minute = std::count_if(launch_times.begin() + 1, launch_times.end(),
                                          [&](auto t) { return t - start <= 60s; });
  EXPECT_LE(first_minute, 8);
}

TEST_F(ExitRelaunchTest, SwitchedOffAnExitWaitsForThePass) {
  Make(false);
  executor->healthCheckPlugins(false);
  Last()->Exit();
  clock.Advance(1h);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Launches(), 1u);
  EXPECT_FALSE(agent->exitRelaunch().SleepingUntil().has_value());
  executor->healthCheckPlugins(false);
  EXPECT_EQ(Launches(), 2u);
}

TEST_F(ExitRelaunchTest, TheSettingTurnsItOff) {
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
           {"on", true}, {"", true}, {"OFF", false}, {"false", false}, {"no", false}, {"0", false}}) {
    base::Settings s;
    s.exit_relaunch = value;
    base::SetSettings(s);
    EXPECT_EQ(ExitRelaunchEnabled(), on) << value;
  }
  base::SetSettings(base::Settings{});
}

TEST_F(ExitRelaunchTest, ACheckDueDuringAPassCheckOfThePluginWaitsForItAndFindsThePluginRelaunched) {
  Make();
  executor->healthCheckPlugins(false);
  std::latch in(1), release(1);
  std::atomic<bool> hold{true};
  in_pass = [&] {
    if (!hold.exchange(false)) return;
    in.count_down();
    release.wait();
  };
  std::thread pass([&] { executor->healthCheckPlugins(false); });
  in.wait();
  // The exit is checked at once, but the pass's check of this plugin is under way: nothing
  // of the exit check runs beside it.
  Last()->Exit();
  ASSERT_TRUE(Eventually([&] { return agent->exitRelaunch().ChecksRun() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agent->exitChecksDone(), 0);
  EXPECT_EQ(Launches(), 1u);
  release.count_down();
  pass.join();
  // The pass relaunched it; the check that followed found it alive and left it.
  ASSERT_TRUE(Eventually([&] { return agent->exitChecksDone() == 1; }));
  EXPECT_EQ(Launches(), 2u);
  EXPECT_EQ(log.Count("relaunch plugin:[p]"), 1u);
}

TEST_F(ExitRelaunchTest, NothingIsRelaunchedDuringAStopOrAfterADesiredDisable) {
  Make();
  executor->healthCheckPlugins(false);
  // Desired Disable: the pass asks the plugin to stop; its exit is expected.
  desired = DesiredState::Disable;
  executor->healthCheckPlugins(false);
  EXPECT_EQ(stops, 1);
  Last()->Exit();
  clock.Advance(1h);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(agent->exitRelaunch().SleepingUntil().has_value());
  EXPECT_FALSE(log.Has("plugin:[p] exited, checking it again in 0s"));

  // Enabled again, relaunched by a pass; a crash is pending when the stop begins.
  desired = DesiredState::Enable;
  executor->healthCheckPlugins(false);
  ASSERT_EQ(Launches(), 2u);
  // Its first exit is checked at once; the second waits a second, and the stop comes first.
  Last()->Exit();
  ASSERT_TRUE(Eventually([&] { return Launches() == 3u; }));
  Last()->Exit();
  ASSERT_TRUE(SleepsUntil(clock.Monotonic() + 1s));
  agent->StopSequence();
  clock.Advance(1h);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Launches(), 3u);
}

}  // namespace
}  // namespace agent
