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
    if (agent) {
      agent->exitRelaunch().Stop();
      // A check that relaunched the last plugin may still be writing the record.
      agent->waitForPluginWork();
    }
    std::filesystem::remove_all(dir);
  }

  void Make(bool relaunch = true) {
    Agent::Options o;
    o.clock = &clock;
    o.close_logger = [] {};
    o.exit_relaunch = relaunch;
    PluginRuntime& rt = o.runtime;
    rt.isPluginDisabled = [](const std::string&, const PluginConfig&) { return std::make_pair(false, std::string()); };
    rt.pluginDesiredState = [this](const std::string& name) {
      if (in_pass) in_pass();
      if (on_desired) on_desired(name);
      return desired;
    };
    rt.reattachPlugin = [](const std::string&, const PluginConfig&) {
      return StartedPlugin{nullptr, base::Error("no record")};
    };
    rt.startNewPlugin = [this](const std::string& name, const PluginConfig&) {
      auto p = std::make_shared<ExitingPlugin>();
      std::lock_guard lk(mu);
      latest[name] = p;
      launches_of[name]++;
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
    rt.updatePluginInfo = [this](const std::vector<instanceagent::Plugin>&) {
      reports++;
      if (in_report) in_report();
    };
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
  std::function<void(const std::string&)> on_desired;
  std::function<void()> in_report;
  std::map<std::string, std::shared_ptr<ExitingPlugin>> latest;  // guarded by mu
  std::map<std::string, int> launches_of;                         // guarded by mu
  int LaunchesOf(const std::string& name) {
    std::lock_guard lk(mu);
    return launches_of[name];
  }
  std::shared_ptr<ExitingPlugin> Latest(const std::string& name) {
    std::lock_guard lk(mu);
    return latest[name];
  }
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

// The exit of one plugin is checked at once, whatever else is under way: a report (its random
// wait and its upload run inside it), or the check of another plugin that does not answer.
TEST_F(ExitRelaunchTest, AnExitIsCheckedWhileAReportOrAnotherPluginsCheckIsUnderWay) {
  config.Plugins["q"] = PluginConfig{};
  Make();
  executor->healthCheckPlugins(false);
  ASSERT_EQ(LaunchesOf("p"), 1);
  for (const char* held : {"report", "q's check"}) {
    SCOPED_TRACE(held);
    std::latch in(1), release(1);
    std::atomic<bool> hold{true};
    auto block = [&] {
      if (!hold.exchange(false)) return;
      in.count_down();
      release.wait();
    };
    if (std::string(held) == "report") {
      in_report = block;
    } else {
      on_desired = [&](const std::string& name) {
        if (name == "q") block();
      };
    }
    std::thread pass([&] { executor->healthCheckPlugins(true); });
    in.wait();
    const int before = LaunchesOf("p");
    Latest("p")->Exit();
    EXPECT_TRUE(Eventually([&] { return LaunchesOf("p") == before + 1; })) << "p waited for the " << held;
    EXPECT_FALSE(Latest("p")->Exited());
    release.count_down();
    pass.join();
    in_report = nullptr;
    on_desired = nullptr;
    // Run long enough that the next exit is checked at once again.
    clock.Advance(60s);
  }
}

// A pass waits for one plugin's check a bounded time and goes on with the next one; the check
// that was left behind writes its outcome to the record when it ends, and until it ends later
// passes leave the plugin alone.
TEST_F(ExitRelaunchTest, APassGoesOnWithoutACheckThatTakesLongerThanItsWait) {
  config.Plugins["a"] = PluginConfig{};
  Make();
  executor->healthCheckPlugins(false);
  ASSERT_EQ(LaunchesOf("a"), 1);
  std::latch in(1), release(1);
  std::atomic<bool> hold{true};
  on_desired = [&](const std::string& name) {
    if (name != "a" || !hold.exchange(false)) return;
    in.count_down();
    release.wait();
  };
  // Both are to be stopped; the check of "a" is held before it gets there.
  desired = DesiredState::Disable;
  auto disabled_entries = [&] {
    const std::string text = StatusFile();
    size_t n = 0;
    for (size_t at = text.find("\"Disable\""); at != std::string::npos; at = text.find("\"Disable\"", at + 1)) n++;
    return n;
  };
  std::atomic<bool> done{false};
  std::thread pass([&] {
    executor->healthCheckPlugins(false);
    done = true;
  });
  in.wait();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  clock.Advance(Agent::kPluginWait);
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  pass.join();
  EXPECT_TRUE(log.Has("health check of plugin:[a] is taking longer than 3s, going on with the next plugin"));
  EXPECT_EQ(log.Starting("health check of plugin:[p], desiredState:[Disable], currentState:[running]").size(), 1u);
  EXPECT_EQ(stops, 1);
  // The record has the stand-in for "a" (its last entry) and the new one of "p".
  EXPECT_EQ(disabled_entries(), 1u) << StatusFile();

  // The next pass finds the check still under way: it waits its bounded time, then skips it.
  std::thread second([&] { executor->healthCheckPlugins(false); });
  std::this_thread::sleep_for(50ms);
  clock.Advance(Agent::kPluginWait);
  second.join();
  EXPECT_TRUE(log.Has("health check of plugin:[a] skipped in this pass: its last check is still under way"));
  EXPECT_EQ(stops, 2);  // "p" again: the fake answers "running" whatever it is asked
  // Released, the check goes on and its entry reaches the record.
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return stops == 3; }));
  ASSERT_TRUE(Eventually([&] { return disabled_entries() == 2u; })) << StatusFile();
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
