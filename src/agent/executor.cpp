#include "agent/executor.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "agent/common/osinfo/osinfo.h"
#include "base/fileutil.h"
#include "base/goformat.h"
#include "base/log.h"
#include "pluginhost/client.h"

namespace agent {
namespace {

std::string BaseName(const std::string& exec) {
  auto slash = exec.rfind('/');
  return slash == std::string::npos ? exec : exec.substr(slash + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A pid this agent must never signal: none at all (0 and below would reach whole groups or
// every process), init, and the agent itself.
base::Status CheckTarget(pid_t pid, bool group) {
  if (pid <= 1) return base::Fail(base::Errorf("refusing to signal pid {}", pid));
  // The agent need not lead its own process group, so for a group signal its group id is compared
  // as well as its pid.
  if (pid == ::getpid() || (group && pid == ::getpgrp())) {
    return base::Fail(base::Errorf("refusing to signal pid {}: it is the agent's own", pid));
  }
  return {};
}

}  // namespace

std::string_view ExecSignalText(ExecSignal signal) {
  switch (signal) {
    case ExecSignal::SigTerm:
      return "SigTerm";
    case ExecSignal::SigKill:
      return "SigKill";
    case ExecSignal::SigKillPGID:
      return "SigKillPGID";
  }
  return "Default";
}

int ExecSignalNumber(ExecSignal signal) { return signal == ExecSignal::SigTerm ? SIGTERM : SIGKILL; }

ExecutorEnv ExecutorEnv::FromSettings(const base::Settings& settings) {
  ExecutorEnv e;
  e.sudo_path = settings.sudo_path;
  e.systemd_run_path = settings.systemd_run_path;
  e.kill_path = settings.kill_path;
  e.systemd_runtime_dir = settings.systemd_runtime_dir;
  e.os_name = [] { return osinfo::GetOsNameVersion().first; };
  return e;
}

bool ExecutorEnv::ScopeUsable() const {
  struct stat st{};
  if (::stat(systemd_run_path.c_str(), &st) != 0) return false;
  // systemd-run --scope needs systemd as the running init; the program alone is not enough.
  if (::stat(systemd_runtime_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string name = os_name ? os_name() : std::string();
  return !EqualFold(name, "ubuntu");
}

Executor::Executor(bool elevated, std::string runas, ExecutorEnv env)
    : elevated_(elevated), runas_(std::move(runas)), env_(std::move(env)) {}

// Starts from a fresh Command, so nothing of an earlier build stays. program is the file that is
// run, while argv0 is the name the child sees.
void Executor::setCommand(const std::string& program, std::string_view argv0, std::vector<std::string> args) {
  cmd_ = pluginhost::Command{};
  cmd_.path = program;
  cmd_.args.reserve(args.size() + 1);
  cmd_.args.emplace_back(argv0);
  for (auto& a : args) cmd_.args.push_back(std::move(a));
  cmd_.new_process_group = true;
}

LaunchUser PluginLaunchUser(bool elevated, const std::string& runas, const std::string& exec, const ExecutorEnv& env) {
  if (BaseName(exec) == kScopeRunName) {
    if (env.ScopeUsable()) return !runas.empty() ? LaunchUser{false, runas} : LaunchUser{elevated, ""};
    // Without a scope the root form wins over the user form.
    return elevated ? LaunchUser{true, ""} : LaunchUser{false, runas};
  }
  return !runas.empty() ? LaunchUser{false, runas} : LaunchUser{elevated, ""};
}

const pluginhost::Command& Executor::command(const std::string& exec, const std::vector<std::string>& args) {
  const LaunchUser who = PluginLaunchUser(elevated_, runas_, exec, env_);
  runs_root_ = who.root;
  runs_as_ = who.user;
  const std::string base = BaseName(exec);
  if (base == kScopeRunName) return getScopedCommand(exec, args);
  std::vector<std::string> rest;
  if (!runas_.empty()) {
    rest = {"-u", runas_, exec};
  } else if (elevated_) {
    rest = {"-n", exec};
  }
  if (rest.empty()) {
    setCommand(exec, exec, args);
  } else {
    rest.insert(rest.end(), args.begin(), args.end());
    setCommand(env_.sudo_path, kSudoPath, std::move(rest));
  }
  return cmd_;
}

const pluginhost::Command& Executor::getScopedCommand(const std::string& exec, const std::vector<std::string>& args) {
  const std::string base = BaseName(exec);
  std::vector<std::string> rest;
  bool via_sudo = true;
  if (env_.ScopeUsable()) {
    rest = {"-n", env_.systemd_run_path, "-G", "--unit", base, "--scope", std::string(kScopeSlice)};
    if (!runas_.empty()) {
      rest.insert(rest.end(), {"--uid", runas_, exec});
      } else if (elevated_) {
      rest.push_back(exec);
      } else {
      via_sudo = false;
    }
  } else if (elevated_) {
    // Without a scope the root form wins over the user form.
    rest = {"-n", exec};
  } else if (!runas_.empty()) {
    rest = {"-u", runas_, exec};
  } else {
    via_sudo = false;
  }
  if (via_sudo) {
    rest.insert(rest.end(), args.begin(), args.end());
    setCommand(env_.sudo_path, kSudoPath, std::move(rest));
  } else {
    setCommand(exec, exec, args);
  }
  base::Logf("Command: {}, args: {}", cmd_.path, base::FormatList(cmd_.Argv()));
  return cmd_;
}

// Only a weak reference is kept, so the executor does not prolong the client's life; once the
// client is gone, kill finds nothing and succeeds.
void Executor::setProcess(std::weak_ptr<pluginhost::PluginHostClient> client) {
  std::lock_guard lk(l_);
  process_ = std::move(client);
}

base::Status Executor::Kill(ExecSignal signal) {
  std::lock_guard lk(l_);
  return kill(signal);
}

// Needs l_ held by the caller; the mutex is not recursive, so code that holds it must call kill
// and not Kill.
base::Status Executor::kill(ExecSignal signal) {
  std::shared_ptr<pluginhost::PluginHostClient> client = process_.lock();
  if (!client) return {};
  base::Status result;
  // Under the reaper's lock: the pid (and the group it leads) is still the launched child's,
  // or, for a group signal, the group outlives its reaped leader.
  const bool via_sudo = elevated_ || !runas_.empty();
  // Through sudo only SigKillPGID goes to the group, and the other signals go to the launched
  // process alone. Without sudo the flag in cmd_ decides. The choice has to match what
  // killElevated and killRegular do with the pid.
  const bool group = via_sudo ? signal == ExecSignal::SigKillPGID : cmd_.new_process_group;
  using Target = pluginhost::PluginHostClient::SignalTarget;
  (void)client->SignalChild(
      [&](pid_t pid) {
        if (via_sudo) {
          result = killElevated(pid, signal, env_);
        } else {
          result = killRegular(cmd_.new_process_group, pid, signal);
        }
      },
      group ? Target::kGroup : Target::kProcess);
  return result;
}

base::Status killRegular(bool group, pid_t pid, ExecSignal signal, bool log) {
  if (auto ok = CheckTarget(pid, group); !ok) return ok;
  int sig = ExecSignalNumber(signal);
  if (group) {
    if (log) base::Logf("killing pid with ppid: {} with signal {}", pid, ExecSignalText(signal));
    if (::kill(-pid, sig) != 0) return base::Fail(base::Error(base::ErrnoText(errno), errno));
    return {};
  }
  if (log) base::Logf("killing pid: {} with signal {}", pid, ExecSignalText(signal));
  if (::kill(pid, sig) != 0) return base::Fail(base::Error(base::ErrnoText(errno), errno));
  return {};
}

base::Status killRegularPinned(int pidfd, pid_t pid, ExecSignal signal, bool log) {
  if (auto ok = CheckTarget(pid, false); !ok) return ok;
  if (log) base::Logf("killing pid: {} with signal {}", pid, ExecSignalText(signal));
  if (::syscall(SYS_pidfd_send_signal, pidfd, ExecSignalNumber(signal), nullptr, 0) != 0) {
    return base::Fail(base::Error(base::ErrnoText(errno), errno));
  }
  return {};
}

base::Status killElevated(pid_t pid, ExecSignal signal) { return killElevated(pid, signal, ExecutorEnv::FromSettings()); }

base::Status killElevated(pid_t pid, ExecSignal signal, const ExecutorEnv& env) {
  if (auto ok = CheckTarget(pid, signal == ExecSignal::SigKillPGID); !ok) return ok;
  // For pid 1234, SigKillPGID gives the target -1234 and the other signals give 1234. The "--" in
  // argv keeps kill from reading -1234 as an option.
  std::string target = signal == ExecSignal::SigKillPGID ? fmt::format("-{}", pid) : fmt::format("{}", pid);
  base::Logf("killing elevated pid: {} with signal {}", target, ExecSignalText(signal));
  std::vector<std::string> argv = {std::string(kSudoPath), "-n", env.kill_path,
                                   fmt::format("-{}", ExecSignalNumber(signal)), "--", target};
  base::Logf("{}", base::FormatList(argv));
  return RunToCompletion(env.sudo_path, argv);
}

base::Result<uid_t> PluginUid(bool elevated, const std::string& runas, uid_t agent_euid) {
  if (runas.empty()) return elevated ? uid_t{0} : agent_euid;
  if (runas.size() > 1 && runas.front() == '#') {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(runas.c_str() + 1, &end, 10);
    // "#1000" gives uid 1000. strtoul alone would also accept a sign or leading blanks, so the
    // first character must be a digit, and "#12x" fails on the leftover x. The value (uid_t)-1,
    // 4294967295, is excluded because it stands for no uid. Text that fails a test falls through
    // to the name lookup with its "#" still on.
    if (errno == 0 && *end == '\0' && std::isdigit(static_cast<unsigned char>(runas[1])) && v < static_cast<uid_t>(-1)) {
      return static_cast<uid_t>(v);
    }
  }
  struct passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(runas.c_str(), &pw, buf.data(), buf.size(), &res);
  if (rc != 0) return base::Fail(base::Errorf("user: lookup username {}: {}", runas, base::ErrnoText(rc)));
  if (res == nullptr) return base::Fail(base::Errorf("user: unknown user {}", runas));
  return pw.pw_uid;
}

namespace {

// The program a name without "/" runs: the first executable regular file of that name in PATH.
std::optional<std::string> LookPath(const std::string& name) {
  const char* p = std::getenv("PATH");
  std::string path = p != nullptr ? p : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= lets an empty last entry count: "/bin:" searches /bin and then the current folder,
  // which is what an empty entry means.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// A folder's entry cannot be swapped by anyone but root: the folder is root's and nobody else
// may write it, or it is sticky and the entry is root's.
bool FolderHoldsEntrySafely(const struct stat& folder, const struct stat& entry) {
  if (folder.st_uid != 0) return false;
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (folder.st_mode & S_ISVTX) != 0 && entry.st_uid == 0;
}

}  // namespace

namespace {

// The interpreter line of a script ("#!" and a program, with one optional argument), read
// from at most its first 256 bytes; none for a file that does not begin with "#!".
std::optional<std::pair<std::string, std::string>> Interpreter(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 2 || buf[0] != '#' || buf[1] != '!') return std::nullopt;
  std::string line(buf + 2, static_cast<size_t>(n) - 2);
  line = line.substr(0, line.find('\n'));
  auto skip = [&](size_t at) { return line.find_first_not_of(" \t\r", at); };
  size_t a = skip(0);
  if (a == std::string::npos) return std::nullopt;
  size_t b = line.find_first_of(" \t\r", a);
  std::string program = line.substr(a, b == std::string::npos ? std::string::npos : b - a);
  std::string arg;
  if (b != std::string::npos) {
    size_t c = skip(b);
    if (c != std::string::npos) {
      arg = line.substr(c);
      while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t' || arg.back() == '\r')) arg.pop_back();
    }
  }
  return std::make_pair(program, arg);
}

base::Status CheckRootFile(const std::string& exec, std::string& final_path);

// The file and, for a script, its interpreter (and that one's, up to the kernel's four
// levels; and the program an "env" interpreter line names, as PATH finds it).
base::Status CheckRootExecAt(const std::string& exec, int depth) {
  std::string final_path;
  if (auto ok = CheckRootFile(exec, final_path); !ok) return ok;
  if (final_path.empty()) return {};
  auto interp = Interpreter(final_path);
  if (!interp) return {};
  auto which = [](const std::string& program, const base::Error& e) {
    return base::Fail(base::Errorf("uses interpreter {}, which {}", base::Quote(program), e.message()));
  };
  if (depth >= 4) return base::Fail("has interpreters nested too deep");
  if (interp->first.empty() || interp->first.front() != '/') {
    return base::Fail(base::Errorf("names interpreter {}, which is not an absolute path", base::Quote(interp->first)));
  }
  if (auto ok = CheckRootExecAt(interp->first, depth + 1); !ok) return which(interp->first, ok.error());
  const std::string& arg = interp->second;
  if (BaseName(interp->first) == "env" && !arg.empty() && arg.front() != '-' && arg.find('=') == std::string::npos &&
      arg.find_first_of(" \t") == std::string::npos) {
    if (auto ok = CheckRootExecAt(arg, depth + 1); !ok) return which(arg, ok.error());
  }
  return {};
}

}  // namespace

base::Status CheckRootExec(const std::string& exec) { return CheckRootExecAt(exec, 0); }

namespace {

base::Status CheckRootFile(const std::string& exec, std::string& final_path) {
  std::string path = exec;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return {};  // the launch fails on its own with the usual error
    path = *found;
  }
  if (path.front() != '/') {
    std::error_code ec;
    path = std::filesystem::absolute(path, ec).string();
    if (ec) return base::Fail(base::Errorf("cannot be made absolute: {}", ec.message()));
  }
  // Walk the path one entry at a time, following links ourselves, so that every folder that
  // leads to the file, or to a link on the way, is looked at.
  std::vector<std::string> todo;  // entries still to walk, the next one last
  auto push = [&todo](const std::string& p) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find('/', start);
      if (end == std::string::npos) end = p.size();
      if (end > start) parts.push_back(p.substr(start, end - start));
      start = end + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  std::string cur = "/";
  struct stat cur_st{};
  if (::lstat("/", &cur_st) != 0) return base::Fail(base::SysError("lstat", "/", errno));
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // Back into a folder already walked through.
      auto slash = cur.rfind('/');
      cur = slash == 0 || slash == std::string::npos ? "/" : cur.substr(0, slash);
      if (::lstat(cur.c_str(), &cur_st) != 0) return base::Fail(base::SysError("lstat", cur, errno));
      continue;
    }
    const std::string next = cur == "/" ? "/" + name : cur + "/" + name;
    struct stat st{};
    if (::lstat(next.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", next, errno));
    if (!FolderHoldsEntrySafely(cur_st, st)) {
      return base::Fail(base::Errorf("lies in folder {}, which is not root's or can be written by group or others",
                                     base::Quote(cur)));
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return base::Fail(base::SysError("stat", path, ELOOP));
      char buf[PATH_MAX];
      ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
      if (n < 0 || n >= static_cast<ssize_t>(sizeof buf)) return base::Fail(base::SysError("readlink", next, errno));
      std::string target(buf, static_cast<size_t>(n));
      if (!target.empty() && target.front() == '/') {
        cur = "/";
        if (::lstat("/", &cur_st) != 0) return base::Fail(base::SysError("lstat", "/", errno));
      }
      push(target);
      continue;
    }
    if (!todo.empty()) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(base::SysError("stat", next, ENOTDIR));
      cur = next;
      cur_st = st;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return base::Fail("is not a regular file");
    if (st.st_uid != 0) return base::Fail(base::Errorf("is owned by uid {}, not root", st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base::Fail("is writable by group or others");
    final_path = next;
  }
  return {};
}

}  // namespace

base::Status RunToCompletion(const std::string& program, const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Comes after the opens, so descriptors 0 to 2 point at /dev/null and every higher one is closed
  // in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A spawned child inherits the caller's signal mask and ignored signals; the empty mask and the
  // default actions free the program from whatever the calling thread had set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so program must be a path. It returns the error number
  // instead of setting errno, which is why rc is what goes into the error below.
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Error(fmt::format("fork/exec {}: {}", program, base::ErrnoText(rc)), rc));
  if (auto err = pluginhost::WaitChild(pid)) return base::Fail(*err);
  return {};
}

}  // namespace agent
