/*
 * Checks how an agent configuration is found, decoded, written back and merged with a packaged
 * copy, on real files in a temporary folder. The fixture points a ConfigSources record at that
 * folder, so loadAgentConfig tries its candidates there and a test steers it by writing or
 * removing files. Other tests call loadConfig, formatConfig and UpdateConfig directly, or read the
 * candidates from process-wide settings. The system name and version come from a replaceable
 * function, because they decide whether the packaged copy is merged. Process-wide state such as
 * the log sink and the cached configuration must be put back after a test, or the next one would
 * see it.
 */
#include "agent/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/settings.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drops the log lines written while bad candidates are tried, so they do not mix with the test
// output.
class NullSink : public base::LogSink {
 public:
  base::Status Write(std::string_view) override { return {}; }
};

// Gives each test a fresh folder tree with one subfolder per place a candidate can come from:
// flag, main file, executable and working folder.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/agentconfig-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    for (const char* d : {"flag", "etc", "exe", "cwd"}) std::filesystem::create_directory(root + "/" + d);
    src.flag_path = "";
    src.main_file = root + "/etc/agent.yml";
    src.packaged_file = root + "/etc/agent.yml.rpmnew";
    src.exe_dir = root + "/exe";
    src.work_dir = root + "/cwd";
    // The default system is one that does not merge, so a packaged copy matters only in tests that
    // call SetOs with a qualifying system.
    SetOs("Ubuntu", "22.04");
    base::log::SetSink(std::make_shared<NullSink>());
  }
  // The cached configuration is process-wide and would otherwise outlive the folder it was loaded
  // from.
  void TearDown() override {
    base::log::SetSink(nullptr);
    ResetAgentConfigForTest();
    std::filesystem::remove_all(root);
  }
  void SetOs(std::string name, std::string version) {
    // Captures by value, since the function is called long after the parameters of SetOs are gone.
    src.os_name_version = [=] { return osinfo::NameVersion(name, version); };
  }
  // Replaces any earlier content. The temporary stream closes at the end of the statement, so the
  // text is on file before the next call reads it. The folder must already exist.
  static void Put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // Gives an empty text for a file that cannot be opened as well as for an empty one, so tests use
  // Exists where absence is the point.
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  // The error text of the fatal error loadAgentConfig throws, or "" when it loads.
  std::string FatalText(AgentConfig* out = nullptr) {
    // Only FatalError is turned into text; any other exception escapes and fails the test. When
    // loading throws, *out keeps its earlier value.
    try {
      AgentConfig c = loadAgentConfig(src);
      if (out) *out = c;
      return "";
    } catch (const base::FatalError& e) {
      return e.error().message();
    }
  }

  // Has no trailing slash; paths are built as root + "/...".
  std::string root;
  ConfigSources src;
};

