// Every fixed path, host and deployment value of the agent, with its production default.
// Tests build their own record; deployments and end-to-end runs override fields through the
// KELVANE_* environment variables listed next to each field (and in the README).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace base {

// Built-in rows of the region tables (defined with the settings).
std::vector<std::pair<std::string, std::string>> DefaultRegionKeys();
std::vector<std::pair<std::string, std::string>> DefaultRegionRealms();
std::vector<std::pair<std::string, std::string>> DefaultRealmDomains();

struct Settings {
  // Configuration file (KELVANE_CONFIG_FILE) and the packaged copy merged at start
  // (KELVANE_PACKAGED_CONFIG_FILE).
  std::string config_file = "/etc/kelvane/agent.yml";
  std::string packaged_config_file = "/etc/kelvane/agent.yml.rpmnew";

  // OS identification (KELVANE_OS_RELEASE_FILE, KELVANE_CENTOS_RELEASE_FILE).
  std::string os_release_file = "/etc/os-release";
  std::string centos_release_file = "/etc/centos-release";

  // The process table (HOST_PROC) and this executable (KELVANE_SELF_EXE).
  std::string proc_root = "/proc";
  std::string self_exe = "/proc/self/exe";

  // Reattach records of whitelisted plugins (KELVANE_REATTACH_DIR).
  std::string reattach_dir = "/var/lib/kelvane/reattach";
  // Each plugin's private runtime folder (its TMPDIR, where it makes its socket folder) is a
  // folder of this one named after it (KELVANE_PLUGIN_RUNTIME_DIR).
  std::string plugin_runtime_dir = "/run/kelvane/plugins";
  // The size of the tmpfs a root agent mounts on each plugin's runtime folder, in the form
  // tmpfs takes ("64m"); "off" (or empty) mounts none (KELVANE_PLUGIN_RUNTIME_SIZE).
  std::string plugin_runtime_size = "64m";

  // Handshake cookie shared by the agent and every plugin (KELVANE_PLUGIN_COOKIE_VALUE).
  std::string plugin_cookie_key = "KELVANE_PLUGIN_COOKIE";
  std::string plugin_cookie_value = "6F3A2C1E-8B4D-4E7A-9C2B-5D1F0E3A7B94";

  // Root under which service definitions are written: unit files, job files, init scripts
  // and run-level links (KELVANE_INIT_ROOT). "/" in production.
  std::string init_root = "/";

  // What `-service install` does with a service definition that is already there
  // (KELVANE_INSTALL_EXISTING): empty refuses it ("Init already exists"); "update" counts it
  // as installed and rewrites it when its content differs. The package's postinst sets it.
  std::string install_existing;

  // The system log daemon's datagram socket that the service logger writes to when the agent
  // runs under an init system (KELVANE_SYSLOG_SOCKET).
  std::string syslog_socket = "/dev/log";

  // Programs of the plugin launch and kill forms (KELVANE_SUDO_PATH, KELVANE_SYSTEMD_RUN_PATH,
  // KELVANE_KILL_PATH). A replaced program still runs with the production path as its argv[0].
  // A transient scope is only used where systemd is the running init, which it announces
  // by this folder (KELVANE_SYSTEMD_RUNTIME_DIR).
  std::string sudo_path = "/usr/bin/sudo";
  std::string systemd_run_path = "/usr/bin/systemd-run";
  std::string kill_path = "/usr/bin/kill";
  std::string systemd_runtime_dir = "/run/systemd/system";
  // Where the cgroup hierarchy is mounted (KELVANE_CGROUP_ROOT): plugins with resource limits
  // get cgroups of their own in it.
  std::string cgroup_root = "/sys/fs/cgroup";
  // The platform's metadata service: its base address (KELVANE_METADATA_URL; plain http, the
  // version prefixes /hux/v2 and /hux/v1 are appended) and the marker word sent after
  // "Bearer" on version-2 requests (KELVANE_METADATA_BEARER_VALUE; never logged).
  std::string metadata_base_url = "http://169.254.169.254";
  std::string metadata_bearer_value = "Kelvane";
  // Folder of the image marker files image-with-fleethub and image-sfh-v3
  // (KELVANE_IMAGE_MARKER_DIR) and the program whose presence marks a Selfheal Linux host
  // (KELVANE_SELFHEAL_PROGRAM).
  std::string image_marker_dir = "/var/lib/cxl";
  std::string selfheal_program = "/usr/sbin/selfheal";

