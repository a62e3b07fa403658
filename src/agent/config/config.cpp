#include "agent/config/config.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include "agent/common/configutil/configutil.h"
#include "base/fileutil.h"
#include "base/settings.h"

namespace agent {
namespace {

constexpr std::string_view kConfigName = "agent.yml";
// The only plugin whose local `disabled` survives the adoption of a packaged copy.
constexpr std::string_view kCarriedPlugins[] = {"patchkeeper"};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

base::Status decodePlugin(const YAML::Node& node, const std::string& name, PluginConfig& p) {
  if (auto st = configutil::ExpectMap(node, "plugin " + name); !st) return st;
  if (!node.IsMap()) return {};
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    const YAML::Node v = kv.second;
    const std::string what = "plugins." + name + "." + key;
    base::Status st;
    if (key == "exec") {
      st = configutil::DecodeText(v, what, p.Exec);
    } else if (key == "args") {
      st = configutil::DecodeTextList(v, what, p.Args);
    } else if (key == "elevated") {
      st = configutil::DecodeBool(v, what, p.Elevated);
    } else if (key == "runas") {
      st = configutil::DecodeText(v, what, p.RunAs);
    } else if (key == "disabled") {
      st = configutil::DecodeBool(v, what, p.Disabled);
    } else if (key == "disableByOs") {
      p.DisableByOS.clear();
      if (v.IsDefined() && !v.IsNull() && !v.IsSequence()) {
        return base::Fail(base::Errorf("line {}: cannot decode {}: expected a list of mappings", v.Mark().line + 1,
                                       what));
      }
      if (v.IsSequence()) {
        for (const YAML::Node& item : v) {
          std::map<std::string, std::vector<std::string>> m;
          if (auto s = configutil::DecodeTextListMap(item, what, m); !s) return s;
          p.DisableByOS.push_back(std::move(m));
        }
      }
    } else if (key == "disableByRealm") {
      st = configutil::DecodeTextList(v, what, p.DisableByRealm);
    } else if (key == "disableByShape") {
      st = configutil::DecodeTextList(v, what, p.DisableByShape);
    } else if (key == "enabledByRegion") {
      st = configutil::DecodeTextList(v, what, p.EnabledByRegion);
    }
    if (!st) return st;
  }
  return {};
}

base::Status decodeConfig(const YAML::Node& root, AgentConfig& c) {
  if (auto st = configutil::ExpectMap(root, "the configuration"); !st) return st;
  if (!root.IsMap()) return {};
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    const YAML::Node v = kv.second;
    base::Status st;
    if (key == "logDir") {
      st = configutil::DecodeText(v, key, c.LogDir);
    } else if (key == "agentHardStopInterval") {
      st = configutil::DecodeText(v, key, c.AgentHardStopInterval);
    } else if (key == "pluginHardStopInterval") {
      st = configutil::DecodeText(v, key, c.PluginHardStopInterval);
    } else if (key == "pluginHealthCheckInterval") {
      st = configutil::DecodeText(v, key, c.PluginHealthCheckInterval);
    } else if (key == "pluginInfoUpdateInterval") {
      st = configutil::DecodeText(v, key, c.PluginInfoUpdateInterval);
    } else if (key == "plugins") {
      c.Plugins.clear();
      if (auto s = configutil::ExpectMap(v, key); !s) return s;
      if (!v.IsMap()) continue;
      for (const auto& p : v) {
        if (!p.first.IsScalar()) {
          return base::Fail(base::Errorf("line {}: cannot decode plugins: a plugin name must be a text",
                                         p.first.Mark().line + 1));
        }
        const std::string name = p.first.Scalar();
        PluginConfig pc;
        if (auto s = decodePlugin(p.second, name, pc); !s) return s;
        c.Plugins[name] = std::move(pc);
      }
    }
    if (!st) return st;
  }
  return {};
}

