/*
 * Answers two separate questions about a plugin. Local switch-off goes through isPluginDisabled,
 * which keeps one result per plugin name and on a miss tries the configuration flag, shape, OS and
 * location rules in turn, stopping at the first that disables. The desired state goes through
 * pluginDesiredState, which asks the metadata client on each call and then lets marker files and
 * group switches fill in or override the answer. Both read the outside world through RuleContext,
 * while the result cache and the set of logged bad patterns share one mutex.
 */
#include "agent/rules.h"

#include <sys/stat.h>

#include <array>
#include <map>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "base/log.h"
#include "base/outside.h"
#include "base/settings.h"

namespace agent {
namespace {

// Folds ASCII letters only ('A' is 65, plus 32 gives 'a', 97), so the result doesn't depend on the
// locale. Nothing is trimmed: a stray space in a configured name prevents a match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c); };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 3> kMonitoringPlugins = {"hostvitals", "logtrail", "boardwatch"};
constexpr std::array<std::string_view, 5> kManagementPlugins = {"patchkeeper", "taskrelay", "veltra-selfheal",
                                                                "scoperun", "veltra-sentry"};

const RE2& VersionPattern() {
  // Exactly two parts are accepted: "8.10" and "8.x" match, "8" and "8.10.1" don't. Compiled once,
  // on first use.
  static const RE2 re(R"(^(\d+)\.(\d+|[xX])$)");
  return re;
}

// A marker counts as present when its status can be read, whatever it holds.
bool MarkerPresent(const std::string& dir, std::string_view file) {
  const std::string path = dir + "/" + std::string(file);
  struct stat st {};
  // Any stat failure counts as absent, including a link whose target is gone or a folder that
  // can't be searched.
  return ::stat(path.c_str(), &st) == 0;
}

std::mutex g_cache_mu;
std::map<std::string, disabledResult> g_disabledCache;        // guarded by g_cache_mu
std::set<std::pair<std::string, std::string>> g_badPatterns;  // guarded by g_cache_mu

// Without a metadata client these three readers give an empty text, and the rules compare against
// that instead of failing.
std::string Shape(const RuleContext& ctx) { return ctx.metadata ? ctx.metadata->GetShape() : std::string(); }
std::string RealmKey(const RuleContext& ctx) { return ctx.metadata ? ctx.metadata->GetRealmKey() : std::string(); }
std::string RegionId(const RuleContext& ctx) { return ctx.metadata ? ctx.metadata->GetRegion() : std::string(); }

}  // namespace

RuleContext RuleContext::ForProcess(instancemetadata::Client& metadata) {
  RuleContext ctx;
  // Only the address is kept, so the client must outlive the context.
  ctx.metadata = &metadata;
  ctx.marker_dir = base::GetSettings().image_marker_dir;
  return ctx;
}

disabledResult isPluginDisabled(const std::string& name, const PluginConfig& entry, const RuleContext& ctx) {
  {
    // The lock is released before evaluating because isShapeDisabledByRegex takes the same
    // non-recursive mutex; holding it across evalPluginDisabled would deadlock on a bad pattern.
    // The key is the name alone, so a later call with a changed entry still gets the first result.
    std::lock_guard lk(g_cache_mu);
    if (auto it = g_disabledCache.find(name); it != g_disabledCache.end()) return it->second;
  }
  disabledResult r = evalPluginDisabled(name, entry, ctx);
  std::lock_guard lk(g_cache_mu);
  // The first evaluation stored wins, should two ever race.
  return g_disabledCache.try_emplace(name, std::move(r)).first->second;
}

void ResetDisabledCacheForTest() {
  std::lock_guard lk(g_cache_mu);
  g_disabledCache.clear();
  // Cleared too, so that a bad pattern is logged again after a reset.
  g_badPatterns.clear();
}

disabledResult evalPluginDisabled(const std::string& name, const PluginConfig& entry, const RuleContext& ctx) {
  if (entry.Disabled) return {true, "plugin is disabled in config"};
  // The order decides which reason is reported when several rules apply.
  if (auto r = isPluginDisabledByShape(name, entry, ctx); r.disabled) return r;
  if (auto r = isPluginDisabledByOS(name, entry, ctx); r.disabled) return r;
  return isPluginDisabledByLocation(name, entry, ctx);
}

bool isShapeDisabledByRegex(const std::string& shape, const std::string& pattern, const std::string& name) {
  RE2::Options opts;
  // RE2 would otherwise write its own message for a bad pattern; the reason is logged below, once.
  opts.set_log_errors(false);
  const RE2 re(pattern, opts);
  if (!re.ok()) {
    bool first = false;
    {
      std::lock_guard lk(g_cache_mu);
      first = g_badPatterns.emplace(name, pattern).second;
    }
    if (first) base::Logf("invalid shape pattern {} for plugin {}, it matches no shape: {}", pattern, name, re.error());
    return false;
  }
  // The search is unanchored: "Standard2" also hits "VM.Standard2.1". A pattern meant for one
  // exact shape needs ^ and $.
  if (RE2::PartialMatch(shape, re)) return true;
  base::Logf("{} does not match the current instance shape {} for plugin {}", pattern, base::EscapeControls(shape),
             name);
  return false;
}

disabledResult isPluginDisabledByShape(const std::string& name, const PluginConfig& entry, const RuleContext& ctx) {
  if (entry.DisableByShape.empty()) return {};
  const std::string shape = Shape(ctx);
  for (const auto& pattern : entry.DisableByShape) {
    if (isShapeDisabledByRegex(shape, pattern, name)) {
      base::Logf("plugin {} is disabled for Shape {}", name, base::EscapeControls(shape));
      return {true, fmt::format("plugin is disabled for Shape {}", shape)};
    }
  }
  return {};
}

std::pair<std::string, std::string> getOSMajorMinorVersions(const std::string& text) {
  std::string major, minor;
  if (!RE2::FullMatch(text, VersionPattern(), &major, &minor)) return {};
  return {major, minor};
}

bool isOSVersionDisabledByRegEx(const std::string& entry, const std::string& osMajor) {
  auto [major, minor] = getOSMajorMinorVersions(entry);
  // Text that doesn't parse yields an empty minor, which never equals "x", so a malformed entry
  // can't match an OS whose major is empty as well.
  return EqualFold(minor, "x") && EqualFold(major, osMajor);
}

disabledResult isPluginDisabledByOS(const std::string& name, const PluginConfig& entry, const RuleContext& ctx) {
  if (entry.DisableByOS.empty()) return {};
  const auto [osName, osVersion] = ctx.os_name_version();
  // Empty when the OS version isn't of the two-part form; then just the whole-OS and exact-text
  // rules can apply.
  const std::string osMajor = getOSMajorMinorVersions(osVersion).first;
  for (const auto& table : entry.DisableByOS) {
    for (const auto& [os, versions] : table) {
      if (!EqualFold(os, osName)) continue;
      // An OS listed without versions means all of them.
      if (versions.empty()) {
        base::Logf("plugin {} is disabled for all versions of {}\n", name, osName);
        return {true, fmt::format("plugin is disabled for all versions of {}", osName)};
      }
      for (const auto& v : versions) {
        // Compared as text, so "8.1" doesn't cover "8.10".
        if (EqualFold(v, osVersion)) {
          base::Logf("plugin {} is disabled for os:{} version:{}\n", name, osName, osVersion);
          return {true, fmt::format("plugin is disabled for os:{} version:{}", osName, osVersion)};
        }
        // With OS version "8.10", the entry "8.x" splits into "8" and "x" and its major equals
        // osMajor "8", so it disables every 8 release.
        if (isOSVersionDisabledByRegEx(v, osMajor)) {
          base::Logf("plugin {} is disabled for major version {} of os:{}\n", name, osMajor, osName);
          return {true, fmt::format("plugin is disabled for major version {} of os:{}", osMajor, osName)};
        }
      }
    }
  }
  return {};
}

disabledResult isPluginDisabledByLocation(const std::string& name, const PluginConfig& entry,
                                          const RuleContext& ctx) {
  disabledResult realm = isPluginDisabledByRealm(name, entry, ctx);
  if (realm.disabled) {
    // A region can only lift a realm ban, never impose one. If the realm is listed in
    // DisableByRealm and the region in EnabledByRegion, the plugin stays on and the result carries
    // the region's message; otherwise the realm's reason is returned.
    disabledResult region = isPluginEnabledByRegion(name, entry, ctx);
    if (!region.disabled) return region;
  }
  return realm;
}

disabledResult isPluginDisabledByRealm(const std::string& name, const PluginConfig& entry, const RuleContext& ctx) {
  if (entry.DisableByRealm.empty()) return {};
  const std::string realmKey = RealmKey(ctx);
  for (const auto& realm : entry.DisableByRealm) {
    if (EqualFold(realm, realmKey)) {
      base::Logf("plugin {} is disabled in realm {}", name, base::EscapeControls(realmKey));
      return {true, fmt::format("plugin is disabled in realm {}", realmKey)};
    }
  }
  return {};
}

disabledResult isPluginEnabledByRegion(const std::string& name, const PluginConfig& entry, const RuleContext& ctx) {
  // No regions listed means no exception, so the realm ban stands.
  if (entry.EnabledByRegion.empty()) return {true, ""};
  const std::string region = RegionId(ctx);
  for (const auto& r : entry.EnabledByRegion) {
    if (EqualFold(r, region)) {
      base::Logf("plugin {} is enabled in region {}", name, base::EscapeControls(region));
      return {false, fmt::format("plugin is enabled in region {}", region)};
    }
  }
  return {true, ""};
}

bool isMonitoringPlugin(std::string_view name) {
  for (auto m : kMonitoringPlugins) {
    if (EqualFold(m, name)) return true;
  }
  return false;
}

bool isManagementPlugin(std::string_view name) {
  for (auto m : kManagementPlugins) {
    if (EqualFold(m, name)) return true;
  }
  return false;
}

DesiredState pluginDesiredState(const std::string& name, const RuleContext& ctx) {
  using instancemetadata::String;
  // Returns before the marker files are looked at, so they have no effect without metadata.
  if (ctx.metadata == nullptr) return DesiredState::Unknown;
  instancemetadata::Client& md = *ctx.metadata;

  // The switches for all plugins and for a group come first: a Disable there beats the plugin's
  // own entry and the markers.
  if (md.AreAllPluginsDisabled() == DesiredState::Disable) {
    base::Logf("all the plugins are disabled");
    return DesiredState::Disable;
  }
  if (isMonitoringPlugin(name) && md.GetMonitoringState() == DesiredState::Disable) {
    base::Logf("All the monitoring plugins are disabled, therefore [{}] plugin is disabled", name);
    return DesiredState::Disable;
  }
  if (isManagementPlugin(name) && md.GetManagementState() == DesiredState::Disable) {
    base::Logf("All the mananagement plugins are disabled, therefore [{}] plugin is disabled", name);
    return DesiredState::Disable;
  }

  DesiredState state = md.GetPluginState(name);

  // Fills a gap only: an explicit Enable for patchkeeper in the metadata survives this marker.
  if (MarkerPresent(ctx.marker_dir, "image-with-fleethub") && state == DesiredState::Unknown &&
      EqualFold(name, "patchkeeper")) {
    state = DesiredState::Disable;
  }
  // Stronger than the marker above: patchkeeper and veltra-selfheal are turned off even when the
  // metadata says Enable. The other two are turned on only if the metadata gave no state, so an
  // explicit Disable holds.
  if (MarkerPresent(ctx.marker_dir, "image-sfh-v3")) {
    if (EqualFold(name, "patchkeeper") || EqualFold(name, "veltra-selfheal")) {
      state = DesiredState::Disable;
    } else if (state == DesiredState::Unknown && (EqualFold(name, "veltra-fleethub") || EqualFold(name, "veltra-steward"))) {
      state = DesiredState::Enable;
    }
  }

  // Still undecided, so the group's state is used. A plugin in neither group stays Unknown.
  if (state == DesiredState::Unknown) {
    if (isManagementPlugin(name)) {
      const DesiredState group = md.GetManagementState();
      base::Logf("Management plugin [{}] has [{}] state", name, String(group));
      return group;
    }
    if (isMonitoringPlugin(name)) {
      const DesiredState group = md.GetMonitoringState();
      base::Logf("Monitoring plugin [{}] has [{}] state", name, String(group));
      return group;
    }
  }
  base::Logf("Plugin [{}] has [{}] state", name, String(state));
  return state;
}

}  // namespace agent
