/*
 * Holds the process-wide settings and command line, plus the built-in region tables. Settings
 * start from their in-class defaults, are overlaid with environment variables by FromEnvironment,
 * and are then cached by GetSettings until SetSettings replaces them. The command line has its own
 * mutex and starts default-constructed. The three table functions build a fresh list on each call
 * and chain together: short key to region, region to realm, realm to domain.
 */
#include "base/settings.h"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace base {
namespace {

// An unset variable and an empty one both leave the default in place, so the environment cannot
// blank a field. The assignment copies the characters, so the field does not depend on the
// environment's storage afterwards.
void Override(std::string& field, const char* env) {
  if (const char* v = std::getenv(env); v != nullptr && *v != '\0') field = v;
}

std::mutex g_mu;
// Empty until the first GetSettings or SetSettings, which is how GetSettings knows whether the
// environment still has to be read.
std::optional<Settings> g_settings;  // guarded by g_mu

}  // namespace

// Runs under g_mu when called from GetSettings, so it must not call GetSettings or SetSettings
// itself: the mutex is not recursive. Values are taken as raw text, sizes and timeouts included,
// with no parsing or validation at this point.
Settings Settings::FromEnvironment() {
  Settings s;
  Override(s.config_file, "KELVANE_CONFIG_FILE");
  Override(s.packaged_config_file, "KELVANE_PACKAGED_CONFIG_FILE");
  Override(s.os_release_file, "KELVANE_OS_RELEASE_FILE");
  Override(s.centos_release_file, "KELVANE_CENTOS_RELEASE_FILE");
  // The one variable here without the KELVANE_ prefix.
  Override(s.proc_root, "HOST_PROC");
  Override(s.self_exe, "KELVANE_SELF_EXE");
  Override(s.reattach_dir, "KELVANE_REATTACH_DIR");
  Override(s.plugin_runtime_dir, "KELVANE_PLUGIN_RUNTIME_DIR");
  Override(s.plugin_runtime_size, "KELVANE_PLUGIN_RUNTIME_SIZE");
  Override(s.plugin_cookie_value, "KELVANE_PLUGIN_COOKIE_VALUE");
  Override(s.init_root, "KELVANE_INIT_ROOT");
  Override(s.install_existing, "KELVANE_INSTALL_EXISTING");
  Override(s.syslog_socket, "KELVANE_SYSLOG_SOCKET");
  Override(s.sudo_path, "KELVANE_SUDO_PATH");
  Override(s.systemd_run_path, "KELVANE_SYSTEMD_RUN_PATH");
  Override(s.kill_path, "KELVANE_KILL_PATH");
  Override(s.systemd_runtime_dir, "KELVANE_SYSTEMD_RUNTIME_DIR");
  Override(s.cgroup_root, "KELVANE_CGROUP_ROOT");
  Override(s.metadata_base_url, "KELVANE_METADATA_URL");
  Override(s.metadata_bearer_value, "KELVANE_METADATA_BEARER_VALUE");
  Override(s.image_marker_dir, "KELVANE_IMAGE_MARKER_DIR");
  Override(s.selfheal_program, "KELVANE_SELFHEAL_PROGRAM");
  Override(s.first_pass_pause, "KELVANE_FIRST_PASS_PAUSE");
  Override(s.plugin_call_timeout, "KELVANE_PLUGIN_CALL_TIMEOUT");
  Override(s.plugin_hung_passes, "KELVANE_PLUGIN_HUNG_PASSES");
  Override(s.exit_relaunch, "KELVANE_EXIT_RELAUNCH");
  Override(s.home_dir, "KELVANE_HOME_DIR");
  Override(s.development_region_identifier, "KELVANE_DEVELOPMENT_REGION_IDENTIFIER");
  Override(s.development_auth_host, "KELVANE_DEVELOPMENT_AUTH_HOST");
  Override(s.development_instance_agent_endpoint, "KELVANE_DEVELOPMENT_INSTANCE_AGENT_ENDPOINT");
  Override(s.dev_instance_agent_endpoint, "KELVANE_DEV_INSTANCE_AGENT_ENDPOINT");
  Override(s.report_delay_max, "KELVANE_REPORT_DELAY_MAX");
  Override(s.status_file, "KELVANE_STATUS_FILE");
  return s;
}