// Writers in the layout of the usual block style: two blanks per mapping level, sequence
// items at the level of their key, empty collections in flow form.
void writeList(std::string& out, const std::string& indent, std::string_view key,
               const std::vector<std::string>& items) {
  if (items.empty()) {
    out += fmt::format("{}{}: []\n", indent, key);
    return;
  }
  out += fmt::format("{}{}:\n", indent, key);
  for (const auto& s : items) out += fmt::format("{}- {}\n", indent, configutil::YamlScalar(s));
}

void writeOsList(std::string& out, const std::string& indent, std::string_view key,
                 const std::vector<std::map<std::string, std::vector<std::string>>>& items) {
  if (items.empty()) {
    out += fmt::format("{}{}: []\n", indent, key);
    return;
  }
  out += fmt::format("{}{}:\n", indent, key);
  for (const auto& m : items) {
    if (m.empty()) {
      out += fmt::format("{}- {{}}\n", indent);
      continue;
    }
    bool first = true;
    for (const auto& [os, versions] : m) {
      std::string entry;
      writeList(entry, indent + "  ", configutil::YamlScalar(os), versions);
      // The first key of an item shares its line with the item's dash.
      if (first) entry.replace(indent.size(), 2, "- ");
      out += entry;
      first = false;
    }
  }
}

const char* boolText(bool b) { return b ? "true" : "false"; }

std::mutex g_mu;
std::optional<AgentConfig> g_config;         // guarded by g_mu
std::optional<ConfigSources> g_test_sources;  // guarded by g_mu

}  // namespace

base::Duration AgentConfig::getAgentHardStopInterval() const {
  return configutil::GetIntervalOrDefault("AgentHardStopInterval", AgentHardStopInterval, 25);
}
base::Duration AgentConfig::getPluginHardStopInterval() const {
  return configutil::GetIntervalOrDefault("PluginHardStopInterval", PluginHardStopInterval, 20);
}
base::Duration AgentConfig::getHealthCheckInterval() const {
  return configutil::GetIntervalOrDefault("PluginHealthCheckInterval", PluginHealthCheckInterval, 600);
}
base::Duration AgentConfig::getPluginInfoUpdateInterval() const {
  return configutil::GetIntervalOrDefault("PluginInfoUpdateInterval", PluginInfoUpdateInterval, 21600);
}

base::Result<ConfigSources> ConfigSources::FromProcess() {
  ConfigSources s;
  const base::Settings& settings = base::GetSettings();
  s.flag_path = base::GetCommandLine().agent_config;
  s.main_file = settings.config_file;
  s.packaged_file = settings.packaged_config_file;

  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return base::Fail(base::Errorf("getwd: {}", base::ErrnoText(ec.value())).WithCode(ec.value()));
  s.work_dir = cwd.string();
  std::filesystem::path exe = std::filesystem::read_symlink(settings.self_exe, ec);
  if (ec == std::errc::invalid_argument) {
    // An override may name the executable itself rather than a link to it.
    exe = settings.self_exe;
    ec.clear();
  }
  if (ec) return base::Fail(base::SysError("readlink", settings.self_exe, ec.value()));
  s.exe_dir = exe.parent_path().string();
  return s;
}

std::vector<std::string> ConfigSources::Candidates() const {
  std::vector<std::string> c;
  if (!flag_path.empty()) c.push_back(flag_path);
  c.push_back(main_file);
  c.push_back((std::filesystem::path(exe_dir) / kConfigName).string());
  c.push_back((std::filesystem::path(work_dir) / kConfigName).string());
  return c;
}

base::Status loadConfig(const std::string& path, AgentConfig& config) {
  auto doc = configutil::LoadYamlFile(path);
  if (!doc) return base::Fail(doc.error());
  if (auto st = decodeConfig(*doc, config); !st) {
    return base::Fail(base::Errorf("{}: yaml: {}", path, st.error().message()));
  }
  return {};
}

