// Orphan clean-up against real processes: what earlier launches left (by their records) is
// ended, decoys that merely name the plugin's program are not, live handles are left alone, the
// SIGTERM grace, planted records, and many leftovers at once.
#include "agent/orphans.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <thread>

#include <gtest/gtest.h>

#include "agent/identity.h"
#include "agent/instance.h"
#include "base/fake_clock.h"
#include "plugin_env.h"
#include "pluginhost/recording_logger.h"

namespace agent {
namespace {

using testing_support::Alive;
using testing_support::Slurp;

class OrphansTest : public testing_support::PluginWorld {
 protected:
  void SetUp() override {
    PluginWorld::SetUp();
    p = Copy("/bin/sleep", "p");
  }
  // Whether `pid` runs p with `arg` (a shell that has not yet become p does not count).
  bool RunsP(pid_t pid, const std::string& arg = "1000") {
    return Slurp(fmt::format("/proc/{}/cmdline", pid)) == p + std::string("\0", 1) + arg + std::string("\0", 1);
  }
  // The clean-up's view of an earlier agent: it launched `pid` for plugin `name`.
  void Launched(const std::string& name, pid_t pid) {
    auto r = RecordProcess(pid);
    ASSERT_TRUE(r.has_value());
    RecordLaunch(name, *r);
  }
  std::string Ended(pid_t pid) {
    auto how = pluginhost::WaitChild(pid);
    std::erase(spawned, pid);
    return how.value_or("exit status 0");
  }

  std::string p;
};

// The clean-up ends the recorded launch, its group and its descendants, and nothing that merely
// runs or names the same program: for a plugin configured as an interpreter with its script as
// argument, other processes of that interpreter, the same script run by another parent, a
// `tail -f` of the executable, another user's run. (Matching by command line, all of these but
// the other user's were signalled.)
TEST_F(OrphansTest, OnlyWhatEarlierLaunchesLeftIsSignalled) {
  const std::string py = Copy("/usr/bin/python3", "py");
  const std::string script = dir + "/plugin.py";
  std::ofstream(script) << "import time\ntime.sleep(1000)\n";
  const std::string nul(1, '\0');
  auto runs = [&](pid_t pid, const std::vector<std::string>& argv) {
    std::string want;
    for (const auto& a : argv) want += a + nul;
    return Slurp(fmt::format("/proc/{}/cmdline", pid)) == want;
  };
  // The recorded launch (a shell that became the plugin) left a child in its group.
  auto mine = Start({"/bin/sh", "-c", py + " " + script + " 2 & exec " + py + " " + script});
  auto same = Start({py, script});
  auto other_args = Start({py, "-c", "import time; time.sleep(1000)"});
  auto tail = Start({"/bin/sh", "-c", "exec /usr/bin/tail -f " + py + " " + script + " >/dev/null"});
  auto as_nobody = Start({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", py, script});
  pid_t child = 0;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : testing_support::ProcessesNaming(script)) {
      if (r.cmdline == py + " " + script + " 2") child = r.pid;
    }
    return child != 0 && runs(mine.pid, {py, script}) && runs(same.pid, {py, script}) &&
           runs(other_args.pid, {py, "-c", "import time; time.sleep(1000)"}) && runs(as_nobody.pid, {py, script}) &&
           Slurp(fmt::format("/proc/{}/cmdline", tail.pid)).starts_with("/usr/bin/tail");
  }));
  Launched("py", mine.pid);

  PluginConfig plain;
  plain.Exec = py;
  plain.Args = {script};
  ASSERT_TRUE(killOrphans("py", plain).has_value());
  EXPECT_EQ(Ended(mine.pid), "signal: terminated");
  EXPECT_TRUE(Eventually([&] { return !Alive(child); }));
  auto lines = log.Lines();
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {
      "cleaning orphans of plugin:[py] with signal SigKill",
      "cleaning orphans of plugin:[py] with signal SigTerm",
      fmt::format("killing orphaned pid: {} path : {}", mine.pid, py),
      fmt::format("killing orphaned pid: {} path : {}", child, py),
      fmt::format("killing pid: {} with signal SigTerm", mine.pid),
      fmt::format("killing pid: {} with signal SigTerm", child),
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want) << log.Dump();
  for (pid_t other : {same.pid, other_args.pid, tail.pid, as_nobody.pid}) EXPECT_TRUE(Alive(other)) << other;
  // What is gone is forgotten.
  EXPECT_TRUE(LaunchRecords("py").empty());