// The environment is read at most once through this path; variables changed after that are not
// picked up.
const Settings& GetSettings() {
  std::lock_guard lk(g_mu);
  if (!g_settings) g_settings = Settings::FromEnvironment();
  return *g_settings;
}

// Replaces the whole object rather than merging fields. Called before the first GetSettings, it
// keeps that function from reading the environment at all.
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

namespace base {

// The last entry maps "dvx" to itself, and that name has no row in DefaultRegionRealms, so a realm
// lookup on it has to cope with finding nothing.
std::vector<std::pair<std::string, std::string>> DefaultRegionKeys() {
  return {
      {"ard", "xa-arden-1"},    {"blm", "xa-belmor-1"},   {"crv", "xa-corvin-1"},     {"dnm", "xb-dunmere-1"},
      {"elw", "xb-elstow-1"},   {"fhl", "xb-fairholt-1"}, {"gln", "xc-glenrow-1"},    {"hwk", "xc-harwick-1"},
      {"isl", "xc-islay-1"},    {"jrw", "xd-jarrow-1"},   {"klb", "xd-kelby-1"},      {"lrn", "xd-lorne-1"},
      {"mrd", "xe-marden-1"},   {"nct", "xe-norcot-1"},   {"okh", "xe-oakham-1"},     {"pnr", "xf-penrith-1"},
      {"qry", "xf-quarry-1"},   {"ryd", "xf-rydal-1"},    {"slb", "xg-selby-1"},      {"ulv", "xg-gov-ulver-1"},
      {"vnc", "xg-gov-vance-1"}, {"wxl", "xh-gov-wexley-1"}, {"yrw", "xk-sec-yarrow-1"}, {"dvx", "dvx"},
  };
}

// A realm cannot be derived from the region's prefix: xg-selby-1 is in qv1 while xg-gov-ulver-1 is
// in qv2. Some regions, such as xa-arden-2, are listed here without a short key in
// DefaultRegionKeys.
std::vector<std::pair<std::string, std::string>> DefaultRegionRealms() {
  return {
      {"xa-arden-1", "qv1"},     {"xa-belmor-1", "qv1"},    {"xa-corvin-1", "qv1"},   {"xb-dunmere-1", "qv1"},
      {"xb-elstow-1", "qv1"},    {"xb-fairholt-1", "qv1"},  {"xc-glenrow-1", "qv1"},  {"xc-harwick-1", "qv1"},
      {"xc-islay-1", "qv1"},     {"xd-jarrow-1", "qv1"},    {"xd-kelby-1", "qv1"},    {"xd-lorne-1", "qv1"},
      {"xe-marden-1", "qv1"},    {"xe-norcot-1", "qv1"},    {"xe-oakham-1", "qv1"},   {"xf-penrith-1", "qv1"},
      {"xf-quarry-1", "qv1"},    {"xf-rydal-1", "qv1"},     {"xg-selby-1", "qv1"},    {"xa-arden-2", "qv1"},
      {"xb-dunmere-2", "qv1"},   {"xc-harwick-2", "qv1"},   {"xg-gov-ulver-1", "qv2"}, {"xg-gov-vance-1", "qv2"},
      {"xh-gov-wexley-1", "qv3"}, {"xh-gov-wexley-2", "qv3"}, {"xk-sec-yarrow-1", "qv4"}, {"xm-ded-zenith-1", "qv8"},
  };
}

// Each realm named in DefaultRegionRealms has a row here, so a realm added there needs one too.
// For example, "wxl" leads to xh-gov-wexley-1, then qv3, then the qv3 domain.
std::vector<std::pair<std::string, std::string>> DefaultRealmDomains() {
  return {{"qv1", "veltracloud.com"}, {"qv2", "veltragov.com"}, {"qv3", "veltragov.uk"},
          {"qv4", "veltrasec.net"},   {"qv8", "veltra-ded.net"}};
}

}  // namespace base
