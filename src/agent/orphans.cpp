#include "agent/orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "agent/identity.h"
#include "agent/instance.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/settings.h"
#include "pluginhost/peer.h"
#include "pluginhost/process.h"

namespace agent {
namespace {

base::Result<std::string> UserName(uid_t uid) {
  struct passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  if (rc != 0) return base::Fail(base::Error(base::ErrnoText(rc), rc));
  if (res == nullptr) return base::Fail(base::Errorf("user: unknown userid {}", uid));
  return std::string(pw.pw_name);
}

std::string ProcRoot(const OrphanOptions& o) { return o.proc_root.empty() ? base::GetSettings().proc_root : o.proc_root; }

// Runs one "sudo -n kill -<signal> -- PID..." for a batch of processes: the clean-up of
// many leftovers of an elevated plugin runs one helper per batch, not per process.
base::Status KillElevatedBatch(const std::vector<pid_t>& pids, ExecSignal signal, const ExecutorEnv& env) {
  std::vector<std::string> argv = {std::string(kSudoPath), "-n", env.kill_path,
                                   fmt::format("-{}", ExecSignalNumber(signal)), "--"};
  for (pid_t p : pids) {
    if (p <= 1 || p == ::getpid()) continue;
    argv.push_back(std::to_string(p));
  }
  if (argv.size() == 5) return {};
  return RunToCompletion(env.sudo_path, argv);
}

// Whether a process signalled without a pidfd is still there: its pid with the same start time.
bool StillThere(const std::string& root, const std::pair<pid_t, unsigned long long>& p) {
  auto id = pluginhost::ReadProcessIdentity(root, p.first);
  return id && id->start_time == p.second && !id->Ended();
}

// Waits until every signalled process has exited or `deadline` passes on `clock`. A helper
// task watches the pidfds, and looks for the unpinned ones in the process table every 100 ms, so
// the wait ends soon after the last one exits.
void WaitForExits(const SignalledProcesses& signalled, const std::string& root, base::Clock& clock,
                  base::Clock::MonoTime deadline) {
  const std::vector<int>& pidfds = signalled.pidfds;
  auto unpinned = signalled.unpinned;
  if (pidfds.empty() && unpinned.empty()) return;
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) return;
  std::mutex mu;
  std::condition_variable cv;
  bool all = false;  // guarded by mu
  std::thread watcher([&] {
    std::vector<pollfd> fds;
    for (int fd : pidfds) fds.push_back({fd, POLLIN, 0});
    while (!fds.empty() || !unpinned.empty()) {
      fds.push_back({stop, POLLIN, 0});
      int n = ::poll(fds.data(), fds.size(), unpinned.empty() ? -1 : 100);
      if (n < 0 && errno != EINTR) return;
      if (fds.back().revents != 0) return;
      fds.pop_back();
      std::erase_if(fds, [](const pollfd& p) { return p.revents != 0; });
      std::erase_if(unpinned, [&](const auto& p) { return !StillThere(root, p); });
    }
    std::lock_guard lk(mu);
    all = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    clock.WaitUntil(cv, lk, deadline, [&] { return all; });
  }
  uint64_t one = 1;
  (void)!::write(stop, &one, sizeof one);
  watcher.join();
  ::close(stop);
}

}  // namespace

base::Result<std::string> getUserName() {
  auto name = UserName(::getuid());
  if (!name) {
    base::Logf("failed to get current username");
    return base::Fail(name.error());
  }
  return name;
}

std::vector<OrphanProcess> FindOrphans(const std::string& name, const OrphanOptions& options) {
  const std::vector<pid_t> guarded = options.protected_pids ? options.protected_pids() : LivePluginPids();
  std::vector<OrphanProcess> out;
  for (auto& l : FindLeftovers(name, guarded, ProcRoot(options))) {
    out.push_back(OrphanProcess{l.pid, std::move(l.cmdline), l.uid, l.start_time});
  }
  return out;
}

base::Status killOrphanedProcess(const std::string& name, const PluginConfig& config, ExecSignal signal,
                                 const OrphanOptions& options, SignalledProcesses* signalled) {
  const std::string& exec = config.Exec;
  if (exec.empty()) return {};
  auto current = getUserName();
  if (!current) return base::Fail(current.error());

  const std::string root = ProcRoot(options);
  const ExecutorEnv env = options.executor_env ? *options.executor_env : ExecutorEnv::FromSettings();
  const bool via_sudo = config.Elevated || !config.RunAs.empty();
  size_t count = 0;
  size_t quiet = 0;
  std::vector<pid_t> batch;  // elevated processes past the logged few
  auto flush = [&] {
    if (batch.empty()) return;
    if (auto st = KillElevatedBatch(batch, signal, env); !st) {
      base::Logf("failed to kill {} orphaned elevated pids, error:{}", batch.size(), st.error().message());
    }
    batch.clear();
  };
  for (const OrphanProcess& p : FindOrphans(name, options)) {
    // Pin the process, then make sure the pin holds the process the scan saw and not a
    // successor of its pid. Without a pidfd this check is all that ties the pid to it, so it
    // comes last before the signal.
    int pidfd = pluginhost::OpenPidfd(p.pid);
    if (pidfd < 0 && !pluginhost::PidfdsUnavailable(errno)) continue;  // gone
    if (!StillThere(root, {p.pid, p.start_time})) {
      if (pidfd >= 0) ::close(pidfd);
      continue;
    }
    const bool loud = count++ < options.logged_per_pass;
    if (!loud) ++quiet;
    if (via_sudo && loud) {
      base::Logf("killing orphaned elevated pid: {} path : {}", p.pid, exec);
      if (auto st = killElevated(p.pid, signal, env); !st) {
        base::Logf("failed to kill orphaned elevated pid: {}, error:{}", p.pid, st.error().message());
      }
    } else if (via_sudo) {
      batch.push_back(p.pid);
      if (batch.size() >= 200) flush();
    } else {
      if (loud) base::Logf("killing orphaned pid: {} path : {}", p.pid, exec);
      auto st = pidfd >= 0 ? killRegularPinned(pidfd, p.pid, signal, loud) : killRegular(false, p.pid, signal, loud);
      if (!st && loud) base::Logf("failed to kill orphaned regular pid: {}, error:{}", p.pid, st.error().message());
    }
    // The grace watches a bounded number of descriptors; the others by pid and start time.
    if (signalled != nullptr && pidfd >= 0 && signalled->pidfds.size() < options.pinned_limit) {
      signalled->pidfds.push_back(pidfd);
      continue;
    }
    if (signalled != nullptr) signalled->unpinned.emplace_back(p.pid, p.start_time);
    if (pidfd >= 0) ::close(pidfd);
  }
  flush();
  if (quiet > 0) {
    base::Logf("killing {} more orphaned processes of plugin:[{}] with signal {} (not listed one by one)", quiet, name,
               ExecSignalText(signal));
  }
  return {};
}
base::Status killOrphans(const std::string& name, const PluginConfig& config, const OrphanOptions& options) {
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::RealClock();
  // The grace is counted from the start of the SIGTERM pass.
  const auto deadline = clock.Monotonic() + options.term_grace;
  SignalledProcesses pinned;
  base::Logf("cleaning orphans of plugin:[{}] with signal {}", name, ExecSignalText(ExecSignal::SigTerm));
  if (auto st = killOrphanedProcess(name, config, ExecSignal::SigTerm, options, &pinned); !st) {
    base::Logf("failed to properly clean orphans by {}, err: {}", ExecSignalText(ExecSignal::SigTerm),
               st.error().message());
  }
  // SIGTERM'd processes get their grace to finish what they write, and no more than they need.
  WaitForExits(pinned, ProcRoot(options), clock, deadline);
  for (int fd : pinned.pidfds) ::close(fd);

  base::Logf("cleaning orphans of plugin:[{}] with signal {}", name, ExecSignalText(ExecSignal::SigKill));
  auto st = killOrphanedProcess(name, config, ExecSignal::SigKill, options);
  if (!st) {
    base::Logf("failed to properly clean orphans by {}, err: {}", ExecSignalText(ExecSignal::SigKill),
               st.error().message());
  }
  ForgetEndedLaunches(name, ProcRoot(options));
  return st;
}

}  // namespace agent
