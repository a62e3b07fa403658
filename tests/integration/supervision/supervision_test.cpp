// The agent binary supervising real plugins: the first pass launches the enabled plugins and
// leaves a locally switched-off one alone; a plugin killed with SIGKILL comes back at a later
// pass; the metadata file stops and starts a plugin (the same process); stopping the agent
// kills the plugin that is not whitelisted and leaves the whitelisted one running; a new agent
// reattaches to it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string BuildDir() {
  const char* d = std::getenv("KELVANE_BUILD_DIR");
  return d != nullptr ? d : "build";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Pids of the processes whose executable is `exe`.
std::vector<pid_t> ProcessesOf(const fs::path& exe) {
  std::vector<pid_t> out;
  struct stat want {};
  if (::stat(exe.c_str(), &want) != 0) return out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat((e.path() / "exe").c_str(), &st) != 0) continue;
    if (st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
    // A zombie still names its executable until it is reaped; count only live ones.
    const std::string stat_text = ReadFile(e.path() / "stat");
    const auto close = stat_text.rfind(')');
    if (close != std::string::npos && close + 2 < stat_text.size() && stat_text[close + 2] == 'Z') continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

const char* kMetadata = R"({{
  "id": "instance.test", "compartmentId": "compartment.test", "availabilityDomain": "AD-1",
  "region": "dev", "shape": "VM.Standard.Test",
  "agentConfig": {{
    "monitoringDisabled": false, "managementDisabled": false, "allPluginsDisabled": false,
    "pluginsConfig": [
      {{"name": "Host Vitals", "desiredState": "{}"}},
      {{"name": "Patch Keeper Agent", "desiredState": "ENABLED"}}
    ]
  }}
}})";

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvs.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir / "reattach");
    fs::create_directories(dir / "log");
    fs::create_directories(dir / "markers");
    // Each plugin runs a program of its own: orphan clean-up matches by executable.
    for (const char* p : {"hostvitals", "patchkeeper", "taskrelay"}) {
      fs::copy_file(BuildDir() + "/bin/kelvane-example-plugin", dir / p);
      fs::permissions(dir / p, fs::perms::owner_all);
    }
    WriteMetadata("ENABLED");
    std::ofstream(dir / "agent.yml") << fmt::format(
        "logDir: {0}/log\n"
        "pluginHealthCheckInterval: 1s\n"
        "pluginHardStopInterval: 5s\n"
        "agentHardStopInterval: 10s\n"
        "plugins:\n"
        "  hostvitals:\n    exec: {0}/hostvitals\n"
        "  patchkeeper:\n    exec: {0}/patchkeeper\n"
        "  taskrelay:\n    exec: {0}/taskrelay\n    disabled: true\n",
        dir.string());
  }
  void TearDown() override {
    for (pid_t a : agents) {
      if (::waitpid(a, nullptr, WNOHANG) == 0) {
        ::kill(a, SIGKILL);
        ::waitpid(a, nullptr, 0);
      }
    }
    for (const char* p : {"hostvitals", "patchkeeper", "taskrelay"}) {
      for (pid_t pid : ProcessesOf(dir / p)) ::kill(pid, SIGKILL);
    }
    fs::remove_all(dir);
  }

  void WriteMetadata(const std::string& hostvitals_state) {
    // Written whole and renamed, so the agent never reads half a document.
    std::ofstream(dir / "metadata.tmp") << fmt::format(fmt::runtime(kMetadata), hostvitals_state);
    fs::rename(dir / "metadata.tmp", dir / "metadata.json");
  }

  pid_t StartAgent() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("KELVANE_CONFIG_FILE=" + (dir / "missing.yml").string());
    env.push_back("KELVANE_PACKAGED_CONFIG_FILE=" + (dir / "missing.rpmnew").string());
    env.push_back("KELVANE_REATTACH_DIR=" + (dir / "reattach").string());
    env.push_back("KELVANE_STATUS_FILE=" + (dir / "status.json").string());
    env.push_back("KELVANE_IMAGE_MARKER_DIR=" + (dir / "markers").string());
    env.push_back("KELVANE_SELFHEAL_PROGRAM=" + (dir / "no-selfheal").string());
    env.push_back("KELVANE_FIRST_PASS_PAUSE=1s");
    // Reports are sent at once (the random wait holds the agent lock), and their identity
    // look-ups go to a closed local port rather than the link-local metadata service.
    env.push_back("KELVANE_REPORT_DELAY_MAX=0s");
    env.push_back("KELVANE_METADATA_URL=http://127.0.0.1:1");
    std::vector<std::string> argv = {BuildDir() + "/bin/kelvane", "-agent-config", (dir / "agent.yml").string(),
                                     "-metadata-config", (dir / "metadata.json").string()};
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    agents.push_back(pid);
    return pid;
  }

  int StopAgent(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Log() const { return ReadFile(dir / "log" / "agent.log"); }

  // Waits (up to 60 s: a loaded machine, sanitizer builds) until `done` holds.
  template <typename F>
  bool Eventually(F done) {
    for (int i = 0; i < 6000; i++) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool LogHas(const std::string& text, size_t times = 1) {
    return Eventually([&] { return Count(Log(), text) >= times; });
  }

  fs::path dir;
  std::vector<pid_t> agents;
};

TEST_F(SupervisionTest, TheAgentBringsPluginsToTheirDesiredStateAndLeavesTheWhitelistedOneForTheNext) {
  const pid_t agent = StartAgent();
  ASSERT_TRUE(LogHas("started plugin:[hostvitals]")) << Log() << ReadFile(dir / "stderr");
  ASSERT_TRUE(LogHas("started plugin:[patchkeeper]")) << Log();
  EXPECT_TRUE(LogHas("taskrelay plugin is disabled in config, skipping starting it.")) << Log();
  EXPECT_TRUE(ProcessesOf(dir / "taskrelay").empty());
  ASSERT_EQ(ProcessesOf(dir / "hostvitals").size(), 1u);
  const pid_t keeper = ProcessesOf(dir / "patchkeeper").at(0);

  // A plugin killed behind the agent's back is relaunched at a later pass.
  const pid_t first = ProcessesOf(dir / "hostvitals").at(0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(LogHas("relaunch plugin:[hostvitals]")) << Log();
  ASSERT_TRUE(LogHas("started plugin:[hostvitals]", 2)) << Log();
  ASSERT_TRUE(Eventually([&] { return ProcessesOf(dir / "hostvitals").size() == 1; }));
  const pid_t second = ProcessesOf(dir / "hostvitals").at(0);
  EXPECT_NE(second, first);

  // The metadata switches it off and on again: the same process is stopped, then started.
  WriteMetadata("DISABLED");
  ASSERT_TRUE(LogHas("plugin:[hostvitals] stopped.")) << Log();
  WriteMetadata("ENABLED");
  ASSERT_TRUE(LogHas("plugin:[hostvitals] started.")) << Log();
  EXPECT_EQ(ProcessesOf(dir / "hostvitals"), std::vector<pid_t>{second});

  // Stopping the agent kills hostvitals and leaves the whitelisted patchkeeper running.
  EXPECT_EQ(StopAgent(agent), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("skip killing reattachable plugin: patchkeeper"), std::string::npos) << log;
  EXPECT_TRUE(Eventually([&] { return ProcessesOf(dir / "hostvitals").empty(); }));
  EXPECT_EQ(ProcessesOf(dir / "patchkeeper"), std::vector<pid_t>{keeper});

  // The next agent reattaches to it: same pid, no second process.
  const pid_t next = StartAgent();
  ASSERT_TRUE(LogHas("reattaching plugin:[patchkeeper]")) << Log();
  ASSERT_TRUE(LogHas("started plugin:[patchkeeper]", 2)) << Log();
  EXPECT_EQ(ProcessesOf(dir / "patchkeeper"), std::vector<pid_t>{keeper});
  EXPECT_EQ(StopAgent(next), 0);
}

TEST_F(SupervisionTest, TheAgentExitsCleanlyWhileAPassIsStuckInAPluginCall) {
  fs::copy_file(BuildDir() + "/tests/fixtures/kelvane-fixture-plugin", dir / "hung");
  fs::permissions(dir / "hung", fs::perms::owner_all);
  std::ofstream(dir / "agent.yml") << fmt::format(
      "logDir: {0}/log\n"
      "pluginHealthCheckInterval: 1s\n"
      "pluginHardStopInterval: 2s\n"
      "agentHardStopInterval: 3s\n"
      "plugins:\n"
      "  hung:\n    exec: {0}/hung\n    args: [hang-status]\n",
      dir.string());
  std::ofstream(dir / "metadata.json")
      << R"({"id": "i", "agentConfig": {"pluginsConfig": [{"name": "", "desiredState": "ENABLED"}]}})";
  const pid_t agent = StartAgent();
  ASSERT_TRUE(LogHas("started plugin:[hung]")) << Log() << ReadFile(dir / "stderr");
  // The second pass asks the plugin's status, which never answers.
  ASSERT_TRUE(LogHas("=========health check=========", 2)) << Log();
  EXPECT_EQ(StopAgent(agent), 0) << Log() << ReadFile(dir / "stderr");
  EXPECT_NE(Log().find("service exiting."), std::string::npos) << Log();
  EXPECT_TRUE(Eventually([&] { return ProcessesOf(dir / "hung").empty(); }));
}

}  // namespace
