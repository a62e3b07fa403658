// The identity rules on a process table of the test's making: which processes a launch record
// proves (the launched process, its group, their descendants), and which records prove
// nothing.
#include "agent/identity.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/log_capture.h"
#include "base/settings.h"
#include "pluginhost/peer.h"
#include "pluginhost/process.h"

namespace agent {
namespace {

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvid.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    proc = dir + "/proc";
    std::filesystem::create_directories(proc + "/sys/kernel/random");
    std::ofstream(proc + "/sys/kernel/random/boot_id") << "boot-1\n";
    std::filesystem::create_directories(dir + "/reattach");
    saved = base::GetSettings();
    base::Settings s = saved;
    s.reattach_dir = dir + "/reattach";
    s.proc_root = proc;
    base::SetSettings(s);
    log.Install();
  }
  void TearDown() override {
    base::SetSettings(saved);
    std::filesystem::remove_all(dir);
  }

  // A process of the fake table.
  void Proc(pid_t pid, pid_t ppid, pid_t pgrp, unsigned long long start, uid_t uid = 0, char state = 'S') {
    const std::string d = fmt::format("{}/{}", proc, pid);
    std::filesystem::create_directories(d);
    std::ofstream(d + "/stat") << fmt::format("{} (p) {} {} {} {} 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 {} 0 0\n", pid,
                                              state, ppid, pgrp, pgrp, start);
    std::ofstream(d + "/status") << fmt::format("Name:\tp\nPid:\t{}\nPPid:\t{}\nUid:\t{}\t{}\t{}\t{}\n", pid, ppid, uid,
                                                uid, uid, uid);
    std::ofstream(d + "/cmdline", std::ios::binary) << "/opt/p" << '\0' << "serve" << '\0';
  }
  std::vector<pid_t> Leftovers(const std::vector<pid_t>& guarded = {}) {
    std::vector<pid_t> out;
    for (const auto& l : FindLeftovers("p", guarded)) out.push_back(l.pid);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir, proc;
  base::Settings saved;
  testing_support::LogCapture log;
};

const ProcessRecord kLaunch{100, 1000ULL, std::string("boot-1"), uid_t{0}};

TEST_F(IdentityTest, ALaunchRecordProvesItsProcessItsGroupAndTheirDescendants) {
  Proc(100, 1, 100, 1000);               // the launched process
  Proc(101, 100, 100, 1001, 65534);      // a member of its group, another user's
  Proc(102, 101, 102, 1002);             // a descendant that made a group of its own
  Proc(103, 1, 103, 500);                // unrelated
  Proc(104, 1, 100, 900);                // claims the group, but started before the launch
  Proc(105, 100, 100, 1003, 0, 'Z');     // ended, waiting to be reaped
  Proc(106, 1, 106, 1004);               // the same program, not launched by the agent
  RecordLaunch("p", kLaunch);
  EXPECT_EQ(Leftovers(), (std::vector<pid_t>{100, 101, 102}));
  auto found = FindLeftovers("p", {});
  EXPECT_EQ(found[0].cmdline, "/opt/p serve");
  // A live handle's process, and what descends from it, is nobody's leftover.
  EXPECT_EQ(Leftovers({101}), (std::vector<pid_t>{100}));
  EXPECT_TRUE(Leftovers({100}).empty());

  // The leader gone: its group's later members are still the launch's.
  std::filesystem::remove_all(proc + "/100");
  EXPECT_EQ(Leftovers(), (std::vector<pid_t>{101, 102}));
  // Its pid reused by another process: neither it nor the group it leads are the launch's.
  Proc(100, 1, 100, 5000);
  Proc(101, 100, 100, 5001);
  Proc(102, 101, 102, 5002);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(IdentityTest, RecordsThatProveNothingAreNoReasonToSignal) {
  Proc(100, 1, 100, 1000);
  Proc(101, 100, 100, 1001);
  const std::vector<std::pair<std::string, std::string>> planted = {
      {R"([{"pid":100}])", "it has no start time"},
      {R"([{"pid":100,"startTime":1000,"bootId":"boot-1"}])", "it has no uid"},
      {R"([{"pid":100,"startTime":1000,"uid":0}])", "it has no boot id"},
      {R"([{"pid":100,"startTime":1000,"bootId":"boot-0","uid":0}])", "it is from another boot"},
      {R"([{"pid":100,"startTime":1000,"bootId":"boot-1","uid":65534}])", "pid 100 runs as uid 0, not as the recorded uid 65534"},
      {R"([{"pid":100,"startTime":999,"bootId":"boot-1","uid":0}])", "pid 100 started at 1000, not at the recorded 999: another process"},
      {R"({"pid":100,"startTime":1000,"bootId":"boot-1","uid":0})", ""},  // not a list
  };
  std::filesystem::create_directory(dir + "/reattach/launched");
  for (const auto& [text, why] : planted) {
    SCOPED_TRACE(text);
    std::ofstream(dir + "/reattach/launched/p", std::ios::trunc) << text;
    EXPECT_TRUE(Leftovers().empty());
    auto records = LaunchRecords("p");
    if (!why.empty()) {
      ASSERT_EQ(records.size(), 1u);
      auto proof = ProveRecord(records[0]);
      ASSERT_FALSE(proof.has_value());
      EXPECT_EQ(proof.error().message(), why);
    }
  }
  // A good record proves, and is forgotten once its process is gone.
  RecordLaunch("p", kLaunch);
  EXPECT_TRUE(ProveRecord(kLaunch).has_value());
  EXPECT_EQ(LaunchRecords("p"), std::vector<ProcessRecord>{kLaunch});  // the planted ones were dropped
  ForgetEndedLaunches("p");
  EXPECT_EQ(LaunchRecords("p").size(), 1u);
  std::filesystem::remove_all(proc + "/100");
  ForgetEndedLaunches("p");
  EXPECT_TRUE(LaunchRecords("p").empty());
}

TEST_F(IdentityTest, EveryNameHasAFileOfItsOwnInsideTheFolder) {
  EXPECT_EQ(PluginFileName("Veltra-FleetHub_2"), "veltra-fleethub_2");
  EXPECT_EQ(PluginFileName("../etc"), "%2E%2E%2Fetc");
  EXPECT_EQ(PluginFileName("a/b"), "a%2Fb");
  EXPECT_EQ(PluginFileName("a%2Fb"), "a%252fb");
  EXPECT_EQ(PluginFileName(""), "%");
  EXPECT_EQ(launchRecordPath("../x"), dir + "/reattach/launched/%2E%2E%2Fx");
}

TEST_F(IdentityTest, OnlyFoldersNobodyButRootCanChangeAreTrusted) {
  EXPECT_TRUE(CheckTrustedFolder(dir + "/reattach").has_value());
  ASSERT_EQ(::chmod((dir + "/reattach").c_str(), 0775), 0);
  auto group = CheckTrustedFolder(dir + "/reattach");
  ASSERT_FALSE(group.has_value());
  EXPECT_EQ(group.error().message(), fmt::format("folder \"{}/reattach\" can be written by others than root", dir));
  ASSERT_EQ(::chmod((dir + "/reattach").c_str(), 0755), 0);
  // A folder above it that others can write lets them swap the whole folder.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto above = CheckTrustedFolder(dir + "/reattach");
  ASSERT_FALSE(above.has_value());
  EXPECT_EQ(above.error().message(),
            fmt::format("folder \"{0}/reattach\" lies in \"{0}\", which can be written by others than root", dir));
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  // The launch records are not read from, nor written to, an untrusted folder.
  RecordLaunch("p", kLaunch);
  ASSERT_EQ(LaunchRecords("p").size(), 1u);
  ASSERT_EQ(::chmod((dir + "/reattach/launched").c_str(), 0777), 0);
  EXPECT_TRUE(LaunchRecords("p").empty());
}

// On the system's own table a launch that left nothing is answered by the kernel, without a
// read of the whole table; a helper left in the dead plugin's group must still be found.
TEST_F(IdentityTest, OnTheRealTableAHelperLeftInADeadLaunchsGroupIsStillFound) {
  base::Settings s = base::GetSettings();
  s.proc_root = "/proc";
  base::SetSettings(s);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::pause();
      ::_exit(0);
    }
    (void)!::write(ready[1], &helper, sizeof helper);
    ::_exit(0);
  }
  ::close(ready[1]);
  pid_t helper = -1;
  ASSERT_EQ(::read(ready[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::close(ready[0]);
  // The leader is unreaped until waitpid: its identity is still there to record.
  const auto id = pluginhost::ReadProcessIdentity("/proc", leader);
  ASSERT_TRUE(id.has_value());
  RecordLaunch("p", ProcessRecord{leader, id->start_time, CurrentBootId(), ::getuid()});
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);

  EXPECT_EQ(Leftovers(), (std::vector<pid_t>{helper}));
  // The kill takes effect when the helper next runs: its pidfd says when it has ended (a
  // generous bound for a loaded machine). Reaped by then or still a zombie, nothing of the
  // launch is left.
  const int pidfd = pluginhost::OpenPidfd(helper);
  ASSERT_GE(pidfd, 0);
  ::kill(helper, SIGKILL);
  pollfd p{pidfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  ::close(pidfd);
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace agent