  // The pause between the agent's first health-check pass and its first reporting pass
  // (KELVANE_FIRST_PASS_PAUSE, a duration; demos and end-to-end tests shorten it).
  std::string first_pass_pause = "60s";
  // The deadline of the Status, Start and Stop calls the agent makes to its plugins
  // (KELVANE_PLUGIN_CALL_TIMEOUT, a positive duration). A plugin whose process is alive but
  // whose Status ran out of time in this many passes in a row is hung and is killed
  // (KELVANE_PLUGIN_HUNG_PASSES, a whole number; 0 turns the rule off).
  std::string plugin_call_timeout = "30s";
  std::string plugin_hung_passes = "3";
  // Whether a plugin that exits on its own is checked again about a second later rather than
  // at the next health-check pass (KELVANE_EXIT_RELAUNCH: "off", "false", "no" or "0" turn
  // it off; anything else, or nothing, leaves it on).
  std::string exit_relaunch = "on";

  // Control-plane client: the built-in region table (short key to region identifier), the
  // region-to-realm table and the realm-to-domain table (platform deployment data), the
  // development realm's short region key (its row maps the key to itself), and the home
  // folder for the ~/.veltra files (KELVANE_HOME_DIR; empty: the account database, then HOME,
  // then USERPROFILE). The region lookup at the metadata service uses metadata_base_url and
  // metadata_bearer_value above.
  std::vector<std::pair<std::string, std::string>> region_keys = DefaultRegionKeys();
  std::vector<std::pair<std::string, std::string>> region_realms = DefaultRegionRealms();
  std::vector<std::pair<std::string, std::string>> realm_domains = DefaultRealmDomains();
  std::string development_region_key = "dvx";
  std::string home_dir;

  // Status reporting and its client. The development realm: the region identifier that marks
  // it besides development_region_key (KELVANE_DEVELOPMENT_REGION_IDENTIFIER), its
  // authentication host (KELVANE_DEVELOPMENT_AUTH_HOST) and its instance-agent endpoint
  // (KELVANE_DEVELOPMENT_INSTANCE_AGENT_ENDPOINT); the local instance-agent endpoint of -dev
  // runs (KELVANE_DEV_INSTANCE_AGENT_ENDPOINT); the longest random wait before a status report
  // is sent (KELVANE_REPORT_DELAY_MAX, a duration; demos shorten it).
  std::string development_region_identifier = "dvx";
  std::string development_auth_host = "auth.dvx.veltradev.com";
  std::string development_instance_agent_endpoint = "https://instance-agent.dvx.veltradev.com";
  std::string dev_instance_agent_endpoint = "http://localhost:19000";
  std::string report_delay_max = "120s";
  // The status record the agent rewrites at the end of every health-check pass and kelvanectl
  // reads (KELVANE_STATUS_FILE).
  std::string status_file = "/var/lib/kelvane/status.json";

  // Reads the overrides from the process environment on top of the defaults.
  static Settings FromEnvironment();
};

// The process's settings: FromEnvironment() at first use unless a test installed others.
const Settings& GetSettings();
// Replaces the process's settings (tests; the entry before anything else runs).
void SetSettings(const Settings& s);

}  // namespace base

namespace base {

// The command-line values of the process, parsed once by the entry before anything else
// runs and read-only afterwards.
struct CommandLine {
  std::string service;          // -service: a control verb, empty to run the service
  bool debug = false;           // -debug
  bool dev = false;             // -dev
  std::string veltra_config;    // -veltra-config
  std::string agent_config;     // -agent-config
  std::string metadata_config;  // -metadata-config
};

const CommandLine& GetCommandLine();
void SetCommandLine(const CommandLine& c);

}  // namespace base
