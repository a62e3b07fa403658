#include "agent/config/config.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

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
    // The cast matters: std::tolower is undefined for negative values other than EOF, which a
    // plain char above 127 can become.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The interval and folder texts of the configuration, by key, in the order they are written.
constexpr std::pair<std::string_view, std::string AgentConfig::*> kTextFields[] = {
    {"logDir", &AgentConfig::LogDir},
    {"agentHardStopInterval", &AgentConfig::AgentHardStopInterval},
    {"pluginHardStopInterval", &AgentConfig::PluginHardStopInterval},
    {"pluginHealthCheckInterval", &AgentConfig::PluginHealthCheckInterval},
    {"pluginInfoUpdateInterval", &AgentConfig::PluginInfoUpdateInterval},
};

using FieldDecoder = std::function<base::Status(const std::string& key, const YAML::Node& value)>;

// Walks a mapping (absent or null: nothing to walk) in document order and hands each entry
// with a text key to `decode`; entries under other keys are skipped. The first failing entry
// ends the walk.
base::Status forEachField(const YAML::Node& node, const std::string& what, const FieldDecoder& decode) {
  if (auto st = configutil::ExpectMap(node, what); !st) return st;
  if (!node.IsMap()) return {};
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    if (auto st = decode(kv.first.Scalar(), kv.second); !st) return st;
  }
  return {};
}

// An absent or null value leaves the list empty and succeeds; a scalar or mapping is refused. When
// a later item fails, the earlier ones stay in `out`, so callers must discard the record on error.
base::Status decodeOsList(const YAML::Node& v, const std::string& what,
                          std::vector<std::map<std::string, std::vector<std::string>>>& out) {
  out.clear();
  if (v.IsDefined() && !v.IsNull() && !v.IsSequence()) {
    return base::Fail(base::Errorf("line {}: cannot decode {}: expected a list of mappings", v.Mark().line + 1, what));
  }
  if (!v.IsSequence()) return {};
  for (const YAML::Node& item : v) {
    std::map<std::string, std::vector<std::string>> m;
    if (auto s = configutil::DecodeTextListMap(item, what, m); !s) return s;
    out.push_back(std::move(m));
  }
  return {};
}

base::Status decodeLimits(const YAML::Node& node, const std::string& what, PluginLimits& l) {
  return forEachField(node, what, [&](const std::string& key, const YAML::Node& v) -> base::Status {
    if (key == "memory") return configutil::DecodeText(v, what + ".memory", l.Memory);
    if (key == "cpu") return configutil::DecodeText(v, what + ".cpu", l.CPU);
    if (key == "tasks") return configutil::DecodeText(v, what + ".tasks", l.Tasks);
    return {};
  });
}

base::Status decodePlugin(const YAML::Node& node, const std::string& name, PluginConfig& p) {
  return forEachField(node, "plugin " + name, [&](const std::string& key, const YAML::Node& v) -> base::Status {
    const std::string what = "plugins." + name + "." + key;
    if (key == "exec") return configutil::DecodeText(v, what, p.Exec);
    if (key == "args") return configutil::DecodeTextList(v, what, p.Args);
    if (key == "elevated") return configutil::DecodeBool(v, what, p.Elevated);
    if (key == "runas") return configutil::DecodeText(v, what, p.RunAs);
    if (key == "disabled") return configutil::DecodeBool(v, what, p.Disabled);
    if (key == "disableByOs") return decodeOsList(v, what, p.DisableByOS);
    if (key == "disableByRealm") return configutil::DecodeTextList(v, what, p.DisableByRealm);
    if (key == "disableByShape") return configutil::DecodeTextList(v, what, p.DisableByShape);
    if (key == "enabledByRegion") return configutil::DecodeTextList(v, what, p.EnabledByRegion);
    if (key == "limits") return decodeLimits(v, what, p.Limits);
    return {};
  });
}

base::Status decodePlugins(const YAML::Node& v, std::map<std::string, PluginConfig>& out) {
  out.clear();
  if (auto s = configutil::ExpectMap(v, "plugins"); !s) return s;
  if (!v.IsMap()) return {};
  for (const auto& p : v) {
    // Unlike forEachField, which skips entries whose key isn't text, a plugin entry with such a
    // key fails the whole load.
    if (!p.first.IsScalar()) {
      return base::Fail(
          base::Errorf("line {}: cannot decode plugins: a plugin name must be a text", p.first.Mark().line + 1));
    }
    const std::string name = p.first.Scalar();
    PluginConfig pc;
    if (auto s = decodePlugin(p.second, name, pc); !s) return s;
    // Stored only after the whole plugin has decoded. If a name occurs twice, the later entry
    // replaces the earlier one entirely; their fields are not mixed.
    out[name] = std::move(pc);
  }
  return {};
}

