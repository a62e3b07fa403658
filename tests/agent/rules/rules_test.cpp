#include "agent/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/veltra/instancemetadata/fakes.h"
#include "base/fake_clock.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using instancemetadata::testing::FakeDispatcher;
using instancemetadata::testing::ScopedCapture;

// The metadata comes from a development file (no fetch lines in the log); the OS, the marker
// folder and the selfheal program are the test's own.
class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rules-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::create_directory(dir + "/cxl");
    ResetDisabledCacheForTest();
    NewClient();
    ctx.marker_dir = dir + "/cxl";
    ctx.os_name_version = [this] { return os; };
  }
  void TearDown() override {
    ResetDisabledCacheForTest();
    std::filesystem::remove_all(dir);
  }
  // A client with an empty cache (file mode keeps the last content it read).
  void NewClient() {
    instancemetadata::Options o;
    o.base_url = "http://127.0.0.1:9";
    o.metadata_file = dir + "/metadata.json";
    o.selfheal_program = dir + "/selfheal";
    o.clock = &clock;
    o.http = http;
    client = std::make_unique<instancemetadata::Client>(o);
    ctx.metadata = client.get();
  }
  void Write(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
  void Metadata(const std::string& json) { Write(dir + "/metadata.json", json); }
  // A document with a shape, a realm and a region.
  void Instance(const std::string& shape, const std::string& realm, const std::string& region) {
    Metadata(R"({"shape":")" + shape + R"(","regionInfo":{"realmKey":")" + realm + R"(","regionIdentifier":")" +
             region + R"("}})");
  }

  std::string dir;
  base::FakeClock clock;
  std::shared_ptr<FakeDispatcher> http = std::make_shared<FakeDispatcher>();
  std::unique_ptr<instancemetadata::Client> client;
  osinfo::NameVersion os{"Corvex Linux Server", "7.9"};
  RuleContext ctx;
};

// ---------------------------------------------------------------------------------------
// Local switch-off rules

