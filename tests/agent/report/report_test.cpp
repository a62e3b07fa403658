// The report's own rules: the cuts, the change test and when a report may be skipped.
#include "agent/report.h"

#include <gtest/gtest.h>

#include "agent/veltra/auth/fakes.h"

namespace agent {
namespace {

instanceagent::Plugin Record(std::string name, std::string version, std::string status, std::string message = "") {
  instanceagent::Plugin p;
  p.Name = std::move(name);
  p.Version = std::move(version);
  p.Status = std::move(status);
  p.Message = std::move(message);
  return p;
}

TEST(TrimPluginInfo, CutsStatusVersionAndMessageByBytesAndNeverTheName) {
  std::vector<instanceagent::Plugin> records = {
      Record(std::string(300, 'n'), std::string(200, 'v'), std::string(200, 's'), std::string(5000, 'm')),
      Record("short", std::string(128, 'v'), "ok", std::string(1024, 'm')),
  };
  records.push_back(instanceagent::Plugin{});  // absent fields stay absent
  trimPluginInfo(records);
  EXPECT_EQ(records[0].Name->size(), 300u);
  EXPECT_EQ(*records[0].Version, std::string(128, 'v'));
  EXPECT_EQ(*records[0].Status, std::string(128, 's'));
  EXPECT_EQ(*records[0].Message, std::string(1024, 'm'));
  EXPECT_EQ(records[1], Record("short", std::string(128, 'v'), "ok", std::string(1024, 'm')));
  EXPECT_EQ(records[2], instanceagent::Plugin{});
}

TEST(PluginInfoCache, SkipsOnlyAnUnchangedListAfterA204WithinTheInterval) {
  authtest::LogCapture logs;
  const base::Clock::WallTime t0{std::chrono::seconds(1714558830)};
  const std::vector<instanceagent::Plugin> list = {Record("a", "1", "RUNNING", "m1"), Record("b", "1", "STOPPED")};
  pluginInfoCache cache;
  EXPECT_FALSE(cache.canSkipUpload(list, std::chrono::hours(6), t0)) << "the first report is always sent";
  cache.lastList = list;
  cache.lastStatus = 204;
  cache.lastTime = t0;

  struct Case {
    std::string name;
    std::vector<instanceagent::Plugin> plugins;
    int lastStatus;
    base::Clock::Duration later;
    bool skip;
  };
  const std::vector<Case> cases = {
      {"same, message changed", {Record("a", "1", "RUNNING", "other"), Record("b", "1", "STOPPED")}, 204,
       std::chrono::minutes(59), true},
      {"other order", {list[1], list[0]}, 204, std::chrono::minutes(1), false},
      {"status changed", {Record("a", "1", "STOPPED"), list[1]}, 204, std::chrono::minutes(1), false},
      {"version changed", {Record("a", "2", "RUNNING"), list[1]}, 204, std::chrono::minutes(1), false},
      {"one more", {list[0], list[1], list[1]}, 204, std::chrono::minutes(1), false},
      {"after a 200", list, 200, std::chrono::minutes(1), false},
      {"interval passed", list, 204, std::chrono::hours(6), false},
      {"just inside", list, 204, std::chrono::hours(6) - std::chrono::nanoseconds(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache.lastStatus = c.lastStatus;
    EXPECT_EQ(cache.canSkipUpload(c.plugins, std::chrono::hours(6), t0 + c.later), c.skip);
  }
  EXPECT_EQ(logs.Grep("Comparing a, 1, RUNNING with b, 1, STOPPED. Fields differ\n").size(), 1u);
}

}  // namespace
}  // namespace agent
