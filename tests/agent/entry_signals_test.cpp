#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// The arena limit is process-wide, and glibc fixes it at the first arena it adds: the check
// runs in a fresh copy of this test program, started with `env_entry` ("MALLOC_ARENA_MAX=..."
// or nothing) in its environment. There, LimitMallocArenas runs and six threads allocate
// while all of them are alive; the exit status is the number of arenas they added.
constexpr const char* kChildMark = "KELVANE_TEST_ARENA_CHILD";

int ArenasAddedByThreads(const char* env_entry) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    if (std::strncmp(*e, "MALLOC_ARENA_MAX=", 17) != 0 && std::strncmp(*e, "GLIBC_TUNABLES=", 15) != 0) {
      env.emplace_back(*e);
    }
  }
  env.emplace_back(std::string(kChildMark) + "=1");
  if (env_entry != nullptr) env.emplace_back(env_entry);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"/proc/self/exe", "--gtest_filter=LimitMallocArenas.*", nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), envp.data()), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LimitMallocArenas, ThreadsShareOneArenaUnlessTheEnvironmentChose) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's: there are no arenas to count";
#endif
  if (std::getenv(kChildMark) != nullptr) {
    LimitMallocArenas();
    const int before = MallocArenas();
    std::barrier all(6);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; i++) {
      threads.emplace_back([&] {
        void* volatile p = std::malloc(64);  // volatile: the pair must not be optimised away
        all.arrive_and_wait();
        std::free(p);
      });
    }
    for (auto& t : threads) t.join();
    ::_exit(MallocArenas() - before);
  }
  EXPECT_EQ(ArenasAddedByThreads(nullptr), 0);
  // An operator's MALLOC_ARENA_MAX is left to glibc: each thread takes an arena of its own.
  EXPECT_EQ(ArenasAddedByThreads("MALLOC_ARENA_MAX=64"), 6);
}

}  // namespace
}  // namespace agent