TEST_F(ConfigTest, CandidatesAreTriedInOrderAndBadOnesSkipped) {
  // Sets no logDir, so a record loaded from it is recognised by an empty LogDir and an interval of
  // 90s.
  const std::string good = "pluginHealthCheckInterval: 90s\n";
  const std::string comments = "# nothing here\n";
  // The list is never closed, so this fails in the parser, before any decoding.
  const std::string not_yaml = "logDir: [\n";
  // logDir decodes before plugins fails; nothing of it may survive into the next candidate.
  const std::string wrong_type = "logDir: /from/rejected\nplugins: 5\n";
  // For the four files, nullopt means the file does not exist, which differs from a file that
  // holds only comments.
  struct Case {
    std::string label;
    bool flag_set;
    std::optional<std::string> flag, main, exe, cwd;
    std::string log_dir;  // logDir of the record loaded
    std::string error;    // fatal error text, with ROOT for the temporary folder; "" when it loads
  };
  // When nothing loads, the expected error is that of the last candidate. In "last only comments"
  // the main file is broken YAML, yet the message names the working folder's file.
  const std::vector<Case> cases = {
      {"flag wins", true, "logDir: flag\n", "logDir: etc\n", good, good, "flag", ""},
      {"missing flag file, main file used", true, std::nullopt, "logDir: etc\n", good, good, "etc", ""},
      {"no flag", false, "logDir: flag\n", "logDir: etc\n", good, good, "etc", ""},
      {"executable folder", false, std::nullopt, std::nullopt, "logDir: exe\n", good, "exe", ""},
      {"comments, not YAML, then working folder", false, std::nullopt, comments, not_yaml, "logDir: cwd\n", "cwd", ""},
      {"wrong type leaves nothing behind", false, std::nullopt, wrong_type, good, std::nullopt, "", ""},
      {"all missing", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "",
       "open ROOT/cwd/agent.yml: no such file or directory"},
      {"last only comments", false, std::nullopt, not_yaml, std::nullopt, comments, "",
       "ROOT/cwd/agent.yml: no YAML document"},
      {"last of the wrong type", false, std::nullopt, std::nullopt, std::nullopt, "plugins:\n  a:\n    args: foo\n", "",
       "ROOT/cwd/agent.yml: yaml: line 3: cannot decode plugins.a.args: expected a list of texts, found a scalar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Holds pointers to the optionals in c, so *content asks whether the file should exist and
    // **content is its text.
    const std::vector<std::pair<const std::optional<std::string>*, std::string>> files = {
        {&c.flag, root + "/flag/custom.yml"},
        {&c.main, src.main_file},
        {&c.exe, root + "/exe/agent.yml"},
        {&c.cwd, root + "/cwd/agent.yml"}};
    for (const auto& [content, path] : files) {
      // The cases share one folder, so a file left by the previous case would be picked up as a
      // candidate.
      std::filesystem::remove(path);
      if (*content) Put(path, **content);
    }
    // In the "no flag" case the file still lies in the flag folder, which shows that it is read
    // only when the path is given.
    src.flag_path = c.flag_set ? root + "/flag/custom.yml" : "";
    AgentConfig got;
    std::string err = FatalText(&got);
    if (!c.error.empty()) {
      std::string want = c.error;
      // Replaces the first ROOT only, so an expected error must contain it once; without it,
      // replace would throw out_of_range.
      want.replace(want.find("ROOT"), 4, root);
      EXPECT_EQ(err, want);
    } else {
      ASSERT_EQ(err, "");
      EXPECT_EQ(got.LogDir, c.log_dir);
      // Reached by the wrong_type case: its logDir of /from/rejected must be gone, and 90s proves
      // that the next candidate supplied the record.
      if (c.log_dir.empty()) {
        EXPECT_EQ(got.PluginHealthCheckInterval, "90s");
      }
    }
    EXPECT_FALSE(Exists(src.main_file) && !c.main) << "the main file must never be created";
  }
}

TEST_F(ConfigTest, CandidatesFromTheProcess) {
  base::Settings s;
  s.config_file = "/custom/agent.yml";
  s.packaged_config_file = "/custom/agent.yml.rpmnew";
  base::SetSettings(s);
  base::CommandLine cl;
  cl.agent_config = "/from/flag.yml";
  base::SetCommandLine(cl);
  auto got = ConfigSources::FromProcess();
  // Restores the process-wide values before the first assertion, because a failing ASSERT leaves
  // the test at once.
  base::SetSettings(base::Settings());
  base::SetCommandLine(base::CommandLine());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::string exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(got->packaged_file, "/custom/agent.yml.rpmnew");
  // The packaged file is absent from this list: it is a source for merging, not a candidate to
  // load.
  EXPECT_THAT(got->Candidates(),
              ElementsAre("/from/flag.yml", "/custom/agent.yml", exe_dir + "/agent.yml", cwd + "/agent.yml"));

  // The executable may also be named directly; a path that cannot be read is an error.
  Put(root + "/exe/kelvane", "");
  // An ordinary file will do here, it need not be a link; exe_dir becomes the folder that holds
  // it.
  s.self_exe = root + "/exe/kelvane";
  base::SetSettings(s);
  auto direct = ConfigSources::FromProcess();
  s.self_exe = root + "/exe/missing";
  base::SetSettings(s);
  auto missing = ConfigSources::FromProcess();
  base::SetSettings(base::Settings());
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->exe_dir, root + "/exe");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "readlink " + root + "/exe/missing: no such file or directory");
}

