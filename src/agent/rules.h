// The two rule sets that decide what the health check does with a plugin: the local
// switch-off rules of its configuration entry (evaluated once per plugin and process), and
// the desired state from the instance metadata's agent section corrected by the image marker
// files (evaluated afresh on every pass).
//
// Everything here runs inside a health-check pass, under the agent lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/common/osinfo/osinfo.h"
#include "agent/config/config.h"
#include "agent/veltra/instancemetadata/instancemetadata.h"

namespace agent {

using instancemetadata::DesiredState;

// What the rules read besides the plugin's configuration entry.
struct RuleContext {
  // The agent's metadata client (getMetadataClient()).
  instancemetadata::Client* metadata = nullptr;
  // The OS name and version (GetOsNameVersion()).
  std::function<osinfo::NameVersion()> os_name_version = osinfo::GetOsNameVersion;
  // Folder of the marker files "image-with-fleethub" and "image-sfh-v3" (/var/lib/cxl).
  std::string marker_dir = "/var/lib/cxl";

  // The process's OS identification and the marker folder of base::Settings.
  static RuleContext ForProcess(instancemetadata::Client& metadata);
};

// Whether a plugin is switched off by a local rule, and why (the reason may be empty when
// it is not).
struct disabledResult {
  bool disabled = false;
  std::string message;

  bool operator==(const disabledResult&) const = default;
};

// The cached local rules: the first evaluation of a plugin name holds for the life of the
// process, also when it was made while the metadata was not available.
disabledResult isPluginDisabled(const std::string& name, const PluginConfig& entry, const RuleContext& ctx);
// Forgets every cached evaluation (tests).
void ResetDisabledCacheForTest();

// The uncached evaluation: `disabled`, then shape, then OS, then realm and region.
disabledResult evalPluginDisabled(const std::string& name, const PluginConfig& entry, const RuleContext& ctx);

disabledResult isPluginDisabledByShape(const std::string& name, const PluginConfig& entry, const RuleContext& ctx);
disabledResult isPluginDisabledByOS(const std::string& name, const PluginConfig& entry, const RuleContext& ctx);
disabledResult isPluginDisabledByLocation(const std::string& name, const PluginConfig& entry,
                                          const RuleContext& ctx);
disabledResult isPluginDisabledByRealm(const std::string& name, const PluginConfig& entry, const RuleContext& ctx);
// `disabled` is set when no listed region enables the plugin.
disabledResult isPluginEnabledByRegion(const std::string& name, const PluginConfig& entry, const RuleContext& ctx);

// True when the RE2 pattern is found anywhere in the shape. A pattern that does not compile
// matches nothing; it is logged once per plugin and pattern with the compiler's reason.
bool isShapeDisabledByRegex(const std::string& shape, const std::string& pattern, const std::string& name);
// True when the entry reads "<major>.x" (either case) and its major equals the OS major.
bool isOSVersionDisabledByRegEx(const std::string& entry, const std::string& osMajor);
// (major, minor) of "<digits>.<digits or x>", or two empty texts.
std::pair<std::string, std::string> getOSMajorMinorVersions(const std::string& text);

// Group membership, ignoring letter case.
bool isMonitoringPlugin(std::string_view name);
bool isManagementPlugin(std::string_view name);

// The desired state of a plugin from the metadata's group switches, its own entry and the
// image marker files.
DesiredState pluginDesiredState(const std::string& name, const RuleContext& ctx);

}  // namespace agent
