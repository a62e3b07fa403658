// kelvanectl and plugin resource limits: the memory and CPU columns of `status` and the
// findings of `check-config` on limits that do not parse.
#include "cmd/kelvanectl/kelvanectl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/status.h"
#include "base/fake_clock.h"
#include "base/settings.h"

namespace kelvanectl {
namespace {

// Runs kelvanectl's Main inside the test process against a temporary folder and checks how plugin
// resource limits show up in `status` and `check-config`. SetUp points the process-wide settings
// at that folder and TearDown resets them, so the next test does not see paths that are gone. A
// test writes a status record or a configuration, calls Run, and then reads `out` and `err`. Row
// searches the `out` of the latest Run, so it has to be called after the Run it is about and
// before the next one.
class KelvanectlLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvanectl-limits-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    base::Settings s;
    s.status_file = dir + "/status.json";
    s.config_file = dir + "/etc-agent.yml";
    s.packaged_config_file = dir + "/etc-agent.yml.rpmnew";
    s.self_exe = dir + "/kelvanectl";
    base::SetSettings(s);
    Write("kelvanectl", "");
  }
  void TearDown() override {
    base::SetSettings(base::Settings{});
    std::filesystem::remove_all(dir);
  }
  // The stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the path is returned and Main can read it at once.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  int Run(std::vector<std::string> args) {
    std::ostringstream o, e;
    int rc = Main(args, o, e, clock);
    out = o.str();
    err = e.str();
    return rc;
  }
  // The row of `name` split at runs of blanks.
  std::vector<std::string> Row(const std::string& name) {
    // Splitting at blanks turns a cell that holds a blank into two entries: hog's CPU cell "9.8%
    // 12.5s" gives two, so its row has 11 entries under 10 headings.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream cells(line);
      std::vector<std::string> row;
      for (std::string c; cells >> c;) row.push_back(c);
      if (!row.empty() && (row[0] == name || row[0] == "PLUGIN" && name == "PLUGIN")) return row;
    }
    return {};
  }

  std::string dir, out, err;
  base::FakeClock clock;
};

TEST_F(KelvanectlLimitsTest, StatusShowsMemoryAndCPUOfPluginsWithACgroup) {
  agent::StatusRecord r;
  r.agentVersion = "1.44.0-5257";
  r.pid = 321;
  r.time = clock.Now();
  r.healthCheckInterval = std::chrono::minutes(10);
  agent::PluginStatusEntry hog{.name = "hog", .desiredState = "Enable", .foundState = "running", .status = "running",
                               .version = "1", .message = "ok", .pid = 77};
  // 13107200 / 1048576 = 12.5, shown as "12.5M".
  hog.memoryBytes = 13107200;
  hog.cpuUsageUsec = 12500000;
  // Hundredths of a percent: 987 is 9.87%, and the expected "9.8%" shows that the last digit is
  // cut off, not rounded up to 9.9%.
  hog.cpuPermyriad = 987;
  agent::PluginStatusEntry plain{.name = "plain", .desiredState = "Enable", .foundState = "running",
                                 .status = "running", .version = "1", .message = "ok", .pid = 78};
  r.plugins = {hog, plain};
  Write("status.json", agent::FormatStatusRecord(r));
  ASSERT_EQ(Run({"status"}), 0) << err;
  EXPECT_EQ(Row("PLUGIN"),
            (std::vector<std::string>{"PLUGIN", "DESIRED", "FOUND", "NOW", "STATUS", "VERSION", "PID", "MEMORY", "CPU",
                                      "MESSAGE"}))
      << out;
  EXPECT_EQ(Row("hog"), (std::vector<std::string>{"hog", "Enable", "running", "running", "running", "1", "77", "12.5M", "9.8%",
                                                  "12.5s", "ok"}))
      << out;
  EXPECT_EQ(Row("plain"), (std::vector<std::string>{"plain", "Enable", "running", "running", "running", "1", "78", "-", "-", "ok"}))
      << out;

  // Without any plugin cgroup the table is as it always was.
  r.plugins = {plain};
  Write("status.json", agent::FormatStatusRecord(r));
  ASSERT_EQ(Run({"status"}), 0) << err;
  EXPECT_EQ(Row("PLUGIN"), (std::vector<std::string>{"PLUGIN", "DESIRED", "FOUND", "NOW", "STATUS", "VERSION", "PID", "MESSAGE"}))
      << out;
}

TEST_F(KelvanectlLimitsTest, CheckConfigFindsLimitsThatDoNotParse) {
  // Two of the four limits are bad: "64MB" has a two-letter unit and cpu "10" lacks its percent
  // sign. `tasks: 32` and `memory: 10%` parse, which makes the count below exactly 2.
  const std::string path = Write("agent.yml", R"(pluginLimits:
  memory: 64MB
plugins:
  hog:
    exec: /bin/true
    limits:
      cpu: "10"
      tasks: 32
      memory: 10%
)");
  EXPECT_EQ(Run({"check-config", path}), 1) << out << err;
  EXPECT_NE(out.find("pluginLimits: memory \"64MB\": unknown unit (K, M, G, T, P or E); the agent ignores it\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("plugin hog: limits: cpu \"10\": a share of one core must be a percentage such as 10%; the agent "
                     "ignores it\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("tasks"), std::string::npos) << out;
  EXPECT_NE(out.find("2 findings"), std::string::npos) << out;
}

}  // namespace
}  // namespace kelvanectl
