// The agent binary's status record against real plugins, read with the kelvanectl binary: the
// record a pass leaves shows each plugin as that pass left it (after a launch, a relaunch, a
// stop and a start), and a metadata file that does not decode is named once in the log, makes
// kelvanectl exit 1 naming it, and is forgotten once the file is fixed.
#include <nlohmann/json.hpp>

#include "integration/supervision/agent_harness.h"

namespace {

using namespace agentharness;
using json = nlohmann::json;

class RecordTest : public AgentProcessTest {
 protected:
  void SetUp() override {
    AgentProcessTest::SetUp();
    CopyExamplePlugins({"hostvitals"});
    WriteAgentConfig(2, 5, 10, fmt::format("  hostvitals:\n    exec: {0}/hostvitals\n",
                                           dir.string()));
  }

  // `extra` goes after the plugin's entry: "," makes the document one that does not decode.
  void WriteMetadata(const std::string& state, const std::string& extra = "") {
    WriteWhole(dir / "metadata.json",
               InstanceMetadata(fmt::format(R"({{"name": "Host Vitals", "desiredState": "{}"}}{})", state, extra)));
  }

  // The record as it is now, and its hostvitals entry (null when there is none yet).
  std::pair<std::string, json> Record() {
    const std::string text = ReadFile(dir / "status.json");
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.contains("plugins")) return {text, nullptr};
    for (const auto& p : doc["plugins"]) {
      if (p.value("name", "") == "hostvitals") return {text, p};
    }
    return {text, nullptr};
  }

  // Waits for a record whose hostvitals entry satisfies `want`, keeps a copy of that record and
  // runs kelvanectl on the copy (the agent replaces the file at every pass); gives kelvanectl's
  // exit status and output.
  struct Seen {
    json entry;
    int ctl_exit = -1;
    std::string ctl_out;
  };
  std::optional<Seen> WaitForRecord(const std::function<bool(const json&)>& want) {
    std::string text;
    json entry;
    if (!Eventually(
            [&] {
              std::tie(text, entry) = Record();
              return !entry.is_null() && want(entry);
            },
            std::chrono::seconds(120))) {
      return std::nullopt;
    }
    const fs::path copy = dir / "status-copy.json";
    std::ofstream(copy) << text;
    Seen seen{entry};
    const pid_t ctl = Spawn({BuildDir() + "/bin/kelvanectl", "status", "--file", copy.string(), "--period", "1h"}, {"PATH=/usr/bin:/bin"},
                            dir / "ctl.out", dir / "ctl.out", /*truncate=*/true);
    seen.ctl_exit = Reap(ctl);
    seen.ctl_out = ReadFile(dir / "ctl.out");
    return seen;
  }
};

