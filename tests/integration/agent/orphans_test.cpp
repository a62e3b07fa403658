// Orphan clean-up against real processes: near misses, the user filter, live handles and the
// SIGTERM grace.
#include "agent/orphans.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <thread>

#include <gtest/gtest.h>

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
  // Whether `pid` runs p as `user` (a launcher that has not yet become p does not count).
  bool RunsP(pid_t pid, const std::string& user = "root") {
    OrphanOptions o;
    o.protected_pids = [] { return std::vector<pid_t>{}; };
    for (const auto& proc : FindProcessByPath(p, user, o)) {
      if (proc.pid == pid && proc.cmdline == p + " 1000") return true;
    }
    return false;
  }
  std::string Ended(pid_t pid) {
    auto how = pluginhost::WaitChild(pid);
    std::erase(spawned, pid);
    return how.value_or("exit status 0");
  }

  std::string p;
};

TEST_F(OrphansTest, OnlyThePluginsOwnProcessesOfItsUserAreSignalled) {
  const std::string helper = Copy("/bin/sleep", "p-helper");
  std::ofstream(p + ".log");  // empty: tail writes nothing to its closed pipe
  auto mine = Start({p, "1000"});
  auto helper_proc = Start({helper, "1000"});
  // tail leaves when its output pipe closes: give it somewhere else to write.
  auto tail = Start({"/bin/sh", "-c", "exec /usr/bin/tail -f " + p + ".log >/dev/null"});
  auto as_nobody = Start({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", p, "1000"});
  ASSERT_TRUE(Eventually([&] {
    return RunsP(mine.pid) && RunsP(as_nobody.pid, "nobody") &&
           Slurp(fmt::format("/proc/{}/cmdline", tail.pid)).starts_with("/usr/bin/tail");
  }));

  PluginConfig plain;
  plain.Exec = p;
  ASSERT_TRUE(killOrphans("p", plain).has_value());
  EXPECT_EQ(Ended(mine.pid), "signal: terminated");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "cleaning orphans of plugin:[p] with signal SigTerm",
                             fmt::format("killing orphaned pid: {} path : {}", mine.pid, p),
                             fmt::format("killing pid: {} with signal SigTerm", mine.pid),
                             "cleaning orphans of plugin:[p] with signal SigKill",
                         }));
  for (pid_t other : {helper_proc.pid, tail.pid, as_nobody.pid}) EXPECT_TRUE(Alive(other)) << other;

  // The run-as user's process, matched ignoring case, is signalled through sudo.
  log.Clear();
  PluginConfig runas = plain;
  runas.RunAs = "NOBODY";
  ASSERT_TRUE(killOrphans("p", runas).has_value());
  EXPECT_EQ(Ended(as_nobody.pid), "signal: terminated");
  EXPECT_TRUE(log.Has(fmt::format("killing orphaned elevated pid: {} path : {}", as_nobody.pid, p))) << log.Dump();
  EXPECT_EQ(Slurp(dir + "/sudo.log"), fmt::format("/usr/bin/sudo -n /usr/bin/kill -15 -- {} (as root)\n", as_nobody.pid));
  for (pid_t other : {helper_proc.pid, tail.pid}) EXPECT_TRUE(Alive(other)) << other;
  for (auto* s : {&mine, &helper_proc, &tail, &as_nobody}) ::close(s->pidfd);
}

TEST_F(OrphansTest, ALiveHandlesProcessIsNeverAnOrphan) {
  // Another configured plugin runs the same executable through a live handle.
  PluginConfig cfg;
  cfg.Exec = fixture;
  cfg.Args = {"serve"};
  PluginOptions po;
  po.plugin_logger = [](const std::string&) { return std::make_shared<pluginhost::testing::RecordingLogger>(); };
  auto live = NewPlugin("other", cfg, false, po);
  ASSERT_TRUE(live.has_value()) << live.error().message();
  auto stray = Start({fixture, "silent"});
  OrphanOptions everything;
  everything.protected_pids = [] { return std::vector<pid_t>{}; };
  ASSERT_TRUE(Eventually([&] { return FindProcessByPath(fixture, "root", everything).size() == 2; }));
  ASSERT_EQ(LivePluginPids().size(), 1u);
  pid_t live_pid = LivePluginPids()[0];

  ASSERT_TRUE(killOrphans("fx", cfg).has_value());
  EXPECT_EQ(Ended(stray.pid), "signal: terminated") << log.Dump();
  EXPECT_TRUE(Alive(live_pid));
  EXPECT_TRUE(log.Starting(fmt::format("killing pid: {} ", live_pid)).empty()) << log.Dump();
  (*live)->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
  ::close(stray.pidfd);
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

// The executable's identity alone never makes a process the plugin's: a hard link under
// another name running something else, or (with an interpreter as exec) every process of that
// interpreter, runs the same file.
TEST_F(OrphansTest, TheSameFileUnderAnotherCommandLineIsNotAnOrphan) {
  const std::string other = dir + "/other";
  ASSERT_EQ(::link(p.c_str(), other.c_str()), 0);
  auto linked = Start({other, "1003"});
  auto mine = Start({p, "1000"});
  ASSERT_TRUE(Eventually([&] {
    return RunsP(mine.pid) && Slurp(fmt::format("/proc/{}/cmdline", linked.pid)).starts_with(other);
  }));
  PluginConfig cfg;
  cfg.Exec = p;
  ASSERT_TRUE(killOrphans("p", cfg).has_value());
  EXPECT_EQ(Ended(mine.pid), "signal: terminated");
  EXPECT_TRUE(Alive(linked.pid)) << log.Dump();
  EXPECT_TRUE(log.Starting(fmt::format("killing pid: {} ", linked.pid)).empty()) << log.Dump();
  ::close(mine.pidfd);
  ::close(linked.pidfd);
}

// Without pidfds (kernels before 5.3, or seccomp refusing pidfd_open) the clean-up still
// signals, by pid once the start time in /proc shows the pid still names the process found.
TEST_F(OrphansTest, WithoutPidfdsOrphansAreStillEnded) {
  auto polite = Start({p, "1000"});
  auto stubborn = Start({"/bin/sh", "-c", "trap '' TERM; exec " + p + " 1000"});
  ASSERT_TRUE(Eventually([&] { return RunsP(polite.pid) && RunsP(stubborn.pid); }));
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