TEST_F(ConfigTest, DecodesEveryKeyExactlyAndIgnoresUnknownOnes) {
  // Keys match by exact letter case, so LogDir and Exec count as unknown beside logDir and exec.
  // Unquoted 0 and 20.x stay texts, an unquoted yes is true, and a key without a value gives an
  // empty list of versions or a default plugin.
  Put(src.main_file, R"(# local settings
logDir: /var/log/kelvane
LogDir: ignored
agentHardStopInterval: 0
pluginHardStopInterval: 10s
pluginHealthCheckInterval: 500ms
pluginInfoUpdateInterval: 1h
somethingNew: {a: 1}
plugins:
  hostvitals:
    exec: /usr/libexec/kelvane/hostvitals
    args: [-mode, "7.9"]
    elevated: yes
    runas: kelvane
    disabled: false
    disableByOs:
    - Ubuntu: ["22.04", 20.x]
      Corvex Linux Server:
    - {}
    disableByRealm: [r1]
    disableByShape: ['^VM\.GPU']
    enabledByRegion: [us-east-9]
    Exec: ignored
  empty:
)");
  AgentConfig c;
  ASSERT_TRUE(loadConfig(src.main_file, c).has_value());
  AgentConfig want;
  want.LogDir = "/var/log/kelvane";
  want.AgentHardStopInterval = "0";
  want.PluginHardStopInterval = "10s";
  want.PluginHealthCheckInterval = "500ms";
  want.PluginInfoUpdateInterval = "1h";
  PluginConfig& p = want.Plugins["hostvitals"];
  p.Exec = "/usr/libexec/kelvane/hostvitals";
  p.Args = {"-mode", "7.9"};
  p.Elevated = true;
  p.RunAs = "kelvane";
  // A list of mappings from system name to versions. The second element is the empty mapping
  // written as "- {}", which is kept and not dropped.
  p.DisableByOS = {{{"Ubuntu", {"22.04", "20.x"}}, {"Corvex Linux Server", {}}}, {}};
  p.DisableByRealm = {"r1"};
  p.DisableByShape = {"^VM\\.GPU"};
  p.EnabledByRegion = {"us-east-9"};
  want.Plugins["empty"] = PluginConfig{};
  EXPECT_EQ(c, want);

  // The text "0" is a valid interval of zero and must not be taken for an unset value, which would
  // give 25s.
  EXPECT_EQ(c.getAgentHardStopInterval(), 0s);
  EXPECT_EQ(c.getPluginHardStopInterval(), 10s);
  EXPECT_EQ(c.getHealthCheckInterval(), 500ms);
  EXPECT_EQ(c.getPluginInfoUpdateInterval(), 1h);
  // One interval cannot be parsed and the others are unset; both kinds fall back to the built-in
  // defaults instead of failing.
  const AgentConfig defaults{.PluginHealthCheckInterval = "ten minutes"};
  EXPECT_EQ(defaults.getAgentHardStopInterval(), 25s);
  EXPECT_EQ(defaults.getPluginHardStopInterval(), 20s);
  EXPECT_EQ(defaults.getHealthCheckInterval(), 600s);
  EXPECT_EQ(defaults.getPluginInfoUpdateInterval(), 6h);
}

TEST_F(ConfigTest, ValuesOfTheWrongTypeAreErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"just a text", "line 1: cannot decode the configuration: expected a mapping, found a scalar"},
      {"- a\n- b", "line 1: cannot decode the configuration: expected a mapping, found a sequence"},
      {"plugins: 5", "line 1: cannot decode plugins: expected a mapping, found a scalar"},
      {"logDir: [a]", "line 1: cannot decode logDir: expected a text, found a sequence"},
      {"plugins:\n  a: [x]", "line 2: cannot decode plugin a: expected a mapping, found a sequence"},
      {"plugins:\n  a:\n    disabled: \"yes\"",
       "line 3: cannot decode plugins.a.disabled: expected true or false, found \"yes\""},
      {"plugins:\n  a:\n    disableByOs: {Ubuntu: []}",
       "line 3: cannot decode plugins.a.disableByOs: expected a list of mappings"},
      {"plugins:\n  a:\n    disableByShape: x", "line 3: cannot decode plugins.a.disableByShape: expected a list of texts, found a scalar"},
  };
  for (const auto& [yaml, error] : cases) {
    Put(src.main_file, yaml);
    AgentConfig c;
    auto st = loadConfig(src.main_file, c);
    ASSERT_FALSE(st.has_value()) << yaml;
    // The message starts with the file's path, so a reader can tell which candidate was at fault.
    EXPECT_EQ(st.error().message(), src.main_file + ": yaml: " + error);
  }
}