  // The same for a run-as plugin: nothing of nobody's is signalled without a record.
  log.Clear();
  PluginConfig runas = plain;
  runas.RunAs = "NOBODY";
  ASSERT_TRUE(killOrphans("py", runas).has_value());
  EXPECT_TRUE(log.Starting("killing").empty()) << log.Dump();
  // Recorded, it is ended through sudo.
  Launched("py", as_nobody.pid);
  ASSERT_TRUE(killOrphans("py", runas).has_value());
  EXPECT_EQ(Ended(as_nobody.pid), "signal: terminated");
  EXPECT_TRUE(log.Has(fmt::format("killing orphaned elevated pid: {} path : {}", as_nobody.pid, py))) << log.Dump();
  EXPECT_EQ(Slurp(dir + "/sudo.log"), fmt::format("/usr/bin/sudo -n /usr/bin/kill -15 -- {} (as root)\n", as_nobody.pid));
  for (pid_t other : {same.pid, other_args.pid, tail.pid}) EXPECT_TRUE(Alive(other)) << other;
  for (auto* s : {&mine, &same, &other_args, &tail, &as_nobody}) ::close(s->pidfd);
}

// Records that prove nothing are no reason to signal: no start time or uid, another boot,
// another uid, or a pid that now names another process.
TEST_F(OrphansTest, PlantedLaunchRecordsSignalNothing) {
  auto victim = Start({p, "1000"});
  ASSERT_TRUE(Eventually([&] { return RunsP(victim.pid); }));
  const auto id = RecordProcess(victim.pid).value();
  const std::string boot = *id.boot_id;
  const std::vector<std::string> planted = {
      fmt::format(R"([{{"pid":{}}}])", victim.pid),
      fmt::format(R"([{{"pid":{},"startTime":{},"bootId":"{}"}}])", victim.pid, *id.start_time, boot),
      fmt::format(R"([{{"pid":{},"startTime":{},"bootId":"0-other","uid":0}}])", victim.pid, *id.start_time),
      fmt::format(R"([{{"pid":{},"startTime":{},"bootId":"{}","uid":65534}}])", victim.pid, *id.start_time, boot),
      fmt::format(R"([{{"pid":{},"startTime":{},"bootId":"{}","uid":0}}])", victim.pid, *id.start_time + 1, boot),
  };
  std::filesystem::create_directory(dir + "/reattach/launched");
  PluginConfig cfg;
  cfg.Exec = p;
  for (const std::string& text : planted) {
    SCOPED_TRACE(text);
    log.Clear();
    std::ofstream(dir + "/reattach/launched/p", std::ios::trunc) << text;
    ASSERT_TRUE(killOrphans("p", cfg).has_value());
    EXPECT_TRUE(log.Starting("killing").empty()) << log.Dump();
    EXPECT_TRUE(Alive(victim.pid));
  }
  // A launch folder others can write is not believed at all.
  RecordLaunch("p", id);
  ASSERT_EQ(::chmod((dir + "/reattach/launched").c_str(), 0777), 0);
  ASSERT_TRUE(killOrphans("p", cfg).has_value());
  EXPECT_TRUE(Alive(victim.pid));
  ASSERT_EQ(::chmod((dir + "/reattach/launched").c_str(), 0700), 0);
  ASSERT_TRUE(killOrphans("p", cfg).has_value());
  EXPECT_EQ(Ended(victim.pid), "signal: terminated");
  ::close(victim.pidfd);
}