TEST_F(RulesTest, LocalRulesInOrder) {
  using OsTable = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::string what;
    PluginConfig entry;
    osinfo::NameVersion os;
    disabledResult want;
    std::vector<std::string> logs;
  };
  const osinfo::NameVersion corvex79{"Corvex Linux Server", "7.9"};
  auto shape = [](std::vector<std::string> p) {
    PluginConfig e;
    e.DisableByShape = std::move(p);
    return e;
  };
  auto byOs = [](std::vector<OsTable> t) {
    PluginConfig e;
    e.DisableByOS = std::move(t);
    return e;
  };
  auto location = [](std::vector<std::string> realms, std::vector<std::string> regions) {
    PluginConfig e;
    e.DisableByRealm = std::move(realms);
    e.EnabledByRegion = std::move(regions);
    return e;
  };
  PluginConfig disabled_and_shape = shape({"GPU"});
  disabled_and_shape.Disabled = true;
  PluginConfig shape_and_os = shape({"GPU"});
  shape_and_os.DisableByOS = {{{"corvex linux server", {}}}};

  const Case cases[] = {
      {"no rules", PluginConfig{}, corvex79, {false, ""}, {}},
      {"disabled wins over a matching shape", disabled_and_shape, corvex79, {true, "plugin is disabled in config"}, {}},
      {"shape found anywhere", shape({"^VM\\.Std", "GPU"}), corvex79, {true, "plugin is disabled for Shape VM.GPU.A10"},
       {"^VM\\.Std does not match the current instance shape VM.GPU.A10 for plugin p",
        "plugin p is disabled for Shape VM.GPU.A10"}},
      {"shape not found", shape({"BM\\."}), corvex79, {false, ""},
       {"BM\\. does not match the current instance shape VM.GPU.A10 for plugin p"}},
      {"shape before OS", shape_and_os, corvex79, {true, "plugin is disabled for Shape VM.GPU.A10"},
       {"plugin p is disabled for Shape VM.GPU.A10"}},
      {"all versions of an OS named in another case", byOs({{{"CORVEX linux SERVER", {}}}}), corvex79,
       {true, "plugin is disabled for all versions of Corvex Linux Server"},
       {"plugin p is disabled for all versions of Corvex Linux Server"}},
      {"major version entry", byOs({{{"Corvex Linux Server", {"6.x", "7.x"}}}}), corvex79,
       {true, "plugin is disabled for major version 7 of os:Corvex Linux Server"},
       {"plugin p is disabled for major version 7 of os:Corvex Linux Server"}},
      {"major version entry in upper case", byOs({{{"Corvex Linux Server", {"7.X"}}}}), corvex79,
       {true, "plugin is disabled for major version 7 of os:Corvex Linux Server"},
       {"plugin p is disabled for major version 7 of os:Corvex Linux Server"}},
      {"exact version entry", byOs({{{"Ubuntu", {"7.9"}}}, {{"Corvex Linux Server", {"7.9"}}}}), corvex79,
       {true, "plugin is disabled for os:Corvex Linux Server version:7.9"},
       {"plugin p is disabled for os:Corvex Linux Server version:7.9"}},
      {"bare major entry", byOs({{{"Corvex Linux Server", {"7"}}}}), corvex79, {false, ""}, {}},
      {"other version", byOs({{{"Corvex Linux Server", {"7.8", "8.x"}}}}), corvex79, {false, ""}, {}},
      {"major entry on an OS version without minor", byOs({{{"Ubuntu", {"8.x", "8"}}}}), {"Ubuntu", "8"},
       {true, "plugin is disabled for os:Ubuntu version:8"}, {"plugin p is disabled for os:Ubuntu version:8"}},
      {"major entry on an unknown OS version", byOs({{{"linux", {"7.x"}}}}), {"linux", "Unknown"}, {false, ""}, {}},
      {"other OS", byOs({{{"Ubuntu", {}}}}), corvex79, {false, ""}, {}},
      {"realm listed, region enables", location({"QV1"}, {"other", "REG-1"}), corvex79,
       {false, "plugin is enabled in region reg-1"},
       {"plugin p is disabled in realm qv1", "plugin p is enabled in region reg-1"}},
      {"realm listed, region not listed", location({"qv1"}, {"reg-2"}), corvex79, {true, "plugin is disabled in realm qv1"},
       {"plugin p is disabled in realm qv1"}},
      {"realm listed, no regions", location({"qv2", "qv1"}, {}), corvex79, {true, "plugin is disabled in realm qv1"},
       {"plugin p is disabled in realm qv1"}},
      {"realm not listed, region listed", location({"qv2"}, {"reg-1"}), corvex79, {false, ""}, {}},
  };
  Instance("VM.GPU.A10", "qv1", "reg-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedCapture log;
    os = c.os;
    EXPECT_EQ(evalPluginDisabled("p", c.entry, ctx), c.want);
    EXPECT_THAT(log.sink->Lines(), ElementsAreArray(c.logs));
  }
}

