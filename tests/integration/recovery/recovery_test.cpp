// The agent and its files after crashes and faults: an agent killed with SIGKILL at any point
// leaves a next agent with one process per plugin, the whitelisted plugin reattached and its
// record and the configuration whole; a writer killed mid-write leaves the old file whole; a
// full log folder costs lines but not supervision; a plugin that floods its standard error,
// never answers, or exits at once on every launch does not stop the agent supervising the
// others (nor, for the last, keep it busy once the breaker is open).
#include <sys/mount.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <map>

#include "agent/common/configutil/configutil.h"
#include "agent/reattach.h"
#include "base/settings.h"
#include "integration/supervision/agent_harness.h"

namespace {

using namespace agentharness;
using std::chrono::seconds;

const char* kMetadata = R"({"id": "instance.test", "compartmentId": "compartment.test",
  "availabilityDomain": "AD-1", "region": "dev",
  "agentConfig": {"monitoringDisabled": false, "managementDisabled": false, "allPluginsDisabled": false,
    "pluginsConfig": [{"name": "", "desiredState": "ENABLED"},
                      {"name": "Patch Keeper Agent", "desiredState": "ENABLED"}]}})";

// Each entry: a plugin name and the fixture mode it runs ("" for the example plugin).
using PluginSet = std::vector<std::pair<std::string, std::string>>;

class RecoveryTest : public AgentProcessTest {
 protected:
  void SetUp() override {
    AgentProcessTest::SetUp();
    std::ofstream(dir / "metadata.json") << kMetadata;
  }

  void Configure(const PluginSet& plugins, const std::string& extra = "") {
    config_text = fmt::format(
        "logDir: {}/log\n"
        "pluginHealthCheckInterval: 1s\n"
        "pluginHardStopInterval: 5s\n"
        "agentHardStopInterval: 10s\n{}"
        "plugins:\n",
        dir.string(), extra);
    for (const auto& [name, mode] : plugins) {
      if (mode.empty()) {
        CopyExamplePlugins({name.c_str()});
        config_text += fmt::format("  {}:\n    exec: {}\n", name, (dir / name).string());
      } else {
        CopyPlugin("tests/fixtures/kelvane-fixture-plugin", name);
        std::string args = mode;  // "slow-start 4" is the list [slow-start, 4]
        for (size_t at = args.find(' '); at != std::string::npos; at = args.find(' ', at + 2)) args.replace(at, 1, ", ");
        config_text += fmt::format("  {}:\n    exec: {}\n    args: [{}]\n", name, (dir / name).string(), args);
      }
    }
    std::ofstream(dir / "agent.yml") << config_text;
  }

  bool Started(const std::string& name, size_t times = 1) { return LogHas("started plugin:[" + name + "]", times); }
  // One live process of the plugin, steadily: it holds across two further passes.
  bool ExactlyOne(const std::string& name) {
    if (!Eventually([&] { return ProcessesOf(dir / name).size() == 1; })) return false;
    const size_t passes = Count(Log(), "=========health check=========");
    return LogHas("=========health check=========", passes + 2) && ProcessesOf(dir / name).size() == 1;
  }

  std::string config_text;
};

// Where the first agent is killed with SIGKILL.
enum class KillPoint { kDuringPass, kDuringLaunch, kDuringStop };

const char* Name(KillPoint p) {
  switch (p) {
    case KillPoint::kDuringPass:
      return "DuringAPass";
    case KillPoint::kDuringLaunch:
      return "DuringALaunch";
    case KillPoint::kDuringStop:
      return "DuringTheStopSequence";
  }
  return "unknown";
}
void PrintTo(KillPoint p, std::ostream* os) { *os << Name(p); }