// An agent killed between a spawn and its record leaves the mark of the launch under way: the
// next clean-up ends the one process that fits it (the agent's uid, leading its own group,
// running exactly the command, started just after the mark) and nothing else.
TEST_F(OrphansTest, ALaunchCutShortBetweenSpawnAndRecordIsStillEnded) {
  RecordPendingLaunch("p", {p, "1000"});
  auto in_group = Start({"/bin/sh", "-c", p + " 1000 & wait"});  // the same command, not a group leader
  auto as_nobody = Start({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", p, "1000"});
  auto other_args = Start({p, "1001"});
  auto launched = Start({p, "1000"});
  pid_t child = 0;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : testing_support::ProcessesNaming(p)) {
      if (r.cmdline == p + " 1000" && r.pid != launched.pid) child = r.pid;
    }
    return child != 0 && RunsP(launched.pid) && RunsP(other_args.pid, "1001") &&
           testing_support::ProcessesNaming(p, "nobody").size() == 1;
  }));
  PluginConfig cfg;
  cfg.Exec = p;
  ASSERT_TRUE(killOrphans("p", cfg).has_value());
  EXPECT_EQ(Ended(launched.pid), "signal: terminated");
  for (pid_t other : {in_group.pid, child, as_nobody.pid, other_args.pid}) EXPECT_TRUE(Alive(other)) << other;
  EXPECT_EQ(log.Count(fmt::format("killing orphaned pid: {} path : {}", launched.pid, p)), 1u) << log.Dump();
  // The mark has served: the next clean-up has nothing to go by.
  EXPECT_FALSE(std::filesystem::exists(launchRecordPath("p") + ".pending"));
  for (auto* s : {&in_group, &as_nobody, &other_args, &launched}) ::close(s->pidfd);
}

// A live handle's process is never an orphan, even though its launch is recorded; once its
// handle is dropped (the agent no longer holds it), it is.
TEST_F(OrphansTest, ALiveHandlesProcessIsNeverAnOrphanADroppedOneIs) {
  PluginConfig cfg;
  cfg.Exec = fixture;
  cfg.Args = {"serve"};
  PluginOptions po;
  po.plugin_logger = [](const std::string&) { return std::make_shared<pluginhost::testing::RecordingLogger>(); };
  auto live = NewPlugin("fx", cfg, false, po);
  ASSERT_TRUE(live.has_value()) << live.error().message();
  ASSERT_EQ(LivePluginPids().size(), 1u);
  const pid_t live_pid = LivePluginPids()[0];
  ASSERT_EQ(LaunchRecords("fx").size(), 1u);

  ASSERT_TRUE(killOrphans("fx", cfg).has_value());
  EXPECT_TRUE(Alive(live_pid));
  EXPECT_TRUE(log.Starting("killing").empty()) << log.Dump();

  const int pidfd = pluginhost::OpenPidfd(live_pid);
  live->reset();
  ASSERT_TRUE(LivePluginPids().empty());
  ASSERT_TRUE(killOrphans("fx", cfg).has_value());
  EXPECT_TRUE(testing_support::WaitEnded(pidfd)) << log.Dump();
  EXPECT_TRUE(log.Has(fmt::format("killing orphaned pid: {} path : {}", live_pid, fixture))) << log.Dump();
  ::close(pidfd);
}

// 1,500 leftovers of one launch: all are ended, with a few lines and one count per pass, and
// with descriptors bounded (a limit of 256 would stop a clean-up that pinned each one).
TEST_F(OrphansTest, ManyLeftoversAreEndedWithABoundedLogAndBoundedDescriptors) {
  auto leader = Start({"/bin/sh", "-c", "i=0; while [ $i -lt 1500 ]; do " + p + " 1000 & i=$((i+1)); done; exec " + p + " 1001"});
  ASSERT_TRUE(Eventually([&] { return testing_support::ProcessesNaming(p).size() == 1501; }));
  Launched("many", leader.pid);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  PluginConfig cfg;
  cfg.Exec = p;
  auto st = killOrphans("many", cfg);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(Ended(leader.pid), "signal: terminated");
  EXPECT_TRUE(Eventually([&] { return testing_support::ProcessesNaming(p).empty(); })) << log.Lines().size();
  EXPECT_LE(log.Lines().size(), 30u) << log.Dump();
  EXPECT_TRUE(log.Has("killing 1496 more orphaned processes of plugin:[many] with signal SigTerm (not listed one by one)"))
      << log.Dump();
  ::close(leader.pidfd);
}

