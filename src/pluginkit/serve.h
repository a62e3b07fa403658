// The plugin kit: what a plugin executable calls to meet its side of the handshake.
//
//   int main() { return pluginkit::Serve(std::make_shared<MyPlugin>()); }
//
// Serve checks the magic cookie, picks the application protocol version, listens on a Unix
// socket in a fresh private directory, serves "proto.plugin", "plugin.GRPCController",
// "plugin.GRPCStdio" and "plugin.GRPCBroker", prints the handshake line on standard output,
// and returns the process's exit status once the agent asked it to shut down.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pluginkit/plugin.h"
#include "base/clock.h"
#include "base/leveled_log.h"
#include "base/settings.h"

namespace pluginkit {

struct ServeOptions {
  // Where the cookie and the agent's variables are read; the process environment by default.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Cookie key and value; base::GetSettings() by default.
  std::optional<base::Settings> settings;
  // Listen on TCP 127.0.0.1 within PLUGIN_MIN_PORT..PLUGIN_MAX_PORT instead of a Unix socket.
  bool tcp = false;
  // Folder under which the private socket folder is made; $TMPDIR or /tmp by default.
  std::string socket_parent;
  // Register the stdio and broker services (fixtures turn them off).
  bool stdio_service = true;
  bool broker_service = true;
  // Obey Shutdown (fixtures turn it off).
  bool honour_shutdown = true;
  // Descriptors of the handshake line and the log lines.
  int stdout_fd = 1;
  int stderr_fd = 2;
  base::Clock* clock = nullptr;  // base::RealClock() when null
  // After Shutdown: how long calls still being answered may take before they are cancelled,
  // and when the process ends even if a call never returns (the agent kills it after 2 s).
  std::chrono::milliseconds shutdown_grace{500};
  std::chrono::milliseconds exit_limit{1500};
};

// Serves `impl` until the agent calls Shutdown (or the process gets SIGTERM). Returns 1
// without serving when the cookie is missing or wrong, after telling the user on standard
// error that the program is a plugin started by the agent; 0 after a clean shutdown. It first
// turns off the RPC library's lock-order graph (StopLockOrderChecks in pluginkit/rpc_runtime.h),
// which would otherwise grow the plugin's memory for as long as it runs.
int Serve(std::shared_ptr<KelvanePlugin> impl, ServeOptions options = {});

// Removes from `parent` the socket folders ("kelvane-plugin-*") that killed plugins left: a
// plugin ended by SIGKILL never removes its own. A folder goes only when it belongs to this
// user, its socket was made over a minute ago (a plugin listens moments after making it) and
// nobody listens on it any more. Serve calls it before making its own folder.
void RemoveStaleSocketFolders(const std::string& parent, base::Clock& clock);

// The message printed when a plugin is run without the cookie.
extern const char* const kNotLaunchedByAgentMessage;

// The plugin's logger: JSON lines on standard error (or on `fd`), all levels.
std::shared_ptr<base::LeveledLogger> PluginLogger(int fd = 2, std::string name = "");

}  // namespace pluginkit