TEST_F(ConfigTest, WrittenFormHoldsEveryFieldInOrder) {
  AgentConfig c;
  c.LogDir = "/var/log/kelvane";
  c.PluginHealthCheckInterval = "600";
  c.PluginInfoUpdateInterval = "6h";
  PluginConfig z;
  z.Exec = "/opt/z";
  z.Args = {"-a", "b c"};
  z.Elevated = true;
  z.DisableByOS = {{{"Ubuntu", {"22.04"}}, {"Corvex Linux Server", {"7.x", "6.10"}}}, {}};
  z.DisableByShape = {"^VM\\.GPU"};
  // Added before alpha on purpose: the written form sorts plugins by name, as it does the system
  // names inside disableByOs.
  c.Plugins["zeta"] = z;
  c.Plugins["alpha"] = PluginConfig{.Exec = "/opt/alpha", .Disabled = true};
  // Unset fields are written out, not omitted. Quotes appear where a plain text could be read as
  // something else, as with "600", "6.10" and "-a", while 6h and 7.x go without.
  const std::string want = R"(logDir: /var/log/kelvane
agentHardStopInterval: ""
pluginHardStopInterval: ""
pluginHealthCheckInterval: "600"
pluginInfoUpdateInterval: 6h
plugins:
  alpha:
    exec: /opt/alpha
    args: []
    elevated: false
    runas: ""
    disabled: true
    disableByOs: []
    disableByRealm: []
    disableByShape: []
    enabledByRegion: []
  zeta:
    exec: /opt/z
    args:
    - "-a"
    - b c
    elevated: true
    runas: ""
    disabled: false
    disableByOs:
    - Corvex Linux Server:
      - 7.x
      - "6.10"
      Ubuntu:
      - "22.04"
    - {}
    disableByRealm: []
    disableByShape:
    - "^VM\\.GPU"
    enabledByRegion: []
)";
  EXPECT_EQ(formatConfig(c), want);

  // The old content must vanish completely, and reading the new file back must give an equal
  // record.
  Put(src.main_file, "old\n");
  ASSERT_TRUE(UpdateConfig(src.main_file, c).has_value());
  AgentConfig back;
  ASSERT_TRUE(loadConfig(src.main_file, back).has_value());
  EXPECT_EQ(back, c);

  EXPECT_EQ(formatConfig(AgentConfig{}),
            "logDir: \"\"\nagentHardStopInterval: \"\"\npluginHardStopInterval: \"\"\n"
            "pluginHealthCheckInterval: \"\"\npluginInfoUpdateInterval: \"\"\nplugins: {}\n");

  // UpdateConfig replaces an existing file only; for a missing one it reports an error and creates
  // nothing.
  auto missing = UpdateConfig(root + "/etc/none.yml", c);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + root + "/etc/none.yml: no such file or directory");
  EXPECT_FALSE(Exists(root + "/etc/none.yml"));
}

TEST_F(ConfigTest, PackagedCopyIsMergedOnQualifyingSystems) {
  // Both plugins are disabled locally, but only the patchkeeper setting survives a merge;
  // everything else comes from the packaged copy.
  const std::string local = R"(logDir: /local
plugins:
  patchkeeper:
    exec: /old/patchkeeper
    disabled: true
  hostvitals:
    exec: /old/hostvitals
    disabled: true
)";
  const std::string packaged = R"(# shipped with the package
logDir: /packaged
pluginHealthCheckInterval: 5m
plugins:
  patchkeeper:
    exec: /new/patchkeeper
    disabled: false
  hostvitals:
    exec: /new/hostvitals
)";
  // With no patchkeeper entry in the packaged copy, the merge must not add one just to carry the
  // local disabled setting.
  const std::string packaged_without_patchkeeper = "logDir: /packaged\nplugins:\n  hostvitals:\n    exec: /new/hostvitals\n";
  const std::string merged_file = R"(logDir: /packaged
