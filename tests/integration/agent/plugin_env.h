// A temporary world for the plugin runtime's integration tests: a short folder (Unix socket
// paths stay short) readable by every user, with copies of the plugin executables and the
// sudo and systemd-run stand-ins, a reattach folder, and settings pointing at all of them.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
