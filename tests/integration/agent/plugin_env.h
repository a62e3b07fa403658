// A temporary world for the plugin runtime's integration tests: a short folder (Unix socket
// paths stay short) readable by every user, with copies of the plugin executables and the
// sudo and systemd-run stand-ins, a reattach folder, and settings pointing at all of them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "agent/log_capture.h"
#include "base/clock.h"
#include "base/settings.h"
#include "pluginhost/process.h"

namespace agent::testing_support {

inline std::string BuildDir() {
  const char* d = std::getenv("KELVANE_BUILD_DIR");
  return d != nullptr ? d : "build";
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits (generously, in real time) until the process behind `pidfd` has ended.
inline bool WaitEnded(int pidfd, int ms = 30000) {
  if (pidfd < 0) return true;
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}
inline bool Alive(pid_t pid) {
  int fd = pluginhost::OpenPidfd(pid);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  bool alive = ::poll(&p, 1, 0) == 0;
  ::close(fd);
  return alive;
}

// The live processes of `user` one of whose arguments is `path` (what a test looks for; the
// agent itself goes by its launch records, never by command lines).
struct RunningProcess {
  pid_t pid = 0;
  std::string cmdline;  // arguments joined by blanks
};
// A file of the process table read whole (a process may end while it is read: then less).
inline std::string ReadProc(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

inline std::vector<RunningProcess> ProcessesNaming(const std::string& path, const std::string& user = "root") {
  std::vector<RunningProcess> out;
  struct passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) return out;
  const uid_t want = pw->pw_uid;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string base = "/proc/" + name;
    const std::string stat = ReadProc(base + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    // The real uid (a process that changed its ids shows root as the owner of its files).
    const std::string status = ReadProc(base + "/status");
    const auto at = status.find("\nUid:\t");
    if (at == std::string::npos || std::strtoul(status.c_str() + at + 6, nullptr, 10) != want) continue;
    std::string raw = ReadProc(base + "/cmdline");
    bool names = false;
    for (size_t start = 0; start < raw.size();) {
      size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      if (raw.compare(start, end - start, path) == 0) names = true;
      start = end + 1;
    }
    if (!names) continue;
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    out.push_back({static_cast<pid_t>(std::stoi(name)), raw});
  }
  ::closedir(d);
  return out;
}

class PluginWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvp.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);
    std::filesystem::create_directory(dir + "/reattach");
    std::filesystem::create_directory(dir + "/systemd");
    example = Copy(BuildDir() + "/bin/kelvane-example-plugin", "example-plugin");
    fixture = Copy(BuildDir() + "/tests/fixtures/kelvane-fixture-plugin", "fixture-plugin");
    fake_sudo = Copy(BuildDir() + "/tests/fixtures/kelvane-fake-sudo", "fake-sudo");
    fake_systemd_run = Copy(BuildDir() + "/tests/fixtures/kelvane-fake-systemd-run", "fake-systemd-run");

    saved = base::GetSettings();
    base::Settings s = saved;
    s.reattach_dir = dir + "/reattach";
    s.plugin_runtime_dir = dir + "/run";
    s.plugin_runtime_size = "off";
    s.status_file = dir + "/status.json";
    s.sudo_path = fake_sudo;
    s.systemd_run_path = fake_systemd_run;
    s.systemd_runtime_dir = dir + "/systemd";
    base::SetSettings(s);
    log.Install();
  }
  void TearDown() override {
    // Children the test started and left: end and reap them (never a pid already reaped).
    for (pid_t pid : spawned) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    base::SetSettings(saved);
    std::filesystem::remove_all(dir);
  }

  // Waits (in real time, generously) until `pred` holds.
  static bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 6000; ++i) {
      if (pred()) return true;
      base::RealClock().SleepFor(std::chrono::milliseconds(5));
    }
    return pred();
  }

  // A copy of `from` at dir/name, executable by everyone.
  std::string Copy(const std::string& from, const std::string& name) {
    std::string to = dir + "/" + name;
    std::filesystem::copy_file(from, to);
    ::chmod(to.c_str(), 0755);
    return to;
  }

  // Starts `argv` (argv[0] is the program) as a child of the test; closes its output pipes.
  pluginhost::SpawnedProcess Start(const std::vector<std::string>& argv) {
    pluginhost::Command c{argv[0], argv, {}, true};
    auto p = pluginhost::Spawn(c, shared_env());
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    if (!p) return {};
    ::close(p->stdout_fd);
    ::close(p->stderr_fd);
    spawned.push_back(p->pid);
    return *p;
  }
  static std::vector<std::string> shared_env() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
  }

  std::string dir, example, fixture, fake_sudo, fake_systemd_run;
  std::vector<pid_t> spawned;
  base::Settings saved;
  LogCapture log;
};

}  // namespace agent::testing_support