agentHardStopInterval: ""
pluginHardStopInterval: ""
pluginHealthCheckInterval: 5m
pluginInfoUpdateInterval: ""
plugins:
  hostvitals:
    exec: /new/hostvitals
    args: []
    elevated: false
    runas: ""
    disabled: false
    disableByOs: []
    disableByRealm: []
    disableByShape: []
    enabledByRegion: []
  patchkeeper:
    exec: /new/patchkeeper
    args: []
    elevated: false
    runas: ""
    disabled: true
    disableByOs: []
    disableByRealm: []
    disableByShape: []
    enabledByRegion: []
)";
  struct Case {
    std::string label;
    std::string os_name, os_version;
    std::string packaged;
    bool merged;
    std::string main_after;  // when merged
  };
  // A system qualifies here by its version, as 7.9 and 6.10 do under any name, or by the Corvex
  // name in any letter case, as with 8.10. A packaged copy that does not load is left in place and
  // is not fatal.
  const std::vector<Case> cases = {
      {"version 7.9, any name", "Other Linux", "7.9", packaged, true, merged_file},
      {"Corvex by name, any letter case", "corvex LINUX server", "8.10", packaged, true, merged_file},
      {"version 6", "CentOS", "6.10", packaged, true, merged_file},
      {"Ubuntu 22.04 never merges", "Ubuntu", "22.04", packaged, false, ""},
      {"version 17 does not start with 7", "SLES", "17", packaged, false, ""},
      {"packaged copy without patchkeeper", "Other Linux", "7.9", packaged_without_patchkeeper, true,
       R"(logDir: /packaged
agentHardStopInterval: ""
pluginHardStopInterval: ""
pluginHealthCheckInterval: ""
pluginInfoUpdateInterval: ""
plugins:
  hostvitals:
    exec: /new/hostvitals
    args: []
    elevated: false
    runas: ""
    disabled: false
    disableByOs: []
    disableByRealm: []
    disableByShape: []
    enabledByRegion: []
)"},
      {"packaged copy that does not load", "Other Linux", "7.9", "plugins: [", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Put(src.main_file, local);
    Put(src.packaged_file, c.packaged);
    SetOs(c.os_name, c.os_version);
    AgentConfig got;
    ASSERT_EQ(FatalText(&got), "");
    if (c.merged) {
      EXPECT_EQ(Read(src.main_file), c.main_after);
      EXPECT_FALSE(Exists(src.packaged_file));
      AgentConfig reread;
      ASSERT_TRUE(loadConfig(src.main_file, reread).has_value());
      // The record returned is the merged one, equal to what the next start would read from the
      // main file.
      EXPECT_EQ(got, reread);
    } else {
      EXPECT_EQ(Read(src.main_file), local);
      EXPECT_EQ(Read(src.packaged_file), c.packaged);
      EXPECT_EQ(got.LogDir, "/local");
    }
    // After a merge only the main file remains in etc; otherwise the main file and the packaged
    // copy are both there.
    const auto entries = std::distance(std::filesystem::directory_iterator(root + "/etc"), {});
    EXPECT_EQ(entries, c.merged ? 1 : 2) << "no temporary file may be left behind";
  }
}

TEST_F(ConfigTest, MergeRewritesTheMainFileWhateverCandidateWasLoaded) {
  SetOs("Other Linux", "7.9");
  src.flag_path = root + "/flag/custom.yml";
  // The only file that disables patchkeeper, so the "disabled: true" found in the main file
  // afterwards must come from the loaded record.
  Put(src.flag_path, "plugins:\n  patchkeeper:\n    disabled: true\n");
  Put(src.main_file, "logDir: /main\n");
  Put(src.packaged_file, "plugins:\n  patchkeeper:\n    exec: /new\n");
  AgentConfig got;
  ASSERT_EQ(FatalText(&got), "");
  EXPECT_TRUE(got.Plugins.at("patchkeeper").Disabled);
  EXPECT_THAT(Read(src.main_file), HasSubstr("    exec: /new\n    args: []\n    elevated: false\n    runas: \"\"\n    disabled: true\n"));
  // The file named by the flag supplies the setting but is not rewritten.
  EXPECT_EQ(Read(src.flag_path), "plugins:\n  patchkeeper:\n    disabled: true\n");
  EXPECT_FALSE(Exists(src.packaged_file));
}

TEST_F(ConfigTest, MergeWithoutAMainFileIsFatalAndKeepsThePackagedCopy) {
  SetOs("Corvex Linux Server", "8");
  // This candidate loads, so the fatal error comes from the merge, which needs an existing main
  // file to rewrite.
  Put(root + "/exe/agent.yml", "logDir: /exe\n");
  Put(src.packaged_file, "logDir: /packaged\n");
  EXPECT_EQ(FatalText(), "open " + src.main_file + ": no such file or directory");
  EXPECT_FALSE(Exists(src.main_file));
  EXPECT_EQ(Read(src.packaged_file), "logDir: /packaged\n");
}

TEST_F(ConfigTest, GetAgentConfigLoadsOnceForConcurrentCallers) {
  Put(src.main_file, "logDir: /first\n");
  // Clears the cached record and makes the next GetAgentConfig load from src instead of the
  // process's own sources.
  ResetAgentConfigForTest(src);
  std::vector<const AgentConfig*> got(6);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector that is already full size, so no lock is
  // needed; i is copied because the loop goes on changing it.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = &GetAgentConfig(); });
  for (auto& t : threads) t.join();
  // Equal addresses, not just equal contents, show that all callers share one record.
  for (const AgentConfig* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(got[0]->LogDir, "/first");

  Put(src.main_file, "logDir: /second\n");
  // A later change to the file goes unnoticed until the cached record is reset.
  EXPECT_EQ(GetAgentConfig().LogDir, "/first");

  std::filesystem::remove(src.main_file);
  ResetAgentConfigForTest(src);
  // No candidate is left after the removal, so the first call after the reset loads again and
  // throws.
  EXPECT_THROW(GetAgentConfig(), base::FatalError);
}

}  // namespace
}  // namespace agent