TEST_F(OrphansTest, SigTermGetsItsGraceAndOnlySurvivorsGetSigKill) {
  base::FakeClock clock;
  OrphanOptions o;
  o.clock = &clock;
  PluginConfig cfg;
  cfg.Exec = p;

  // All leave on SIGTERM: the wait ends at once, without the clock moving.
  auto polite = Start({p, "1000"});
  ASSERT_TRUE(Eventually([&] { return RunsP(polite.pid); }));
  Launched("p", polite.pid);
  const auto t0 = clock.Monotonic();
  ASSERT_TRUE(killOrphans("p", cfg, o).has_value());
  EXPECT_EQ(clock.Monotonic(), t0);
  EXPECT_EQ(Ended(polite.pid), "signal: terminated");
  EXPECT_TRUE(log.Starting("killing pid: " + std::to_string(polite.pid) + " with signal SigKill").empty());

  // One ignores SIGTERM: after the grace of 2 s it alone gets SIGKILL.
  log.Clear();
  polite = Start({p, "1000"});
  auto stubborn = Start({"/bin/sh", "-c", "trap '' TERM; exec " + p + " 1000"});
  ASSERT_TRUE(Eventually([&] { return RunsP(polite.pid) && RunsP(stubborn.pid); }));
  Launched("p", polite.pid);
  Launched("p", stubborn.pid);
  std::thread driver([&] {
    ASSERT_TRUE(Eventually([&] { return log.Has(fmt::format("killing pid: {} with signal SigTerm", stubborn.pid)) &&
                                        log.Has(fmt::format("killing pid: {} with signal SigTerm", polite.pid)); }));
    ASSERT_TRUE(Eventually([&] { return !Alive(polite.pid); }));
    EXPECT_FALSE(log.Has("cleaning orphans of plugin:[p] with signal SigKill"));  // still in the grace
    clock.Advance(std::chrono::seconds(2));
  });
  ASSERT_TRUE(killOrphans("p", cfg, o).has_value());
  driver.join();
  EXPECT_EQ(Ended(polite.pid), "signal: terminated");
  EXPECT_EQ(Ended(stubborn.pid), "signal: killed");
  EXPECT_EQ(log.Count(fmt::format("killing pid: {} with signal SigKill", stubborn.pid)), 1u) << log.Dump();
  EXPECT_TRUE(log.Starting(fmt::format("killing pid: {} with signal SigKill", polite.pid)).empty());
  ::close(polite.pidfd);
  ::close(stubborn.pidfd);
}

// Without pidfds (kernels before 5.3, or seccomp refusing pidfd_open) the clean-up still
// signals, by pid once the start time in /proc shows the pid still names the process found.
TEST_F(OrphansTest, WithoutPidfdsOrphansAreStillEnded) {
  auto polite = Start({p, "1000"});
  auto stubborn = Start({"/bin/sh", "-c", "trap '' TERM; exec " + p + " 1000"});
  ASSERT_TRUE(Eventually([&] { return RunsP(polite.pid) && RunsP(stubborn.pid); }));
  Launched("p", polite.pid);
  Launched("p", stubborn.pid);
  pluginhost::SetPidfdsUnavailableForTest(true);
  PluginConfig cfg;
  cfg.Exec = p;
  auto st = killOrphans("p", cfg);
  pluginhost::SetPidfdsUnavailableForTest(false);
  ASSERT_TRUE(st.has_value());
  // Bounded waits: on a failure the processes stay, and the test must not hang on them.
  auto ended = [&](pid_t pid) -> std::string {
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(spawned, pid);
        return WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit";
      }
      ::usleep(5000);
    }
    return "still running";
  };
  EXPECT_EQ(ended(polite.pid), "Terminated") << log.Dump();
  EXPECT_EQ(ended(stubborn.pid), "Killed") << log.Dump();
  ::close(polite.pidfd);
  ::close(stubborn.pidfd);
}

TEST_F(OrphansTest, AMissingExecutableSignalsNothing) {
  PluginConfig cfg;
  cfg.Exec = dir + "/not-there";
  ASSERT_TRUE(killOrphans("gone", cfg).has_value());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"cleaning orphans of plugin:[gone] with signal SigTerm",
                                                   "cleaning orphans of plugin:[gone] with signal SigKill"}));
}

}  // namespace
}  // namespace agent
