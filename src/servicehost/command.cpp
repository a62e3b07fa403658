/*
 * Runs a program to its end and turns the outcome into its captured output or an error. Run makes
 * the pipes, resolves the name, spawns the child, closes its own copies of the write ends, drains
 * both pipes and only then reaps the child. That order matters: draining with a write end still
 * open would not end, and waiting before draining could leave the child stuck on a full pipe. Each
 * call works on its own locals.
 */
#include "servicehost/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fileutil.h"
#include "base/goformat.h"

extern char** environ;

namespace servicehost {
namespace {

using base::ErrnoText;

// Closes the descriptors it holds when it goes out of scope.
struct Fds {
  // The drain loop relies on this layout: index i * 2 is the read end of stream i.
  int fd[4] = {-1, -1, -1, -1};  // stdout read, stdout write, stderr read, stderr write
  ~Fds() {
    for (int& f : fd) Close(f);
  }
  // Resetting to -1 makes a second close, such as the destructor's, do nothing; the old number may
  // by then belong to another thread's file.
  static void Close(int& f) {
    if (f >= 0) ::close(f);
    f = -1;
  }
};

// $PATH look-up of a name without a slash, like a shell does.
base::Result<std::string> LookPath(const std::string& name) {
  // A name with a slash is passed on unchecked; a bad one shows up as a spawn error.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry means the current folder, so ":/bin" tries "./name" first.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    // Any of the three execute bits is enough here; whether this user may run the file is left to
    // the spawn.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return base::Fail(base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(name)));
}

std::string SignalName(int sig) {
  // sigdescr_np gives null for a number it does not know.
  const char* d = ::sigdescr_np(sig);
  std::string s = d == nullptr ? "signal " + std::to_string(sig) : d;
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

class PosixRunner final : public CommandRunner {
 public:
  base::Result<std::string> Run(const std::string& name, const std::vector<std::string>& args,
                                bool want_stdout) override {
    const std::string q = base::Quote(name);
    auto failed = [&](std::string_view what, const std::string& err) {
      return base::Fail(base::Error(fmt::format("{} {}: {}", q, what, err)));
    };

    Fds fds;
    // Without want_stdout the first pair stays -1, which the drain loop takes as a finished
    // stream. Close-on-exec keeps the ends out of children spawned by other threads, which would
    // delay end of file.
    if (want_stdout && ::pipe2(&fds.fd[0], O_CLOEXEC) != 0) {
      return failed("failed to connect stdout pipe", ErrnoText(errno));
    }
    if (::pipe2(&fds.fd[2], O_CLOEXEC) != 0) return failed("failed to connect stderr pipe", ErrnoText(errno));

    auto path = LookPath(name);
    if (!path) return failed("failed", path.error().message());

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (want_stdout) {
      // The copy made by dup2 is not close-on-exec, so the child keeps descriptor 1 while the
      // original closes at exec.
      posix_spawn_file_actions_adddup2(&fa, fds.fd[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, fds.fd[3], 2);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    // Blocked and ignored signals survive exec, so without the reset the child would inherit this
    // process's choices.
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // argv[0] is the name as given, while the resolved path is what gets executed.
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) return failed("failed", fmt::format("fork/exec {}: {}", *path, ErrnoText(rc)));
    Fds::Close(fds.fd[1]);
    Fds::Close(fds.fd[3]);

    // Standard error is drained and dropped so a chatty program cannot fill the pipe and hang.
    std::string out;
    int read_err = 0;
    char buf[4096];
    while (fds.fd[0] >= 0 || fds.fd[2] >= 0) {
      // poll ignores a negative descriptor and sets its revents to 0, so a finished stream needs
      // no special case.
      pollfd p[2] = {{fds.fd[0], POLLIN, 0}, {fds.fd[2], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        read_err = errno;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        int& fd = fds.fd[i * 2];
        // Any event leads to a read, hang-up included: the read then returns 0 and the stream is
        // closed.
        if (fd < 0 || p[i].revents == 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Only a failed read of standard output is remembered; on standard error it just ends that
        // stream.
        if (n < 0 && i == 0) read_err = errno;
        if (n <= 0) {
          Fds::Close(fd);
          continue;
        }
        if (i == 0) out.append(buf, static_cast<std::size_t>(n));
      }
      if (read_err != 0) break;
    }
    // After a read error these may still be open. Closing them makes a child that keeps writing
    // fail instead of blocking the wait below.
    Fds::Close(fds.fd[0]);
    Fds::Close(fds.fd[2]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return failed("failed", fmt::format("wait: {}", ErrnoText(errno)));
    }
    // Tested before the exit status, because the output is incomplete even if the program
    // succeeded.
    if (read_err != 0) return failed("failed while attempting to read stdout", ErrnoText(read_err));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
    // A child killed by signal 9 gets code 137 (128 + 9), as shells report it.
    base::Error e = WIFEXITED(status)
                        ? base::Error(fmt::format("exit status {}", WEXITSTATUS(status)), WEXITSTATUS(status))
                        : base::Error(fmt::format("signal: {}", SignalName(WTERMSIG(status))), 128 + WTERMSIG(status));
    return base::Fail(std::move(e.WithKind("exit")));
  }
};

}  // namespace

std::shared_ptr<CommandRunner> RealCommandRunner() {
  static auto runner = std::make_shared<PosixRunner>();
  return runner;
}

}  // namespace servicehost