std::string formatConfig(const AgentConfig& c) {
  std::string out;
  out += fmt::format("logDir: {}\n", configutil::YamlScalar(c.LogDir));
  out += fmt::format("agentHardStopInterval: {}\n", configutil::YamlScalar(c.AgentHardStopInterval));
  out += fmt::format("pluginHardStopInterval: {}\n", configutil::YamlScalar(c.PluginHardStopInterval));
  out += fmt::format("pluginHealthCheckInterval: {}\n", configutil::YamlScalar(c.PluginHealthCheckInterval));
  out += fmt::format("pluginInfoUpdateInterval: {}\n", configutil::YamlScalar(c.PluginInfoUpdateInterval));
  if (c.Plugins.empty()) {
    out += "plugins: {}\n";
    return out;
  }
  out += "plugins:\n";
  const std::string in = "    ";
  for (const auto& [name, p] : c.Plugins) {
    out += fmt::format("  {}:\n", configutil::YamlScalar(name));
    out += fmt::format("{}exec: {}\n", in, configutil::YamlScalar(p.Exec));
    writeList(out, in, "args", p.Args);
    out += fmt::format("{}elevated: {}\n", in, boolText(p.Elevated));
    out += fmt::format("{}runas: {}\n", in, configutil::YamlScalar(p.RunAs));
    out += fmt::format("{}disabled: {}\n", in, boolText(p.Disabled));
    writeOsList(out, in, "disableByOs", p.DisableByOS);
    writeList(out, in, "disableByRealm", p.DisableByRealm);
    writeList(out, in, "disableByShape", p.DisableByShape);
    writeList(out, in, "enabledByRegion", p.EnabledByRegion);
  }
  return out;
}

base::Status UpdateConfig(const std::string& path, const AgentConfig& config) {
  return configutil::ReplaceFile(path, formatConfig(config));
}

std::optional<AgentConfig> isConfigMergeNeeded(const std::string& path, const osinfo::NameVersion& os) {
  const auto& [name, version] = os;
  const bool qualifies =
      EqualFold(name, "Corvex Linux Server") || version.starts_with('6') || version.starts_with('7');
  if (!qualifies) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  AgentConfig packaged;
  if (!loadConfig(path, packaged)) return std::nullopt;
  return packaged;
}

AgentConfig mergeConfig(const AgentConfig& current, AgentConfig packaged) {
  for (std::string_view name : kCarriedPlugins) {
    auto cur = current.Plugins.find(std::string(name));
    auto neu = packaged.Plugins.find(std::string(name));
    if (cur != current.Plugins.end() && neu != packaged.Plugins.end()) neu->second.Disabled = cur->second.Disabled;
  }
  return packaged;
}

AgentConfig loadAgentConfig(const ConfigSources& sources) {
  // Each candidate starts on an empty record, so a rejected candidate leaves nothing behind
  // in the one that is finally used.
  std::optional<AgentConfig> loaded;
  base::Error last;
  for (const std::string& path : sources.Candidates()) {
    AgentConfig c;
    if (auto st = loadConfig(path, c); !st) {
      last = st.error();
      continue;
    }
    loaded = std::move(c);
    break;
  }
  if (!loaded) throw base::FatalError(last);

  auto packaged = isConfigMergeNeeded(sources.packaged_file, sources.os_name_version());
  if (!packaged) return *std::move(loaded);
  AgentConfig merged = mergeConfig(*loaded, *std::move(packaged));
  if (auto st = UpdateConfig(sources.main_file, merged); !st) throw base::FatalError(st.error());
  if (::unlink(sources.packaged_file.c_str()) != 0) {
    const int err = errno;
    throw base::FatalError(
        base::SysError("remove", sources.packaged_file, err));
  }
  return merged;
}

const AgentConfig& GetAgentConfig() {
  std::lock_guard lk(g_mu);
  if (!g_config) {
    if (g_test_sources) {
      g_config = loadAgentConfig(*g_test_sources);
    } else {
      auto sources = ConfigSources::FromProcess();
      if (!sources) throw base::FatalError(sources.error());
      g_config = loadAgentConfig(*sources);
    }
  }
  return *g_config;
}

void ResetAgentConfigForTest(std::optional<ConfigSources> sources) {
  std::lock_guard lk(g_mu);
  g_config.reset();
  g_test_sources = std::move(sources);
}

}  // namespace agent
