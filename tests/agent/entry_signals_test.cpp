#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "agent/entry.h"

extern char** environ;

namespace agent {
namespace {

TEST(IgnoreBrokenPipe, WritesFailWithEpipeAndChildrenGetTheDefaultBack) {
  IgnoreBrokenPipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Without the handler this write would end the test process.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);

  // A shell that sends itself SIGPIPE dies of it, as it would when started by a plain shell.
  const char* argv[] = {"/bin/sh", "-c", "kill -PIPE $$; exit 7", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;

  ::signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace agent