class KilledAgentTest : public RecoveryTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KilledAgentTest, TheNextAgentHasOneProcessPerPluginAndReattachesTheWhitelistedOne) {
  // Name order is the pass order: slowstart is launched last and takes 4 s to answer. For the
  // stop it takes 4 s to answer Stop instead: plugins end within milliseconds of their kill,
  // so only a slow Stop keeps the stop sequence open long enough to be interrupted.
  const bool at_stop = GetParam() == KillPoint::kDuringStop;
  Configure({{"hostvitals", ""}, {"patchkeeper", ""}, {"slowstart", at_stop ? "slow-stop 4" : "slow-start 4"}});
  const pid_t first = StartAgent();
  ASSERT_TRUE(Started("patchkeeper")) << Log() << Stderr();
  switch (GetParam()) {
    case KillPoint::kDuringLaunch:
      // The process is there, its handshake is not: the agent is inside the launch.
      ASSERT_TRUE(Eventually([&] { return !ProcessesOf(dir / "slowstart").empty(); }));
      ASSERT_EQ(Count(Log(), "started plugin:[slowstart]"), 0u) << Log();
      break;
    case KillPoint::kDuringPass: {
      ASSERT_TRUE(Started("slowstart")) << Log();
      // A pass that has just checked patchkeeper is about to ask slowstart.
      const size_t seen = Count(Log(), "health check of plugin:[patchkeeper]");
      ASSERT_TRUE(LogHas("health check of plugin:[patchkeeper]", seen + 1)) << Log();
      break;
    }
    case KillPoint::kDuringStop:
      ASSERT_TRUE(Started("slowstart")) << Log();
      ::kill(first, SIGTERM);
      ASSERT_TRUE(LogHas("Stopping plugin:[")) << Log();
      break;
  }
  ::kill(first, SIGKILL);
  ASSERT_EQ(Reap(first), 128 + SIGKILL);
  const std::vector<pid_t> keeper = ProcessesOf(dir / "patchkeeper");
  ASSERT_EQ(keeper.size(), 1u) << "the whitelisted plugin outlives any agent";

  // Nothing the dead agent wrote is damaged.
  EXPECT_EQ(ReadFile(dir / "agent.yml"), config_text);
  const std::string record_text = ReadFile(dir / "reattach" / "patchkeeper");
  const auto record = nlohmann::json::parse(record_text, nullptr, false);
  ASSERT_TRUE(record.is_object()) << record_text;
  EXPECT_EQ(record.value("pid", 0), keeper[0]) << record_text;
  for (const auto& e : fs::directory_iterator(dir / "reattach")) {
    if (e.path().filename() == "launched") continue;  // the records of every launch
    EXPECT_EQ(e.path().filename(), "patchkeeper") << "left over in the reattach folder";
  }
  // The launch records are whole files, one per plugin, no temporary left behind.
  for (const auto& e : fs::directory_iterator(dir / "reattach" / "launched")) {
    const std::string name = e.path().filename();
    // A launch under way when the agent was killed has its mark beside the records.
    if (name == "slowstart.pending") {
      EXPECT_TRUE(nlohmann::json::parse(ReadFile(e.path()), nullptr, false).is_object()) << name;
      continue;
    }
    EXPECT_TRUE(name == "hostvitals" || name == "patchkeeper" || name == "slowstart") << name;
    EXPECT_TRUE(nlohmann::json::parse(ReadFile(e.path()), nullptr, false).is_array()) << name;
  }

  const size_t before = Count(Log(), "started plugin:[");
  const pid_t next = StartAgent();
  ASSERT_TRUE(LogHas("started plugin:[", before + 3)) << Log() << Stderr();
  EXPECT_TRUE(LogHas("reattaching plugin:[patchkeeper]")) << Log();
  for (const char* p : {"hostvitals", "patchkeeper", "slowstart"}) EXPECT_TRUE(ExactlyOne(p)) << p << "\n" << Log();
  EXPECT_EQ(ProcessesOf(dir / "patchkeeper"), keeper);
  EXPECT_EQ(StopAgent(next), 0) << Log();
  EXPECT_EQ(Stderr().find("ERROR: "), std::string::npos) << Stderr();  // no sanitizer report
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KilledAgentTest,
                         ::testing::Values(KillPoint::kDuringPass, KillPoint::kDuringLaunch, KillPoint::kDuringStop),
                         [](const auto& info) { return std::string(Name(info.param)); });

