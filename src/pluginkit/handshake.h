// What the agent and every plugin agree on before the first call: protocol versions, the
// magic cookie, the allowed protocol and port range, the environment the agent hands to a
// plugin, the handshake line and the record that identifies a running plugin.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"

namespace pluginkit {

inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kAppProtocolVersion = 1;
inline constexpr int kMinPort = 10000;
inline constexpr int kMaxPort = 25000;
inline constexpr std::string_view kProtocolGRPC = "grpc";

inline constexpr std::string_view kEnvMinPort = "PLUGIN_MIN_PORT";
inline constexpr std::string_view kEnvMaxPort = "PLUGIN_MAX_PORT";
inline constexpr std::string_view kEnvProtocolVersions = "PLUGIN_PROTOCOL_VERSIONS";

struct HandshakeConfig {
  // Application protocol version offered (the agent) or spoken (a plugin).
  int protocol_version = kAppProtocolVersion;
  std::string magic_cookie_key;
  std::string magic_cookie_value;
};

// The handshake of this system, with the cookie from the settings.
HandshakeConfig Handshake(const base::Settings& settings = base::GetSettings());

// The protocols the agent accepts: "grpc" only.
std::vector<std::string> AllowedProtocols();

// The environment of a launched plugin: `agent_env` ("NAME=value" entries) followed by
// "<cookie key>=<cookie value>", "PLUGIN_MIN_PORT=<min>", "PLUGIN_MAX_PORT=<max>" and
// "PLUGIN_PROTOCOL_VERSIONS=<offered versions joined by commas>", in this order.
std::vector<std::string> PluginEnvironment(const std::vector<std::string>& agent_env, const HandshakeConfig& handshake,
                                           int min_port = kMinPort, int max_port = kMaxPort);
// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// `env` without the agent's own settings: every KELVANE_* entry goes (the metadata bearer
// value among them), except the handshake's: the cookie key, and the cookie value a plugin of
// this kit compares the cookie with. Everything else (proxies, locale, PATH) stays.
std::vector<std::string> WithoutAgentSettings(const std::vector<std::string>& env, const HandshakeConfig& handshake);

// The handshake line a plugin prints (without the line break):
// "<core>|<app>|<network>|<address>|<protocol>".
std::string HandshakeLine(int app_version, std::string_view network, std::string_view address,
                          std::string_view protocol = kProtocolGRPC);

// A running plugin a later agent process may connect to again.
struct ReattachRecord {
  std::string protocol;  // always "grpc" in this system
  std::string network;   // "unix" or "tcp"
  std::string address;   // socket path, or host and port joined by a colon
  int pid = 0;           // the launched child (the launcher for sudo or systemd-run)
  // What names that process beyond its pid: its start time (clock ticks after boot, field 22
  // of /proc/PID/stat) and its real uid. Absent in records written before they were kept.
  std::optional<unsigned long long> start_time;
  std::optional<uid_t> uid;

  bool operator==(const ReattachRecord&) const = default;
};

}  // namespace pluginkit
