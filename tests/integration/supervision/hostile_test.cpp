// The agent binary with one hostile plugin of each kind beside a well-behaved one: a helper
// that holds the plugin's pipes, a Status that never answers, a Status answer of 100 MiB, a
// flood of standard-error lines, and answers and lines that try to forge log lines. The
// well-behaved plugin is launched once and supervised in every pass, the status record is
// rewritten at every pass, and the agent stays small.
#include <set>

#include <nlohmann/json.hpp>

#include "integration/supervision/agent_harness.h"

namespace {

using namespace agentharness;

class HostilePluginsTest : public AgentProcessTest {};

TEST_F(HostilePluginsTest, AWellBehavedPluginIsSupervisedInEveryPassWhateverItsNeighboursDo) {
  CopyExamplePlugins({"good"});
  for (const char* n : {"big", "flood", "forger", "hold", "hung"}) CopyPlugin("tests/fixtures/kelvane-fixture-plugin", n);
  WriteAgentConfig(1, 3, 5, fmt::format("  big:\n    exec: {0}/big\n    args: [big-status]\n"
                                        "  flood:\n    exec: {0}/flood\n    args: [flood-stderr, '200000']\n"
                                        "  forger:\n    exec: {0}/forger\n    args: [control-chars]\n"
                                        "  good:\n    exec: {0}/good\n"
                                        "  hold:\n    exec: {0}/hold\n    args: [helper-holds-pipes]\n"
                                        "  hung:\n    exec: {0}/hung\n    args: [hang-status]\n",
                                        dir.string()));
  WriteAllEnabledMetadata();
  // The default call deadline: the bound on memory must not hang on a deadline cutting a
  // transfer short.
  const pid_t agent = StartAgent({"KELVANE_PLUGIN_HUNG_PASSES=2"});

  // Watch the record while the passes go by: each pass leaves one of its own.
  std::set<std::string> record_times;
  size_t largest_record = 0;
  bool good_running_in_every_record = true;
  auto passes = [&] { return Count(Log(), "=========health check========="); };
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string text = ReadFile(dir / "status.json");
        if (!text.empty()) {
          largest_record = std::max(largest_record, text.size());
          auto doc = nlohmann::json::parse(text, nullptr, false);
          if (!doc.is_discarded() && doc.contains("plugins") && record_times.insert(doc.value("time", "")).second) {
            bool seen = false;
            for (const auto& p : doc["plugins"]) {
              if (p.value("name", "") == "good") seen = p.value("foundState", "") == "running";
            }
            // The very first pass finds it not yet started.
            if (!seen && record_times.size() > 1) good_running_in_every_record = false;
          }
        }
        return passes() >= 10 && Count(Log(), "relaunch plugin:[hung]") >= 1;
      },
      std::chrono::seconds(240)))
      << Log();
  const size_t seen_passes = passes();
  const long peak_kib = PeakRssKiB(agent);
  EXPECT_EQ(StopAgent(agent), 0);
  const std::string log = Log();

  // Supervised in every pass, launched once.
  EXPECT_EQ(Count(log, "started plugin:[good]"), 1u) << log;
  EXPECT_GE(Count(log, "health check of plugin:[good], desiredState:[Enable], currentState:[running]"),
            seen_passes - 2);
  // The record: rewritten at every pass (a pass may end between two looks), small, and the
  // good plugin running in each one after the first.
  EXPECT_GE(record_times.size() + 2, seen_passes);
  EXPECT_TRUE(good_running_in_every_record);
  EXPECT_LT(largest_record, 1u << 20);
  // Memory: the 100 MiB answer is refused at its declared length, before the library buffers
  // any of it. Under AddressSanitizer the agent's
  // resident memory is mostly shadow and quarantine, so the bound holds for the plain build.
  EXPECT_GT(peak_kib, 0);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak_kib, 64 * 1024);
#endif
  std::string big_lines;
  std::istringstream all(log);
  for (std::string l; std::getline(all, l);) {
    if (l.find("health check of plugin:[big]") != std::string::npos) big_lines += l.substr(0, 400) + "\n";
  }
  EXPECT_NE(big_lines.find("code = Unavailable"), std::string::npos) << big_lines;
  EXPECT_NE(log.find("bytes over the limit of 1048576"), std::string::npos);
  // The hung plugin is found out and relaunched; the pipe holder's failed start ends.
  EXPECT_NE(log.find("plugin:[hung] is hung: its status call ran out of time in 2 passes in a row, killing it"),
            std::string::npos);
  EXPECT_NE(log.find("plugin:[hold] failed to start"), std::string::npos);
  // History: the flood is cut down to a rate and said so; nothing was rotated away; no forged
  // line.
  EXPECT_NE(log.find("standard-error lines of the plugin over its rate limit"), std::string::npos);
  EXPECT_NE(log.substr(0, log.find('\n')).find("logFilepath: "), std::string::npos) << log.substr(0, 200);
  EXPECT_EQ(LogFiles(), 1u);
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_FALSE(line.starts_with("2026/12/15 09:00:00.000000 report.cpp:150")) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  EXPECT_NE(log.find("ok\\n2026/12/15 09:00:00.000000 report.cpp:150: plugin status updated"), std::string::npos);
}

}  // namespace
