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

#include "agent/instance.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/settings.h"
#include "pluginhost/peer.h"
#include "pluginhost/process.h"

namespace agent {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The plugin's executable as processes are matched against it.
struct Target {
  std::string path;  // absolute and clean
};

// Whether process `pid` runs the target: one of its arguments is the path itself (the
// plugin, or a sudo or systemd-run launcher naming it). A mere mention inside a longer
// argument ("/x/p.log", "/x/p-helper") is not a match, and neither is a process whose
// executable is the same file under another command line.
bool RunsTarget(const std::string& dir, const Target& t, std::string* cmdline) {
  std::string raw;
  if (!pluginhost::ReadProcFile(dir + "/cmdline", raw, 1 << 20) || raw.empty()) return false;
  if (raw.back() == '\0') raw.pop_back();
  bool match = false;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (std::string_view(raw).substr(start, end - start) == t.path) {
      match = true;
      break;
    }
    start = end + 1;
  }
  if (match && cmdline != nullptr) {
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    *cmdline = std::move(raw);
  }
  return match;
}

base::Result<std::string> UserName(uid_t uid) {
  struct passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  if (rc != 0) return base::Fail(base::Error(base::ErrnoText(rc), rc));
  if (res == nullptr) return base::Fail(base::Errorf("user: unknown userid {}", uid));
  return std::string(pw.pw_name);
}

std::string ProcRoot(const OrphanOptions& o) { return o.proc_root.empty() ? base::GetSettings().proc_root : o.proc_root; }

std::optional<Target> ResolveTarget(const std::string& exec) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(exec, ec);
  if (ec) {
    base::Logf("failed to get absolute exec path {}, {}", exec, ec.message());
    return std::nullopt;
  }
  std::string path = abs.lexically_normal().string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    base::Debugf("process path doesn't exist: {}", path);
    return std::nullopt;
  }
  return Target{path};
}

std::vector<OrphanProcess> Scan(const Target& t, const std::string& user, const OrphanOptions& options) {
  const std::string root = ProcRoot(options);
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) {
    base::Logf("failed to get all processes list, {}", base::SysError("open", root, errno).message());
    return {};
  }
  std::set<pid_t> protect;
  for (pid_t p : options.protected_pids ? options.protected_pids() : LivePluginPids()) protect.insert(p);
  const pid_t self = ::getpid();
  std::map<uid_t, std::optional<std::string>> names;

  std::vector<OrphanProcess> found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    const std::string dir = fmt::format("{}/{}", root, pid);
    OrphanProcess proc{static_cast<pid_t>(pid), {}, {}};
    if (!RunsTarget(dir, t, &proc.cmdline)) continue;
    const auto id = pluginhost::ReadProcessIdentity(root, proc.pid);
    if (!id) continue;
    proc.start_time = id->start_time;
    const uid_t uid = id->uid;
    auto it = names.find(uid);
    if (it == names.end()) {
      auto n = UserName(uid);
      it = names.emplace(uid, n ? std::optional<std::string>(*n) : std::nullopt).first;
    }
    if (!it->second || !EqualFold(*it->second, user)) continue;
    proc.user = *it->second;
    // A live plugin's process, or one it started (the plugin behind its sudo launcher), is
    // not an orphan even when it runs the same executable.
    bool held = false;
    pid_t p = proc.pid;
    for (int depth = 0; depth < 64 && p > 1; ++depth) {
      if (protect.contains(p)) {
        held = true;
        break;
      }
      const auto parent = pluginhost::ReadProcessIdentity(root, p);
      p = parent ? parent->ppid : 0;
    }
    if (held) continue;
    found.push_back(std::move(proc));
  }
  ::closedir(d);
  return found;
}

// Whether a process signalled without a pidfd is still there: its pid with the same start time.
bool StillThere(const std::string& root, const std::pair<pid_t, unsigned long long>& p) {
  auto id = pluginhost::ReadProcessIdentity(root, p.first);
  return id && id->start_time == p.second && !id->Ended();
}

// Waits until every signalled process has exited or `deadline` passes on `clock`. A helper
// task watches the pidfds, and looks for the unpinned ones in the process table every 50 ms, so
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
      int n = ::poll(fds.data(), fds.size(), unpinned.empty() ? -1 : 50);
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