// Runs `write` in a child process that is killed in the middle of it: with a file size limit
// of `limit` bytes the kernel ends the child with SIGXFSZ at the first write past it (no
// handler, no clean-up: as abrupt as SIGKILL), or `write` kills it itself. Returns the signal.
template <typename F>
int DieWhileWriting(rlim_t limit, F write) {
  const pid_t child = ::fork();
  if (child == 0) {
    struct rlimit rl {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    write();
    ::_exit(0);  // it survived: the caller sees status 0
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST_F(RecoveryTest, AReattachRecordWriterKilledMidWriteLeavesTheOldRecordWholeAndTheNextSaveWorks) {
  base::Settings settings = base::Settings::FromEnvironment();
  settings.reattach_dir = (dir / "reattach").string();
  base::SetSettings(settings);
  const pluginkit::ReattachRecord old_record{"grpc", "unix", "/run/old.sock", 4242};
  agent::saveReattachConfig("patchkeeper", old_record);
  const std::string old_text = ReadFile(dir / "reattach" / "patchkeeper");
  ASSERT_FALSE(old_text.empty());
  const pluginkit::ReattachRecord new_record{"grpc", "unix", "/run/a-much-longer-socket-path-for-the-new-one.sock", 777};

  struct Case {
    const char* what;
    rlim_t limit;
    bool kill_before_rename;
    int signal;
  };
  for (const Case& c : {Case{"partway through the temporary file", 10, false, SIGXFSZ},
                        Case{"between the write and the rename", RLIM_INFINITY, true, SIGKILL}}) {
    SCOPED_TRACE(c.what);
    const int sig = DieWhileWriting(c.limit, [&] {
      if (c.kill_before_rename) agent::SetReattachBeforeRenameHookForTest([] { ::raise(SIGKILL); });
      agent::saveReattachConfig("patchkeeper", new_record);
    });
    ASSERT_EQ(sig, c.signal);
    EXPECT_EQ(ReadFile(dir / "reattach" / "patchkeeper"), old_text);
    auto read = agent::getReattachConfig("patchkeeper");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->pid, 4242);
  }
  // The next agent's save replaces the leftover temporary and the record.
  agent::saveReattachConfig("patchkeeper", new_record);
  auto read = agent::getReattachConfig("patchkeeper");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->pid, 777);
  EXPECT_EQ(read->address, new_record.address);
}

TEST_F(RecoveryTest, AConfigurationWriterKilledMidWriteLeavesTheOldFileWhole) {
  const std::string path = (dir / "agent.yml").string();
  const std::string old_text = "logDir: /var/log/kelvane\nplugins:\n  a:\n    exec: /usr/bin/a\n";
  std::ofstream(path) << old_text;
  // Four megabytes against a one-megabyte limit: the child dies with most of it unwritten.
  std::string merged = "logDir: /var/log/kelvane\nplugins:\n";
  while (merged.size() < (size_t{4} << 20)) merged += fmt::format("  p{}:\n    exec: /usr/bin/p\n", merged.size());
  ASSERT_EQ(DieWhileWriting(1 << 20, [&] { (void)configutil::ReplaceFile(path, merged); }), SIGXFSZ);
  EXPECT_EQ(ReadFile(path), old_text);

  ASSERT_TRUE(configutil::ReplaceFile(path, merged));
  EXPECT_EQ(ReadFile(path), merged);
  // The dead writer's temporary file went with the next save: a crash loop piles none up.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".agent.yml.")) << e.path();
  }
}