TEST_F(RecordTest, TheRecordAfterAPassShowsThePluginAsThatPassLeftIt) {
  WriteMetadata("ENABLED");
  const pid_t agent = StartAgent({"KELVANE_EXIT_RELAUNCH=off"});
  auto is = [](const char* found, const char* desired) {
    return [=](const json& e) { return e.value("foundState", "") == found && e.value("desiredState", "") == desired; };
  };

  // The pass that launched it: found not started, left running with its own version.
  auto launched = WaitForRecord(is("notStarted", "Enable"));
  ASSERT_TRUE(launched) << Log();
  EXPECT_EQ(launched->entry.value("state", ""), "running") << launched->entry.dump();
  EXPECT_EQ(launched->entry.value("status", ""), "running") << launched->entry.dump();
  EXPECT_EQ(launched->entry.value("version", ""), "1.0.0") << launched->entry.dump();
  EXPECT_EQ(launched->ctl_exit, 0) << launched->ctl_out;
  EXPECT_NE(launched->ctl_out.find("all plugins are in their desired state"), std::string::npos) << launched->ctl_out;

  // Killed behind the agent's back: the pass that relaunches it leaves it running, its new pid
  // in the record, no error of the dead process as its message. The kill waits for the first
  // reporting pass, which follows the first pass after a short pause: a relaunch in the pause
  // would have its record replaced by that pass's at once, before this test could read it.
  ASSERT_TRUE(Eventually([&] {
    json doc = json::parse(ReadFile(dir / "status.json"), nullptr, false);
    return !doc.is_discarded() && doc.contains("lastReport") && !doc["lastReport"].is_null();
  })) << Log();
  ASSERT_TRUE(Eventually([&] { return ProcessesOf(dir / "hostvitals").size() == 1; }));
  const pid_t first = ProcessesOf(dir / "hostvitals").at(0);
  ::kill(first, SIGKILL);
  auto relaunched = WaitForRecord(is("exited", "Enable"));
  ASSERT_TRUE(relaunched) << Log();
  EXPECT_EQ(relaunched->entry.value("state", ""), "running") << relaunched->entry.dump();
  EXPECT_EQ(relaunched->entry.value("version", ""), "1.0.0") << relaunched->entry.dump();
  EXPECT_EQ(relaunched->entry.value("message", "").find("Transport closed"), std::string::npos)
      << relaunched->entry.dump();
  ASSERT_FALSE(ProcessesOf(dir / "hostvitals").empty());
  EXPECT_EQ(relaunched->entry.value("pid", 0), ProcessesOf(dir / "hostvitals").at(0)) << relaunched->entry.dump();
  EXPECT_EQ(relaunched->ctl_exit, 0) << relaunched->ctl_out;

  // Switched off: the pass that stops it leaves it stopped.
  WriteMetadata("DISABLED");
  auto stopped = WaitForRecord(is("running", "Disable"));
  ASSERT_TRUE(stopped) << Log();
  EXPECT_EQ(stopped->entry.value("state", ""), "stopped") << stopped->entry.dump();
  EXPECT_EQ(stopped->entry.value("status", ""), "stopped") << stopped->entry.dump();
  EXPECT_EQ(stopped->ctl_exit, 0) << stopped->ctl_out;

  // Switched on again: the pass that starts it leaves it running.
  WriteMetadata("ENABLED");
  auto started = WaitForRecord(is("stopped", "Enable"));
  ASSERT_TRUE(started) << Log();
  EXPECT_EQ(started->entry.value("state", ""), "running") << started->entry.dump();
  EXPECT_EQ(started->entry.value("status", ""), "running") << started->entry.dump();
  EXPECT_EQ(started->ctl_exit, 0) << started->ctl_out;
  EXPECT_EQ(StopAgent(agent), 0);
}

TEST_F(RecordTest, ABrokenMetadataFileIsNamedOnceAndKelvanectlSaysSoUntilItIsFixed) {
  WriteMetadata("ENABLED", ",");  // a trailing comma
  const pid_t agent = StartAgent();
  const std::string file = (dir / "metadata.json").string();
  auto unknown = WaitForRecord([](const json& e) { return !e.value("desiredStateReason", "").empty(); });
  ASSERT_TRUE(unknown) << Log();
  EXPECT_EQ(unknown->entry.value("desiredState", ""), "Unknown");
  EXPECT_NE(unknown->entry.value("desiredStateReason", "").find("metadata file " + file + ": invalid JSON"),
            std::string::npos)
      << unknown->entry.dump();
  EXPECT_EQ(unknown->ctl_exit, 1) << unknown->ctl_out;
  EXPECT_NE(unknown->ctl_out.find("desired state unknown: metadata file " + file), std::string::npos)
      << unknown->ctl_out;
  EXPECT_EQ(unknown->ctl_out.find("all plugins are in their desired state"), std::string::npos) << unknown->ctl_out;

  // Several passes later the error is still named once.
  ASSERT_TRUE(LogHas("=========health check=========", 4)) << Log();
  const std::string named = "metadata file " + file + ": invalid JSON document at byte ";
  EXPECT_EQ(Count(Log(), named), 1u) << Log();

  // Fixed: the next pass launches the plugin and the record has no reason left.
  WriteMetadata("ENABLED");
  auto fixed = WaitForRecord([](const json& e) {
    return e.value("desiredState", "") == "Enable" && e.value("state", "") == "running";
  });
  ASSERT_TRUE(fixed) << Log();
  EXPECT_EQ(fixed->entry.value("desiredStateReason", ""), "");
  EXPECT_EQ(fixed->ctl_exit, 0) << fixed->ctl_out;
  EXPECT_EQ(Count(Log(), named), 1u) << Log();
  EXPECT_EQ(StopAgent(agent), 0);
}

}  // namespace
