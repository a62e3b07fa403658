/*
 * Starts real child processes through Spawn and checks what they inherit, how their end is
 * reported and what a failed start returns. Spawn yields a pid, a pidfd and descriptors for
 * reading the child's output. The tests read a pipe first, then let WaitChild reap the pid, and
 * close the three descriptors themselves.
 */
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
  // With 0 to 2 open, dup gives 3 or more; a lower number would leave the descriptor check below
  // with nothing to prove.
  ASSERT_GE(leaky, 3);
  // The shell stops itself after printing, so it is still alive with its descriptors open when the
  // test lists its /proc entry. SIGKILL ends a stopped process too.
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
    // Reads to end of file before waiting, so the child cannot block on a full pipe while the test
    // waits for it.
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

}  // namespace
}  // namespace pluginhost