// A small tmpfs mounted on the log folder (root only).
class FullLogDiskTest : public RecoveryTest {
 protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs on the log folder needs root";
    if (::mount("tmpfs", (dir / "log").c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs on the log folder: " << std::strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    if (!agents.empty() && ::waitpid(agents.back(), nullptr, WNOHANG) == 0) {
      ::kill(agents.back(), SIGKILL);
      ::waitpid(agents.back(), nullptr, 0);
    }
    if (mounted) ::umount2((dir / "log").c_str(), MNT_DETACH);
    RecoveryTest::TearDown();
  }
  // Fills the folder's file system. The log's last page keeps room for `slack` more bytes:
  // tmpfs hands out whole pages, so the live file is padded up to that.
  void Fill(size_t slack) {
    {
      std::ofstream out(dir / "log" / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (out.write(block.data(), block.size())) {
      }
    }
    const size_t size = fs::file_size(dir / "log" / "agent.log");
    const size_t room = 4096 - size % 4096;
    if (room > slack) {
      std::ofstream pad(dir / "log" / "agent.log", std::ios::binary | std::ios::app);
      pad << std::string(room - slack - 1, '#') << '\n';
    }
  }
  bool mounted = false;
};

TEST_F(FullLogDiskTest, LinesAreDroppedSupervisionGoesOnAndLoggingResumesWhenSpaceReturns) {
  Configure({{"hostvitals", ""}});
  const pid_t agent = StartAgent();
  ASSERT_TRUE(Started("hostvitals")) << Log() << Stderr();
  // Room for part of a line, never a whole one: a line that does not fit is cut back whole.
  Fill(20);
  const size_t full_size = fs::file_size(dir / "log" / "agent.log");
  const pid_t first = ProcessesOf(dir / "hostvitals").at(0);

  ::kill(first, SIGKILL);
  ASSERT_TRUE(Eventually([&] {
    auto now = ProcessesOf(dir / "hostvitals");
    return now.size() == 1 && now[0] != first;
  })) << "the agent stopped supervising while its log was full";
  EXPECT_EQ(fs::file_size(dir / "log" / "agent.log"), full_size) << "a line was written, or half of one left";
  ASSERT_EQ(::waitpid(agent, nullptr, WNOHANG), 0) << Stderr();

  fs::remove(dir / "log" / "filler");
  ASSERT_TRUE(Eventually([&] { return Count(Log().substr(full_size), "=========health check=========") > 0; }))
      << Stderr();
  // Logging resumes on a line of its own, with the relaunch itself dropped.
  const std::string after = Log().substr(full_size);
  EXPECT_TRUE(after.starts_with("20")) << after.substr(0, 200);
  EXPECT_EQ(Count(after, "relaunch plugin:[hostvitals]"), 0u);
  EXPECT_EQ(StopAgent(agent), 0) << Stderr();
}

TEST_F(RecoveryTest, AFloodingPluginDoesNotStopTheAgentSupervisingTheOthers) {
  Configure({{"flood", "flood-stderr 200000"}, {"hostvitals", ""}});
  const pid_t agent = StartAgent();
  ASSERT_TRUE(Started("flood")) << Log() << Stderr();
  ASSERT_TRUE(Started("hostvitals")) << Log();
  const pid_t first = ProcessesOf(dir / "hostvitals").at(0);
  ::kill(first, SIGKILL);
  EXPECT_TRUE(Eventually([&] {
    auto now = ProcessesOf(dir / "hostvitals");
    return now.size() == 1 && now[0] != first;
  }, seconds(120)));
  // The flood reaches the log at the plugin's rate: lines, and a note of those dropped.
  EXPECT_TRUE(Eventually([&] {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir / "log")) {
      if (e.path().extension() == ".log") all += ReadFile(e.path());
    }
    return all.find("standard-error lines of the plugin over its rate limit") != std::string::npos;
  }, seconds(180)));
  EXPECT_EQ(StopAgent(agent), 0) << Stderr();
}

