/*
 * Builds the environment entries and the text line through which agent and plugin agree on how to
 * talk. The cookie from the settings travels in a HandshakeConfig to PluginEnvironment, which
 * appends it with the port range and version to the entries it is given; WithoutAgentSettings
 * takes the same config so that its filter spares the cookie. The functions keep no state and
 * return fresh values.
 */
#include "pluginkit/handshake.h"

#include <fmt/format.h>

extern char** environ;

namespace pluginkit {

HandshakeConfig Handshake(const base::Settings& settings) {
  return HandshakeConfig{kAppProtocolVersion, settings.plugin_cookie_key, settings.plugin_cookie_value};
}

std::vector<std::string> AllowedProtocols() { return {std::string(kProtocolGRPC)}; }

std::vector<std::string> PluginEnvironment(const std::vector<std::string>& agent_env, const HandshakeConfig& handshake,
                                           int min_port, int max_port) {
  std::vector<std::string> env = agent_env;
  env.push_back(fmt::format("{}={}", handshake.magic_cookie_key, handshake.magic_cookie_value));
  env.push_back(fmt::format("{}={}", kEnvMinPort, min_port));
  env.push_back(fmt::format("{}={}", kEnvMaxPort, max_port));
  // One offered version; a list would be joined by commas.
  env.push_back(fmt::format("{}={}", kEnvProtocolVersions, handshake.protocol_version));
  return env;
}

std::vector<std::string> WithoutAgentSettings(const std::vector<std::string>& env, const HandshakeConfig& handshake) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    // Without '=' find gives npos and the whole entry counts as the name.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name.starts_with("KELVANE_") && name != handshake.magic_cookie_key && name != "KELVANE_PLUGIN_COOKIE_VALUE") {
      continue;
    }
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  // environ itself may be null, as after clearenv().
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string HandshakeLine(int app_version, std::string_view network, std::string_view address,
                          std::string_view protocol) {
  return fmt::format("{}|{}|{}|{}|{}", kCoreProtocolVersion, app_version, network, address, protocol);
}

}  // namespace pluginkit
