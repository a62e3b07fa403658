// The agent side of the boundary with one plugin process: launches the child (or reconnects to
// one an earlier agent process launched), reads its handshake line, opens the gRPC connection
// with the auxiliary streams, dispenses the plugin interface, forwards the child's standard
// error into the plugin's logger, notices its exit and kills it on request.
//
//   PluginHostClient client(config);
//   auto plugin = client.Dispense("AgentPlugin");   // launches and connects on first use
//   ...
//   client.Kill();
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>

#include "pluginkit/handshake.h"
#include "pluginkit/plugin.h"
#include "base/clock.h"
#include "base/leveled_log.h"
#include "base/result.h"
#include "pluginhost/output.h"
#include "pluginhost/process.h"

namespace pluginhost {

struct PluginHostConfig {
  pluginkit::HandshakeConfig handshake = pluginkit::Handshake();
  pluginkit::PluginSet plugins = pluginkit::AgentPluginSet();

  // Exactly one of these decides what connect does: launch `command`, or reconnect to the
  // process of `reattach`. With a reattach record, `command` (when set) describes the program
  // the recorded pid must still run before the client dares to signal it.
  std::optional<Command> command;
  std::optional<pluginkit::ReattachRecord> reattach;

  // Protocols accepted in the handshake; empty accepts only the legacy protocol, which no
  // plugin of this system speaks (the agent sets pluginkit::AllowedProtocols()).
  std::vector<std::string> allowed_protocols;
  // The plugin's logger; null means a logger named "plugin" at trace level on standard error.
  std::shared_ptr<base::LeveledLogger> logger;
  // How long to wait for the handshake line; zero means 1 minute.
  base::Clock::Duration start_timeout{0};
  // TCP ports a plugin may listen on; zero means 10000 and 25000.
  int min_port = 0;
  int max_port = 0;
  // Receives every standard-error line as well; unset discards.
  ByteSink stderr_sink;
  // Receive the stdio stream's data, one per channel; unset discards.
  ByteSink synced_stdout;
  ByteSink synced_stderr;
  // How many standard-error lines reach the logger: a burst, then a steady rate.
  StderrLimit stderr_limit;
  // How long the output pipes are still read after the process has exited (a helper of the
  // plugin may hold them open for ever); zero means kDrainWindow.
  base::Clock::Duration drain_window{0};
  // The largest gRPC message taken from (or sent to) the plugin; zero means kMaxReceiveBytes.
  size_t max_receive_bytes = 0;

  // Called once, in the launching thread, right after the child is started and while it is
  // unreaped (its pid cannot name another process yet): the agent records its launches here.
  std::function<void(pid_t pid)> on_launched;

  // Waits (start timeout, kill window) run on this clock; base::RealClock() when null.
  base::Clock* clock = nullptr;
  // Process table used to identify a recorded pid; base::GetSettings().proc_root when empty.
  std::string proc_root;
  // The user the plugin runs as: its socket must be this user's, and its listener this user's
  // or the plugin's own process. The agent's effective uid when unset.
  std::optional<uid_t> plugin_uid;
};

class PluginHostClient {
 public:
  static constexpr std::chrono::seconds kDefaultStartTimeout{60};
  static constexpr std::chrono::seconds kGracefulExitWindow{2};
  static constexpr std::chrono::seconds kDrainWindow{2};
  // How long Kill waits, beyond the drain window, for a SIGKILLed process to be reaped.
  static constexpr std::chrono::seconds kReapWindow{10};
  static constexpr size_t kMaxReceiveBytes = 1 << 20;
  // How long a dial of the plugin's listener may take (a listener that does not accept, its
  // accept queue full, fails the launch or reattach like a refused connection).
  static constexpr std::chrono::seconds kDialTimeout{5};

  enum class SignalTarget { kProcess, kGroup };

  explicit PluginHostClient(PluginHostConfig config);
  // Ends the client's gRPC streams. A process that was never killed is left running; its
  // tracking tasks go on until it exits, so it is still reaped.
  ~PluginHostClient();

  PluginHostClient(const PluginHostClient&) = delete;
  PluginHostClient& operator=(const PluginHostClient&) = delete;

  // The first call launches (or reattaches), performs the handshake and opens the connection;
  // later calls return the same connection, or the first call's error. Concurrent calls are
  // serialised.
  base::Result<std::shared_ptr<grpc::Channel>> Connect();

  // Connects, then builds the plugin kind `kind` on the connection ("AgentPlugin" gives the
  // KelvanePlugin). Fails with "unknown plugin type: <kind>" for a kind not in the table.
  base::Result<std::shared_ptr<pluginkit::KelvanePlugin>> Dispense(std::string_view kind);

  // True once the process has been seen to exit. Never goes back to false.
  bool Exited() const;
  // The record of the connected plugin: the configured one when reattached, otherwise the
  // announced protocol, the address and the launched pid. None when not connected.
  std::optional<pluginkit::ReattachRecord> ReattachConfig() const;
  // The pid of the launched or reattached process; -1 before that and after Kill.
  pid_t Pid() const;
  // Whether Kill had to use SIGKILL.
  bool Killed() const;

  // Runs `callback` once the process has been seen to exit (at once, in the caller's thread,
  // when it already has). Callbacks run in the client's watcher task: they must be short and
  // must not call Kill.
  void OnExit(std::function<void()> callback);

  // Runs `signal(pid)` with the pid of the launched child while that child is known to be
  // unreaped, under the lock the client's reaper takes: until the reaper runs, the pid and the
  // process group it leads (an unreaped zombie pins both) cannot name another process. After
  // the reap, a kGroup signal still runs while members of the group the child led remain
  // (they keep its number from reuse). Returns false without calling `signal` when the client
  // launched nothing (it was reattached, or never connected) or nothing of the child is left to
  // reach. `signal` must not call back into this client; it may run a short helper program to
  // completion.
  bool SignalChild(const std::function<void(pid_t pid)>& signal, SignalTarget target = SignalTarget::kProcess);

  // Closes the connection with Shutdown, waits up to 2 s for the exit, then sends SIGKILL to
  // the process (not its group), and returns once the process-tracking tasks have ended: the
  // exit is taken from the process itself and its pipes are read for at most the drain window
  // after it, so a helper holding them cannot hold the kill up.
  void Kill();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pluginhost
