#include "base/settings.h"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace base {
namespace {

void Override(std::string& field, const char* env) {
  if (const char* v = std::getenv(env); v != nullptr && *v != '\0') field = v;
}

std::mutex g_mu;
std::optional<Settings> g_settings;  // guarded by g_mu

}  // namespace

Settings Settings::FromEnvironment() {
  Settings s;
  Override(s.config_file, "KELVANE_CONFIG_FILE");
  Override(s.packaged_config_file, "KELVANE_PACKAGED_CONFIG_FILE");
  Override(s.os_release_file, "KELVANE_OS_RELEASE_FILE");
  Override(s.centos_release_file, "KELVANE_CENTOS_RELEASE_FILE");
  Override(s.proc_root, "HOST_PROC");
  Override(s.self_exe, "KELVANE_SELF_EXE");
  Override(s.reattach_dir, "KELVANE_REATTACH_DIR");
  Override(s.plugin_cookie_value, "KELVANE_PLUGIN_COOKIE_VALUE");
  Override(s.init_root, "KELVANE_INIT_ROOT");
  Override(s.syslog_socket, "KELVANE_SYSLOG_SOCKET");
  Override(s.identity_metadata_host, "KELVANE_IDENTITY_METADATA_HOST");
  Override(s.metadata_bearer_value, "KELVANE_METADATA_BEARER_VALUE");
  return s;
}

const Settings& GetSettings() {
  std::lock_guard lk(g_mu);
  if (!g_settings) g_settings = Settings::FromEnvironment();
  return *g_settings;
}

void SetSettings(const Settings& s) {
  std::lock_guard lk(g_mu);
  g_settings = s;
}

}  // namespace base

namespace base {
namespace {
std::mutex g_cmd_mu;
CommandLine g_cmd;  // guarded by g_cmd_mu
}  // namespace

const CommandLine& GetCommandLine() {
  std::lock_guard lk(g_cmd_mu);
  return g_cmd;
}
void SetCommandLine(const CommandLine& c) {
  std::lock_guard lk(g_cmd_mu);
  g_cmd = c;
}

}  // namespace base
