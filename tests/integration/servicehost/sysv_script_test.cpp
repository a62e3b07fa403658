// The SysV script the service host installs, run with /bin/sh against a small program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "servicehost/service.h"

extern char** environ;

namespace servicehost {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Outcome {
  int status = -1;
  std::string output;
};

class NullAgent : public Interface {
 public:
  base::Status Start(Service&) override { return {}; }
  base::Status Stop(Service&) override { return {}; }
};

class SysVScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script leaves its program behind as an orphan; this process adopts and reaps it so
    // that a stopped program does not linger as a zombie the script would see as running.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    char tmpl[] = "/tmp/sv.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    root = dir + "/root";
    for (const char* d : {"/etc/init.d", "/etc/rc2.d", "/etc/sysconfig", "/var/run", "/var/log"}) {
      fs::create_directories(root + d);
    }
    program = dir + "/prog dir/prog";
    fs::create_directories(dir + "/prog dir");
    std::ofstream(program) << "#!/bin/sh\necho \"mark=$KELVANE_TEST_MARK\"\nexec sleep 300\n";
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    std::ofstream(root + "/etc/sysconfig/Kelvane") << "export KELVANE_TEST_MARK=from-sysconfig\n";

    Host host;
    host.init_root = root;
    host.proc_root = dir + "/proc";
    host.runner = RealCommandRunner();
    host.clock = &base::RealClock();
    Config config{.Name = "Kelvane", .DisplayName = "Kelvane", .Description = "Test service.", .Executable = program};
    auto svc = New(agent, config, host, &SystemV());
    ASSERT_TRUE(svc.has_value());
    auto st = Control(**svc, "install");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    script = root + "/etc/init.d/Kelvane";
    pid_file = root + "/var/run/Kelvane.pid";
  }

  void TearDown() override {
    if (int pid = Pid(); pid > 0) ::kill(pid, SIGKILL);
    fs::remove_all(dir);
  }

  int Pid() {
    std::ifstream in(pid_file);
    int pid = 0;
    in >> pid;
    return pid;
  }

  // Runs `/bin/sh <path> <verb>` with its output in a file, reaping adopted orphans meanwhile.
  Outcome Sh(const std::string& path, const std::string& verb) {
    const std::string out = dir + "/out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const char* argv[] = {"/bin/sh", path.c_str(), verb.c_str(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    Outcome o;
    if (rc != 0) return o;
    while (true) {
      int status = 0;
      pid_t done = ::waitpid(-1, &status, 0);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) break;
      if (done == pid) {
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
    }
    o.output = ReadFile(out);
    return o;
  }
  Outcome Sh(const std::string& verb) { return Sh(script, verb); }

  NullAgent agent;
  std::string dir, root, program, script, pid_file;
};

TEST_F(SysVScriptTest, StartsReportsStopsAndRestartsTheProgram) {
  Outcome o = Sh("status");
  EXPECT_EQ(o.output, "Stopped\n");
  EXPECT_EQ(o.status, 1);

  o = Sh("start");
  EXPECT_EQ(o.output, "Starting Kelvane\n");
  EXPECT_EQ(o.status, 0);
  const int first = Pid();
  ASSERT_GT(first, 0);
  EXPECT_EQ(::kill(first, 0), 0);

  o = Sh("status");
  EXPECT_EQ(o.output, "Running\n");
  EXPECT_EQ(o.status, 0);
  // Through a run-level link the script still knows itself as Kelvane.
  o = Sh(root + "/etc/rc2.d/S50Kelvane", "status");
  EXPECT_EQ(o.output, "Running\n");

  o = Sh("start");
  EXPECT_EQ(o.output, "Already started\n");
  EXPECT_EQ(Pid(), first);

  o = Sh("restart");
  EXPECT_THAT(o.output, StartsWith("Stopping Kelvane.."));
  EXPECT_THAT(o.output, HasSubstr("\nStopped\nStarting Kelvane\n"));
  EXPECT_EQ(o.status, 0);
  const int second = Pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_NE(::kill(first, 0), 0);

  o = Sh("stop");
  EXPECT_THAT(o.output, StartsWith("Stopping Kelvane.."));
  EXPECT_THAT(o.output, EndsWith("\nStopped\n"));
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_NE(::kill(second, 0), 0);

  o = Sh("stop");
  EXPECT_EQ(o.output, "Not running\n");
  EXPECT_EQ(o.status, 0);

  // The program ran with the environment file's variables and its output in the log.
  EXPECT_EQ(ReadFile(root + "/var/log/Kelvane.log"), "mark=from-sysconfig\nmark=from-sysconfig\n");
}

// The agent's plugins run in process groups of their own; the script's stop signals the
// agent's pid alone, so a plugin the agent leaves running (a reattachable one) survives it.
TEST_F(SysVScriptTest, StopSignalsTheProgramAloneNotWhatItLeftRunning) {
  const std::string child_pid_file = dir + "/child.pid";
  std::ofstream(program) << "#!/bin/sh\nsetsid sleep 300 &\necho $! > '" << child_pid_file
                         << "'\nexec sleep 300\n";
  ASSERT_EQ(Sh("start").status, 0);
  int child = 0;
  for (int i = 0; i < 5000 && child <= 0; ++i) {
    std::ifstream in(child_pid_file);
    in >> child;
    if (child <= 0) ::usleep(2000);
  }
  ASSERT_GT(child, 0);
  Outcome o = Sh("stop");
  EXPECT_THAT(o.output, EndsWith("\nStopped\n"));
  EXPECT_EQ(::kill(child, 0), 0) << "the program's own process group leader was signalled too";
  ::kill(child, SIGKILL);
}

TEST_F(SysVScriptTest, UnknownVerbPrintsTheUsage) {
  Outcome o = Sh("reload");
  EXPECT_EQ(o.output, "Usage: " + script + " {start|stop|restart|status}\n");
  EXPECT_EQ(o.status, 1);
}

}  // namespace
}  // namespace servicehost