std::vector<OrphanProcess> FindProcessByPath(const std::string& exec, const std::string& user,
                                             const OrphanOptions& options) {
  auto t = ResolveTarget(exec);
  if (!t) return {};
  return Scan(*t, user, options);
}

base::Status killOrphanedProcess(const std::string& exec, const PluginConfig& config, ExecSignal signal,
                                 const OrphanOptions& options, SignalledProcesses* signalled) {
  if (exec.empty()) return {};
  auto current = getUserName();
  if (!current) return base::Fail(current.error());
  std::string user = !config.RunAs.empty() ? config.RunAs : config.Elevated ? "root" : *current;

  auto t = ResolveTarget(exec);
  if (!t) return {};
  const std::string root = ProcRoot(options);
  const ExecutorEnv env = options.executor_env ? *options.executor_env : ExecutorEnv::FromSettings();
  for (const OrphanProcess& p : Scan(*t, user, options)) {
    // Pin the process, then make sure the pin holds the process the scan saw and not a
    // successor of its pid.
    int pidfd = pluginhost::OpenPidfd(p.pid);
    if (pidfd < 0 && !pluginhost::PidfdsUnavailable(errno)) continue;  // gone
    auto close_pin = [&pidfd] {
      if (pidfd >= 0) ::close(pidfd);
    };
    if (!RunsTarget(fmt::format("{}/{}", root, p.pid), *t, nullptr)) {
      close_pin();
      continue;
    }
    // Still the process the scan saw, not a successor of its pid. Without a pidfd this check
    // is all that ties the pid to it, so it comes last before the signal.
    if (!StillThere(root, {p.pid, p.start_time})) {
      close_pin();
      continue;
    }
    if (config.Elevated || !config.RunAs.empty()) {
      base::Logf("killing orphaned elevated pid: {} path : {}", p.pid, exec);
      if (auto st = killElevated(p.pid, signal, env); !st) {
        base::Logf("failed to kill orphaned elevated pid: {}, error:{}", p.pid, st.error().message());
      }
    } else {
      base::Logf("killing orphaned pid: {} path : {}", p.pid, exec);
      auto st = pidfd >= 0 ? killRegularPinned(pidfd, p.pid, signal) : killRegular(false, p.pid, signal);
      if (!st) {
        base::Logf("failed to kill orphaned regular pid: {}, error:{}", p.pid, st.error().message());
      }
    }
    if (signalled != nullptr && pidfd >= 0) {
      signalled->pidfds.push_back(pidfd);
    } else if (signalled != nullptr) {
      signalled->unpinned.emplace_back(p.pid, p.start_time);
    } else {
      close_pin();
    }
  }
  return {};
}

base::Status killOrphans(const std::string& name, const PluginConfig& config, const OrphanOptions& options) {
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::RealClock();
  // The grace is counted from the start of the SIGTERM pass.
  const auto deadline = clock.Monotonic() + options.term_grace;
  SignalledProcesses pinned;
  base::Logf("cleaning orphans of plugin:[{}] with signal {}", name, ExecSignalText(ExecSignal::SigTerm));
  if (auto st = killOrphanedProcess(config.Exec, config, ExecSignal::SigTerm, options, &pinned); !st) {
    base::Logf("failed to properly clean orphans by {}, err: {}", ExecSignalText(ExecSignal::SigTerm),
               st.error().message());
  }
  // SIGTERM'd processes get their grace to finish what they write, and no more than they need.
  WaitForExits(pinned, ProcRoot(options), clock, deadline);
  for (int fd : pinned.pidfds) ::close(fd);

  base::Logf("cleaning orphans of plugin:[{}] with signal {}", name, ExecSignalText(ExecSignal::SigKill));
  auto st = killOrphanedProcess(config.Exec, config, ExecSignal::SigKill, options);
  if (!st) {
    base::Logf("failed to properly clean orphans by {}, err: {}", ExecSignalText(ExecSignal::SigKill),
               st.error().message());
  }
  return st;
}

}  // namespace agent