base::Status decodeConfig(const YAML::Node& root, AgentConfig& c) {
  return forEachField(root, "the configuration", [&](const std::string& key, const YAML::Node& v) -> base::Status {
    for (const auto& [name, field] : kTextFields) {
      if (key == name) return configutil::DecodeText(v, key, c.*field);
    }
    if (key == "plugins") return decodePlugins(v, c.Plugins);
    if (key == "pluginLimits") return decodeLimits(v, key, c.DefaultPluginLimits);
    return {};
  });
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

// With an indent of four, the item {"a": [], "b": []} under disableByOs becomes "    - a: []"
// followed by "      b: []", which keeps both keys in one mapping.
void writeOsList(std::string& out, const std::string& indent, std::string_view key,
                 const std::vector<std::map<std::string, std::vector<std::string>>>& items) {
  if (items.empty()) {
    out += fmt::format("{}{}: []\n", indent, key);
    return;
  }
  out += fmt::format("{}{}:\n", indent, key);
  for (const auto& m : items) {
    // An empty mapping has no key to carry the dash, so without this branch the item would vanish
    // from the output. The doubled braces are fmt's escape for a literal {}.
    if (m.empty()) {
      out += fmt::format("{}- {{}}\n", indent);
      continue;
    }
    bool first = true;
    for (const auto& [os, versions] : m) {
      std::string entry;
      // Written two columns deeper than the dash, so those two blanks after `indent` are free to
      // be overwritten for the first key.
      writeList(entry, indent + "  ", configutil::YamlScalar(os), versions);
      // The first key of an item shares its line with the item's dash.
      if (first) entry.replace(indent.size(), 2, "- ");
      out += entry;
      first = false;
    }
  }
}

// Limits are written only where set, so a file without them reads the same as before.
void writeLimits(std::string& out, const std::string& indent, std::string_view key, const PluginLimits& l) {
  if (l.empty()) return;
  out += fmt::format("{}{}:\n", indent, key);
  const std::string in = indent + "  ";
  if (!l.Memory.empty()) out += fmt::format("{}memory: {}\n", in, configutil::YamlScalar(l.Memory));
  if (!l.CPU.empty()) out += fmt::format("{}cpu: {}\n", in, configutil::YamlScalar(l.CPU));
  if (!l.Tasks.empty()) out += fmt::format("{}tasks: {}\n", in, configutil::YamlScalar(l.Tasks));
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

// Leaves os_name_version at its default. The error_code overloads are used so that file system
// failures come back as a Result instead of an exception.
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
  // Reading a link on a path that exists but isn't one gives invalid_argument. The code must be
  // cleared here, or the check below would report it as a failure.
  if (ec == std::errc::invalid_argument) {
    // An override may name the executable itself rather than a link to it.
    exe = settings.self_exe;
    ec.clear();
  }
  if (ec) return base::Fail(base::SysError("readlink", settings.self_exe, ec.value()));
  s.exe_dir = exe.parent_path().string();
  return s;
}

// No existence check and no removal of duplicates: when exe_dir and work_dir are the same folder,
// that path is simply tried twice.
std::vector<std::string> ConfigSources::Candidates() const {
  std::vector<std::string> c;
  if (!flag_path.empty()) c.push_back(flag_path);
  c.push_back(main_file);
  c.push_back((std::filesystem::path(exe_dir) / kConfigName).string());
  c.push_back((std::filesystem::path(work_dir) / kConfigName).string());
  return c;
}

// Keys missing from the document leave the fields of `config` as they were, and a failure midway
// leaves it partly filled. Callers here therefore pass a fresh record and drop it on error.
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
  for (const auto& [key, field] : kTextFields) out += fmt::format("{}: {}\n", key, configutil::YamlScalar(c.*field));
  writeLimits(out, "", "pluginLimits", c.DefaultPluginLimits);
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
    writeLimits(out, in, "limits", p.Limits);
  }
  return out;
}

base::Status UpdateConfig(const std::string& path, const AgentConfig& config) {
  return configutil::ReplaceFile(path, formatConfig(config));
}

// The name is compared without regard to case, and either test is enough: version "7.9" qualifies
// under any name, "17.1" only with the matching name.
std::optional<AgentConfig> isConfigMergeNeeded(const std::string& path, const osinfo::NameVersion& os) {
  const auto& [name, version] = os;
  const bool qualifies =
      EqualFold(name, "Corvex Linux Server") || version.starts_with('6') || version.starts_with('7');
  if (!qualifies) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  AgentConfig packaged;
  // A packaged copy that doesn't load is treated as absent, so it stays on disk and the agent
  // continues with its current record.
  if (!loadConfig(path, packaged)) return std::nullopt;
  return packaged;
}

// Everything except the carried flag comes from the packaged record, so other local edits are
// dropped. If patchkeeper is disabled locally and enabled in the packaged copy, the result is
// disabled; if the packaged copy has no such entry, none is added.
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
      // Overwritten by each failure, so when nothing loads, the error thrown is that of the last
      // candidate.
      last = st.error();
      continue;
    }
    loaded = std::move(c);
    break;
  }
  if (!loaded) throw base::FatalError(last);

  // Checked whichever candidate was loaded; the merged result goes to main_file even if the record
  // came from another path.
  auto packaged = isConfigMergeNeeded(sources.packaged_file, sources.os_name_version());
  if (!packaged) return *std::move(loaded);
  AgentConfig merged = mergeConfig(*loaded, *std::move(packaged));
  // The write comes before the removal so that a failed write leaves the packaged copy in place
  // for the next start.
  if (auto st = UpdateConfig(sources.main_file, merged); !st) throw base::FatalError(st.error());
  // While the packaged copy exists, every qualifying start adopts it again and overwrites
  // main_file, so failing to remove it is fatal. By then main_file already holds the merged
  // record.
  if (::unlink(sources.packaged_file.c_str()) != 0) {
    throw base::FatalError(base::SysError("remove", sources.packaged_file, errno));
  }
  return merged;
}

// If loading throws, g_config stays empty and the next call tries again. The reference remains
// usable after the lock is released because a loaded record is not replaced until
// ResetAgentConfigForTest.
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

// Destroys the record, so references obtained earlier from GetAgentConfig must no longer be used.
// Calling it without sources also drops previously set ones, returning to FromProcess.
void ResetAgentConfigForTest(std::optional<ConfigSources> sources) {
  std::lock_guard lk(g_mu);
  g_config.reset();
  g_test_sources = std::move(sources);
}

}  // namespace agent