TEST_F(RecoveryTest, APluginThatNeverAnswersHoldsOnlyItsOwnCallWhenCallsHaveADeadline) {
  Configure({{"hostvitals", ""}, {"hung", "hang-status"}});
  const pid_t agent = StartAgent({"KELVANE_PLUGIN_CALL_TIMEOUT=2s"});
  ASSERT_TRUE(Started("hostvitals")) << Log() << Stderr();
  ASSERT_TRUE(Started("hung")) << Log();
  // Later passes ask hung's status and time out; hostvitals is still relaunched.
  ASSERT_TRUE(LogHas("call timed out after 2s")) << Log();
  const pid_t first = ProcessesOf(dir / "hostvitals").at(0);
  ::kill(first, SIGKILL);
  EXPECT_TRUE(Eventually([&] {
    auto now = ProcessesOf(dir / "hostvitals");
    return now.size() == 1 && now[0] != first;
  }));
  EXPECT_EQ(StopAgent(agent), 0) << Log() << Stderr();
  EXPECT_TRUE(Eventually([&] { return ProcessesOf(dir / "hung").empty(); }));
}

TEST_F(RecoveryTest, APluginThatExitsAtEveryLaunchOpensItsBreakerAndTheAgentStaysIdle) {
  Configure({{"crasher", "exit"}, {"hostvitals", ""}});
  const pid_t agent = StartAgent();
  ASSERT_TRUE(LogHas("circuitbreaker:[crasher] is open")) << Log() << Stderr();
  auto launches = [&] {
    const std::string log = Log();
    return Count(log, "starting plugin:[crasher]") + Count(log, "relaunch plugin:[crasher]");
  };
  const size_t launched = launches();
  EXPECT_EQ(launched, 3u) << "the breaker trips after three failures in a row\n" << Log();
  const auto cpu_before = CpuTime(agent);
  const size_t passes = Count(Log(), "=========health check=========");
  ASSERT_TRUE(LogHas("=========health check=========", passes + 10)) << Log();
  const auto cpu_after = CpuTime(agent);
  ASSERT_TRUE(cpu_before && cpu_after);
  // No launch while the breaker is open, and ten one-second passes cost a few hundredths of a
  // second of CPU, not ten seconds (the bound allows for a sanitizer build on a busy machine).
  EXPECT_EQ(launches(), launched) << Log();
  EXPECT_LT(*cpu_after - *cpu_before, std::chrono::milliseconds(2500));
  EXPECT_TRUE(ExactlyOne("hostvitals"));
  EXPECT_TRUE(ProcessesOf(dir / "crasher").empty());
  EXPECT_EQ(StopAgent(agent), 0) << Stderr();
}

TEST_F(RecoveryTest, ASigkilledPluginIsRelaunchedWithoutWaitingForAPass) {
  Configure({{"hostvitals", ""}});
  // Passes ten minutes apart: only the exit can bring it back within the test.
  const std::string needle = "pluginHealthCheckInterval: 1s\n";
  config_text.replace(config_text.find(needle), needle.size(), "pluginHealthCheckInterval: 600s\n");
  std::ofstream(dir / "agent.yml") << config_text;
  const pid_t agent = StartAgent();
  // The first pass, then the first reporting pass a second later; the next is ten minutes away.
  ASSERT_TRUE(LogHas("=========health check=========", 2)) << Log() << Stderr();
  ASSERT_TRUE(Eventually([&] { return ProcessesOf(dir / "hostvitals").size() == 1; })) << Log();
  const pid_t first = ProcessesOf(dir / "hostvitals")[0];
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(LogHas("plugin:[hostvitals] exited, checking it again in 0s")) << Log();
  ASSERT_TRUE(LogHas("relaunch plugin:[hostvitals]")) << Log();
  ASSERT_TRUE(LogHas("started plugin:[hostvitals]", 2)) << Log();
  ASSERT_TRUE(Eventually([&] {
    auto now = ProcessesOf(dir / "hostvitals");
    return now.size() == 1 && now[0] != first;
  })) << Log();
  EXPECT_EQ(Count(Log(), "=========health check========="), 2u) << Log();
  EXPECT_EQ(StopAgent(agent), 0) << Stderr();
  EXPECT_TRUE(ProcessesOf(dir / "hostvitals").empty());
}

}  // namespace