TEST_F(RulesTest, VersionPattern) {
  const struct {
    std::string text;
    std::string major, minor;
  } cases[] = {
      {"7.9", "7", "9"}, {"10.x", "10", "x"}, {"7.X", "7", "X"}, {"7", "", ""},
      {"7.9.1", "", ""}, {" 7.9", "", ""},   {"7.y", "", ""},    {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(getOSMajorMinorVersions(c.text), std::make_pair(c.major, c.minor));
  }
  EXPECT_TRUE(isOSVersionDisabledByRegEx("7.x", "7"));
  EXPECT_FALSE(isOSVersionDisabledByRegEx("7.9", "7"));
  EXPECT_FALSE(isOSVersionDisabledByRegEx("7.x", "8"));
  EXPECT_FALSE(isOSVersionDisabledByRegEx("x", ""));
}

TEST_F(RulesTest, InvalidShapePatternMatchesNothingAndIsLoggedOncePerPlugin) {
  Instance("VM.GPU.A10", "qv1", "reg-1");
  PluginConfig entry;
  entry.DisableByShape = {"GPU(", "A10$"};
  ScopedCapture log;
  EXPECT_EQ(evalPluginDisabled("p", entry, ctx), (disabledResult{true, "plugin is disabled for Shape VM.GPU.A10"}));
  EXPECT_EQ(evalPluginDisabled("p", entry, ctx), (disabledResult{true, "plugin is disabled for Shape VM.GPU.A10"}));
  entry.DisableByShape = {"GPU("};
  EXPECT_EQ(evalPluginDisabled("q", entry, ctx), (disabledResult{false, ""}));
  EXPECT_THAT(log.sink->Lines(),
              ElementsAre("invalid shape pattern GPU( for plugin p, it matches no shape: missing ): GPU(",
                          "plugin p is disabled for Shape VM.GPU.A10", "plugin p is disabled for Shape VM.GPU.A10",
                          "invalid shape pattern GPU( for plugin q, it matches no shape: missing ): GPU("));
}

TEST_F(RulesTest, FirstEvaluationHoldsForTheProcess) {
  PluginConfig entry;
  entry.DisableByRealm = {"qv1"};
  // No metadata yet: the realm key is empty and the listed realm does not match.
  EXPECT_EQ(isPluginDisabled("p", entry, ctx), (disabledResult{false, ""}));
  Instance("VM", "qv1", "reg-1");
  EXPECT_EQ(evalPluginDisabled("p", entry, ctx), (disabledResult{true, "plugin is disabled in realm qv1"}));
  EXPECT_EQ(isPluginDisabled("p", entry, ctx), (disabledResult{false, ""}));
  // Other plugins are evaluated on their own first use.
  EXPECT_EQ(isPluginDisabled("q", entry, ctx), (disabledResult{true, "plugin is disabled in realm qv1"}));
  entry.Disabled = true;
  EXPECT_EQ(isPluginDisabled("q", entry, ctx), (disabledResult{true, "plugin is disabled in realm qv1"}));
}

TEST(GroupsTest, MembersIgnoringCase) {
  for (auto n : {"hostvitals", "LogTrail", "BOARDWATCH"}) EXPECT_TRUE(isMonitoringPlugin(n)) << n;
  for (auto n : {"patchkeeper", "TaskRelay", "veltra-selfheal", "scoperun", "Veltra-Sentry"})
    EXPECT_TRUE(isManagementPlugin(n)) << n;
  for (auto n : {"gatehouse", "veltra-steward", "hostvitals2", ""}) {
    EXPECT_FALSE(isMonitoringPlugin(n)) << n;
    EXPECT_FALSE(isManagementPlugin(n)) << n;
  }
  EXPECT_FALSE(isManagementPlugin("hostvitals"));
  EXPECT_FALSE(isMonitoringPlugin("patchkeeper"));
}

// ---------------------------------------------------------------------------------------
// Desired state

TEST_F(RulesTest, DesiredState) {
  using instancemetadata::DesiredState;
  struct Case {
    std::string plugin;
    std::string agentConfig;  // empty: no agentConfig; "-": no metadata at all
    bool fleethub = false, sfh = false, selfheal = false;
    DesiredState want;
    std::string last_log;
  };
  const std::string none = "";
  auto plugins = [](const std::string& list) { return R"({"pluginsConfig":)" + list + "}"; };
  const Case cases[] = {
      // Group switches come first, whatever the markers say.
      {"veltra-steward", R"({"allPluginsDisabled":true})", true, true, false, DesiredState::Disable,
       "all the plugins are disabled"},
      {"LogTrail", R"({"monitoringDisabled":true,"pluginsConfig":[{"name":"Log Trail","desiredState":"ENABLED"}]})",
       false, false, false, DesiredState::Disable,
       "All the monitoring plugins are disabled, therefore [LogTrail] plugin is disabled"},
      {"scoperun", R"({"managementDisabled":true})", false, false, false, DesiredState::Disable,
       "All the mananagement plugins are disabled, therefore [scoperun] plugin is disabled"},
      {"hostvitals", R"({"managementDisabled":true,"pluginsConfig":[{"name":"Host Vitals","desiredState":"ENABLED"}]})",
       false, false, false, DesiredState::Enable, "Plugin [hostvitals] has [Enable] state"},
      // The plugin's own entry.
      {"gatehouse", plugins(R"([{"name":"Gatehouse","desiredState":"DISABLED"}])"), false, false, false,
       DesiredState::Disable, "Plugin [gatehouse] has [Disable] state"},
      {"example", plugins(R"([{"name":"","desiredState":"ENABLED"}])"), false, false, false, DesiredState::Enable,
       "Plugin [example] has [Enable] state"},
      {"gatehouse", none, false, false, false, DesiredState::Unknown, "Plugin [gatehouse] has [Unknown] state"},
      // Fleet-hub image.
      {"patchkeeper", "{}", true, false, false, DesiredState::Disable, "Plugin [patchkeeper] has [Disable] state"},
      {"patchkeeper", plugins(R"([{"name":"Patch Keeper Agent","desiredState":"ENABLED"}])"), true, false, false,
       DesiredState::Enable, "Plugin [patchkeeper] has [Enable] state"},
      {"taskrelay", "{}", true, false, false, DesiredState::Enable, "Management plugin [taskrelay] has [Enable] state"},
      // Selfheal Linux image.
      {"patchkeeper", plugins(R"([{"name":"Patch Keeper Agent","desiredState":"ENABLED"}])"), false, true, false,
       DesiredState::Disable, "Plugin [patchkeeper] has [Disable] state"},
      {"veltra-selfheal", plugins(R"([{"name":"Corvex Selfheal Linux","desiredState":"ENABLED"}])"), false, true, true,
       DesiredState::Disable, "Plugin [veltra-selfheal] has [Disable] state"},
      {"veltra-steward", "{}", false, true, false, DesiredState::Enable, "Plugin [veltra-steward] has [Enable] state"},
      {"Veltra-Fleethub", "-", false, true, false, DesiredState::Enable, "Plugin [Veltra-Fleethub] has [Enable] state"},
      {"veltra-fleethub", plugins(R"([{"name":"Fleet Hub Agent","desiredState":"DISABLED"}])"), false, true, false,
       DesiredState::Disable, "Plugin [veltra-fleethub] has [Disable] state"},
      {"gatehouse", "{}", true, true, false, DesiredState::Unknown, "Plugin [gatehouse] has [Unknown] state"},
      // No entry: the group's state.
      {"taskrelay", none, false, false, false, DesiredState::Unknown, "Management plugin [taskrelay] has [Unknown] state"},
      {"hostvitals", "{}", false, false, false, DesiredState::Enable, "Monitoring plugin [hostvitals] has [Enable] state"},
      {"hostvitals", "-", false, false, false, DesiredState::Unknown,
       "Monitoring plugin [hostvitals] has [Unknown] state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.agentConfig + (c.fleethub ? " fleethub" : "") + (c.sfh ? " sfh" : ""));
    std::filesystem::remove(dir + "/metadata.json");
    std::filesystem::remove(dir + "/cxl/image-with-fleethub");
    std::filesystem::remove(dir + "/cxl/image-sfh-v3");
    std::filesystem::remove(dir + "/selfheal");
    if (c.agentConfig != "-") {
      Metadata(c.agentConfig.empty() ? R"({"shape":"VM"})" : R"({"shape":"VM","agentConfig":)" + c.agentConfig + "}");
    }
    if (c.fleethub) Write(dir + "/cxl/image-with-fleethub", "");
    // A marker counts whatever it is, here a folder.
    if (c.sfh) std::filesystem::create_directory(dir + "/cxl/image-sfh-v3");
    if (c.selfheal) Write(dir + "/selfheal", "");
    NewClient();
    ScopedCapture log;
    EXPECT_EQ(pluginDesiredState(c.plugin, ctx), c.want);
    ASSERT_FALSE(log.sink->Lines().empty());
    EXPECT_EQ(log.sink->Lines().back(), c.last_log);
  }
  EXPECT_EQ(http->Count(), 0u);
}

TEST_F(RulesTest, DemoMetadataEnablesTheExamplePlugin) {
  std::filesystem::copy_file(std::string(KELVANE_TEST_SOURCE_DIR) + "/scripts/demo/metadata.json",
                             dir + "/metadata.json");
  ScopedCapture log;
  EXPECT_EQ(isPluginDisabled("example", PluginConfig{}, ctx), (disabledResult{false, ""}));
  EXPECT_EQ(pluginDesiredState("example", ctx), instancemetadata::DesiredState::Enable);
}

}  // namespace
}  // namespace agent
