// The plugin command executor: turns one plugin's configuration into the command the plugin
// host client launches (plain, through sudo as root, through sudo as another user, or in a
// transient systemd scope), and signals the process that command started.
//
//   Executor ex(cfg.Elevated, cfg.RunAs);
//   const pluginhost::Command& cmd = ex.command(cfg.Exec, cfg.Args);
//   ... launch cmd with a PluginHostClient, then ex.setProcess(client) ...
//   ex.Kill(ExecSignal::SigKillPGID);
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/plugin.h"
#include "base/result.h"
#include "base/settings.h"
#include "pluginhost/process.h"

namespace pluginhost {
class PluginHostClient;
}

namespace agent {

// The production paths of the launch and kill programs. Every child started through them
// sees these as its argv[0], even when the settings point at a stand-in.
inline constexpr std::string_view kSudoPath = "/usr/bin/sudo";
inline constexpr std::string_view kSystemdRunPath = "/usr/bin/systemd-run";
inline constexpr std::string_view kKillPath = "/usr/bin/kill";
inline constexpr std::string_view kScopeSlice = "--slice=kelvane.slice";
inline constexpr std::string_view kScopeRunName = "scoperun";

// "SigTerm", "SigKill", "SigKillPGID", and "Default" for any other value.
std::string_view ExecSignalText(ExecSignal signal);
// SIGTERM for SigTerm, SIGKILL for every other value.
int ExecSignalNumber(ExecSignal signal);

// Where the executor finds its programs and how it decides whether a systemd scope can be
// used. Defaults come from base::GetSettings() and OS identification.
struct ExecutorEnv {
  std::string sudo_path{kSudoPath};
  std::string systemd_run_path{kSystemdRunPath};
  std::string kill_path{kKillPath};
  // A folder that exists only while systemd is the running init.
  std::string systemd_runtime_dir = "/run/systemd/system";
  // The OS name OS identification has found ("Ubuntu" disables the scope).
  std::function<std::string()> os_name;

  static ExecutorEnv FromSettings(const base::Settings& settings = base::GetSettings());
  // Whether a scoped launch can work: systemd-run is there, systemd runs, the OS is not Ubuntu.
  bool ScopeUsable() const;
};

// Who a plugin's command runs it as, by the launch form the executor builds: root, or the
// named user (a name or "#" and a number), or (neither) the agent's own user. With both
// `elevated` and `runas`, a usable scope runs scoperun as the user (--uid), and without one as
// root; the other forms run it as the user.
struct LaunchUser {
  bool root = false;
  std::string user;
};
LaunchUser PluginLaunchUser(bool elevated, const std::string& runas, const std::string& exec, const ExecutorEnv& env);

// One plugin's command builder and killer. `command` runs once, before the executor is
// shared; Kill may then be called from any thread and is serialised.
class Executor {
 public:
  Executor(bool elevated, std::string runas, ExecutorEnv env = ExecutorEnv::FromSettings());

  // Builds the plugin's command from its executable and arguments, stores it and returns it.
  // The child always leads a process group of its own.
  const pluginhost::Command& command(const std::string& exec, const std::vector<std::string>& args);
  const pluginhost::Command& Cmd() const { return cmd_; }

  // Binds the executor to the client that launched Cmd(): kills go through that client, and
  // only while its child is unreaped. Before this (or for a reattached plugin, whose client
  // launched nothing) Kill does nothing and succeeds.
  void setProcess(std::weak_ptr<pluginhost::PluginHostClient> client);

  // Signals the launched process: through sudo when the plugin is elevated or runs as another
  // user, otherwise to its process group. Serialised per executor. Succeeds without doing
  // anything when there is no unreaped launched process.
  base::Status Kill(ExecSignal signal);

  bool elevated() const { return elevated_; }
  const std::string& runas() const { return runas_; }
  // Who the built command runs the plugin as, which the launch forms decide (with both
  // `elevated` and `runas`, the scope's form runs it as the user, the others as root or the
  // user): root when runsRoot(), else the runsAs() user when not empty, else the agent's user.
  bool runsRoot() const { return runs_root_; }
  const std::string& runsAs() const { return runs_as_; }

 private:
  base::Status kill(ExecSignal signal);
  const pluginhost::Command& getScopedCommand(const std::string& exec, const std::vector<std::string>& args);
  // A command for `program` whose child sees `argv0` first, then `args`.
  void setCommand(const std::string& program, std::string_view argv0, std::vector<std::string> args);

  std::mutex l_;  // serialises Kill
  bool elevated_;
  pluginhost::Command cmd_;
  std::string runas_;
  ExecutorEnv env_;
  std::weak_ptr<pluginhost::PluginHostClient> process_;  // guarded by l_
  bool runs_root_ = false;  // set by command
  std::string runs_as_;     // set by command
};

// Signals `pid`, or with `group` the process group it leads, with SIGTERM (SigTerm) or SIGKILL
// (every other value). Refuses pids at or below 1 and the agent's own pid and group. `log`
// false leaves out the "killing pid" line (a clean-up of many leftovers counts them instead).
base::Status killRegular(bool group, pid_t pid, ExecSignal signal, bool log = true);
// The same for a process pinned by `pidfd` (single process only): the signal goes through
// the pidfd, so it can never reach a successor of the pid.
base::Status killRegularPinned(int pidfd, pid_t pid, ExecSignal signal, bool log = true);

// Runs "sudo -n kill -<signal> -- <pid>" (the group "-<pid>" for SigKillPGID) to completion;
// a non-zero exit status is an error. Refuses pids at or below 1 and the agent's own pid.
base::Status killElevated(pid_t pid, ExecSignal signal);
base::Status killElevated(pid_t pid, ExecSignal signal, const ExecutorEnv& env);

// The uid a plugin runs as: its run-as user (a name, or "#" and a number as sudo takes it),
// root when elevated, otherwise `agent_euid`.
base::Result<uid_t> PluginUid(bool elevated, const std::string& runas, uid_t agent_euid);

// Whether `exec` is safe to run as root: no user but root can replace it. The file (links
// followed, a name without "/" looked up in PATH) must be a regular file owned by root and
// not writable by group or others, and every folder on the way to it, and to each link,
// must be root's and not writable by group or others; a sticky folder (like /tmp) is allowed
// where the entry in it is root's, since nobody else may rename or remove that entry. A script
// ("#!") is only as safe as its interpreter: that is checked the same way (nested interpreters,
// and the program an "env" line names, too). The error is the reason, to follow "exec <path>"
// ("is writable by group or others", "uses interpreter "/x/py", which is owned by uid 65534,
// not root").
base::Status CheckRootExec(const std::string& exec);

// Runs `program` with the argument vector `argv` (argv[0] included), standard streams on
// /dev/null, and waits for it: an error for a failed start or a non-zero exit status
// ("exit status 1").
base::Status RunToCompletion(const std::string& program, const std::vector<std::string>& argv);

}  // namespace agent
