/*
 * Starts a plugin with its output on two pipes, then signals it and waits for it. Spawn returns
 * the pid, a pidfd and the read ends of the pipes, which the caller must close. The pidfd serves
 * for signalling and for waiting without reaping; WaitChild reaps the child and words its result.
 * Spawn also succeeds without a pidfd, so the functions that take one accept a negative value.
 */
#include "pluginhost/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace pluginhost {
namespace {

base::Error ErrnoError(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)), err);
}

// Resetting to -1 makes a second call harmless, where closing the same number twice could hit a
// descriptor opened in between.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Go-style lower-case signal description ("killed", "terminated").
std::string SignalText(int sig) {
  const char* s = strsignal(sig);
  std::string out = s != nullptr ? s : fmt::format("signal {}", sig);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

base::Result<SpawnedProcess> Spawn(const Command& cmd, const std::vector<std::string>& env) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return base::Fail(ErrnoError("pipe", errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because the closes below may overwrite errno.
    int e = errno;
    CloseFd(out[0]);
    CloseFd(out[1]);
    return base::Fail(ErrnoError("pipe", e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lack close-on-exec, so they survive the exec while the pipe's own
  // descriptors do not. Standard input is left as the agent has it.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Nothing of the agent beyond the three standard descriptors reaches a plugin, even a
  // descriptor some library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty;
  sigemptyset(&empty);
  // Blocked and ignored signals are inherited across exec; without this reset a plugin could start
  // deaf to a signal such as SIGTERM.
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argv_s = cmd.Argv();
  std::vector<char*> argv;
  // The pointers refer into argv_s, so it must not change until the spawn call returns. The same
  // holds for env_s below.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  bool search = cmd.path.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, cmd.path.c_str(), &actions, &attr, argv.data(), envp.data())
                  : posix_spawn(&pid, cmd.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The agent must drop its write ends, or the read ends would never see end of file after the
  // plugin exits.
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (rc != 0) {
    CloseFd(out[0]);
    CloseFd(err[0]);
    // posix_spawn returns its error number and need not set errno.
    return base::Fail(ErrnoError(fmt::format("fork/exec {}", cmd.path), rc));
  }
  SpawnedProcess p;
  p.pid = pid;
  // Our own unreaped child: the pid cannot have been reused yet.
  p.pidfd = OpenPidfd(pid);
  p.stdout_fd = out[0];
  p.stderr_fd = err[0];
  return p;
}

namespace {
std::atomic<bool> g_no_pidfds{false};
}  // namespace

void SetPidfdsUnavailableForTest(bool unavailable) { g_no_pidfds = unavailable; }

int OpenPidfd(pid_t pid) {
  if (g_no_pidfds) {
    errno = ENOSYS;
    return -1;
  }
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // pidfds are always close-on-exec
  return fd < 0 ? -1 : static_cast<int>(fd);
}

base::Status SignalPidfd(int pidfd, int sig) {
  if (pidfd < 0) return base::Fail(ErrnoError("signal", ESRCH));
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) {
    return base::Fail(ErrnoError("signal", errno));
  }
  return {};
}

// A pidfd turns readable when its process ends. The child stays a zombie until WaitChild reaps it.
// With no pidfd this returns at once, which does not mean that the process ended.
void WaitPidfd(int pidfd) {
  if (pidfd < 0) return;
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// None means exit code 0; otherwise the text reads like "exit status 3" or "signal: killed". Call
// it once per child: after the reaping the pid may be reused.
std::optional<std::string> WaitChild(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fmt::format("wait: {}", std::strerror(errno));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string s = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return fmt::format("wait status {}", status);
}

}  // namespace pluginhost
