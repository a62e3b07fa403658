// Init systems and the machine they run on. One implementation per init system
// (systemd.cpp, upstart.cpp, sysv.cpp); the first whose test succeeds is the system for the
// life of the process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "servicehost/command.h"
#include "servicehost/signals.h"

namespace servicehost {

class Service;

// Everything the service host touches outside the process, injectable for tests.
struct Host {
  // Root under which the init system's markers are looked for and definitions, run-level
  // links, pid files, logs and environment files are placed ("/" in production).
  std::string init_root = "/";
  // Install counts a definition that is already there as installed, rewriting it when its
  // content differs, instead of refusing it (package upgrades and reinstalls).
  bool update_existing = false;
  // The process table (parent's command name, "/proc/1/cgroup", "/proc/1/comm").
  std::string proc_root = "/proc";
  // The running executable, the program that definitions start.
  std::string self_exe = "/proc/self/exe";
  // The system log daemon's datagram socket.
  std::string syslog_socket = "/dev/log";
  std::shared_ptr<CommandRunner> runner = RealCommandRunner();
  std::shared_ptr<SignalSource> signals = ProcessSignals();
  base::Clock* clock = &base::RealClock();
  std::function<int()> parent_pid = DefaultParentPid;
  // Destination of the console logger.
  std::shared_ptr<base::LogSink> console = base::StderrSink();

  // getppid().
  static int DefaultParentPid();

  // The real machine, with the paths of base::GetSettings().
  static Host FromSettings();

  // An absolute system path placed under init_root: Path("/etc/init.d/Kelvane").
  std::string Path(std::string_view absolute) const;
};

class System {
 public:
  virtual ~System() = default;
  // The platform name: "linux-systemd", "linux-upstart" or "unix-systemv".
  virtual std::string String() const = 0;
  // Whether this init system runs the machine.
  virtual bool Detect(const Host& host) const = 0;
  virtual base::Status Install(const Service& s) const = 0;
  virtual base::Status Uninstall(const Service& s) const = 0;
  virtual base::Status Start(const Service& s) const = 0;
  virtual base::Status Stop(const Service& s) const = 0;
  virtual base::Status Restart(const Service& s) const = 0;
};

const System& Systemd();
const System& Upstart();
const System& SystemV();

// The first of systemd, Upstart and SysV whose test succeeds on `host`.
const System* DetectSystem(const Host& host);
// The process's system, detected once on the real machine at first use.
const System* ChosenSystem();

// The interactive test: a container ("docker" or "lxc" in the first six lines of
// "/proc/1/cgroup") is interactive; otherwise a process whose parent is pid 1 or a process
// named "systemd" is not. An unreadable "/proc/1/cgroup" counts as not interactive.
bool IsInteractive(const Host& host);

}  // namespace servicehost
