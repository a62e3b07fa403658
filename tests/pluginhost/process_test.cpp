#include "pluginhost/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pluginhost/output.h"

namespace pluginhost {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string FirstLine(int fd) {
  LineReader r(fd);
  std::string line;
  bool more;
  r.Next(line, more);
  return line;
}

TEST(Spawn, ChildGetsEnvironmentOwnGroupAndNoInheritedDescriptors) {
  // A descriptor some library opened without close-on-exec must not reach the child.
  int leaky = ::dup(2);
  ASSERT_GE(leaky, 3);
  Command cmd{"/bin/sh", {"sh", "-c", "echo \"$$ $GREETING\"; kill -STOP $$"}, {}, true};
  auto p = Spawn(cmd, {"GREETING=hello there"});
  ::close(leaky);
  ASSERT_TRUE(p.has_value()) << p.error().message();

  std::string line = FirstLine(p->stdout_fd);
  EXPECT_EQ(line, std::to_string(p->pid) + " hello there");
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", p->pid))) {
    fds.push_back(e.path().filename());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(::getpgid(p->pid), p->pid);

  ASSERT_TRUE(SignalPidfd(p->pidfd, SIGKILL).has_value());
  EXPECT_EQ(WaitChild(p->pid), std::optional<std::string>("signal: killed"));
  // Reaped: the pidfd no longer reaches anything, whoever gets the pid next.
  EXPECT_FALSE(SignalPidfd(p->pidfd, SIGKILL).has_value());
  ::close(p->pidfd);
  ::close(p->stdout_fd);
  ::close(p->stderr_fd);
}

TEST(Spawn, HowTheChildEnded) {
  struct Case {
    std::string script;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"exit 0", std::nullopt},
      {"echo oops >&2; exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto p = Spawn(Command{"sh", {"sh", "-c", c.script}, {}, false}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ReadAll(p->stderr_fd);
    EXPECT_EQ(WaitChild(p->pid), c.want) << c.script;
    ::close(p->pidfd);
    ::close(p->stdout_fd);
    ::close(p->stderr_fd);
  }
}

TEST(Spawn, MissingProgramFails) {
  auto p = Spawn(Command{"/nonexistent/plugin", {}, {}, true}, {});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "fork/exec /nonexistent/plugin: No such file or directory");
}

class ProcessRunsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/khproc.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plugin_ = root_ + "/bin/myplugin";
    fs::create_directories(root_ + "/bin");
    std::ofstream(plugin_) << "#!/bin/sh\n";
    std::ofstream(root_ + "/bin/other") << "#!/bin/sh\n";
    fs::create_symlink(plugin_, root_ + "/bin/link-to-plugin");
  }
  void TearDown() override { fs::remove_all(root_); }

  void FakeProcess(int pid, std::string_view cmdline, const std::string& exe) {
    std::string dir = fmt::format("{}/proc/{}", root_, pid);
    fs::create_directories(dir);
    std::ofstream(dir + "/cmdline", std::ios::binary) << cmdline;
    if (!exe.empty()) fs::create_symlink(exe, dir + "/exe");
  }

  std::string root_, plugin_;
};

TEST_F(ProcessRunsCommandTest, OnlyTheRecordedProgramCounts) {
  using namespace std::string_literals;
  FakeProcess(10, plugin_ + "\0--flag\0"s, "/bin/true");      // same argument vector
  FakeProcess(11, "something-else\0"s, plugin_);               // same executable
  FakeProcess(12, "sshd: user\0"s, "/usr/sbin/sshd");          // the pid now belongs to another program
  FakeProcess(13, plugin_ + "\0"s, "");                        // argv matches only without --flag
  FakeProcess(14, "x\0"s, root_ + "/bin/other");

  const Command with_flag{plugin_, {plugin_, "--flag"}, {}, true};
  const Command via_link{root_ + "/bin/link-to-plugin", {}, {}, true};
  struct Case {
    int pid;
    const Command* cmd;
    bool want;
  };
  const std::vector<Case> cases = {
      {10, &with_flag, true}, {11, &with_flag, true},  {12, &with_flag, false}, {13, &with_flag, false},
      {14, &with_flag, false}, {99, &with_flag, false}, {11, &via_link, true},  {12, &via_link, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessRunsCommand(root_ + "/proc", c.pid, *c.cmd), c.want) << "pid " << c.pid;
  }
}

}  // namespace
}  // namespace pluginhost
