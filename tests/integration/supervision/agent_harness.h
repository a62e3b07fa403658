// Starts the real agent binary (KELVANE_BUILD_DIR/bin/kelvane) on a temporary folder with
// plugins of its own, and watches its log and processes. Shared by the supervision and the
// recovery tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace agentharness {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string BuildDir() {
  const char* d = std::getenv("KELVANE_BUILD_DIR");
  return d != nullptr ? d : "build";
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Writes `text` to `path` whole: into a file beside it, then renamed over it, so the agent never
// reads half a document.
inline void WriteWhole(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);
}

// Pids of the live processes whose executable is `exe`.
inline std::vector<pid_t> ProcessesOf(const fs::path& exe) {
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

// User plus system CPU time of a process, from /proc (nothing when it is gone).
inline std::optional<std::chrono::milliseconds> CpuTime(pid_t pid) {
  const std::string text = ReadFile(fmt::format("/proc/{}/stat", pid));
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {  // fields 14 and 15 are utime and stime
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((utime + stime) * 1000 / ticks);
}

// A process's peak resident memory in KiB (VmHWM), or 0 when it cannot be read.
inline long PeakRssKiB(pid_t pid) {
  std::istringstream in(ReadFile(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Metadata that enables every plugin agent.yml names.
inline constexpr const char* kAllEnabledMetadata =
    R"({"id": "i", "agentConfig": {"pluginsConfig": [{"name": "", "desiredState": "ENABLED"}]}})";

// An instance's metadata document whose pluginsConfig list holds `plugins_config`.
inline std::string InstanceMetadata(const std::string& plugins_config) {
  return fmt::format(R"({{
  "id": "instance.test", "compartmentId": "compartment.test", "availabilityDomain": "AD-1",
  "region": "dev", "shape": "VM.Standard.Test",
  "agentConfig": {{
    "monitoringDisabled": false, "managementDisabled": false, "allPluginsDisabled": false,
    "pluginsConfig": [
      {}
    ]
  }}
}})",
                     plugins_config);
}

// Starts argv[0] with exactly the environment `env`, standard input from /dev/null, standard
// output and error into the files `out` and `err` (appended to, or emptied first with
// `truncate`). Returns the pid, or -1 after a failed expectation.
inline pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& out,
                   const fs::path& err, bool truncate = false) {
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const int flags = O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), flags, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), flags, 0644);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A test fixture owning a temporary folder with log/, reattach/ and markers/, the agents it
// started and the plugin copies it made; everything is ended and removed at the end.
class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvs.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir / "reattach");
    fs::create_directories(dir / "log");
    fs::create_directories(dir / "markers");
  }
  void TearDown() override {
    for (pid_t a : agents) {
      if (::waitpid(a, nullptr, WNOHANG) == 0) {
        ::kill(a, SIGKILL);
        ::waitpid(a, nullptr, 0);
      }
    }
    for (const auto& p : plugin_copies) {
      for (pid_t pid : ProcessesOf(p)) ::kill(pid, SIGKILL);
    }
    if (std::getenv("KEEP_TEST_DIR") == nullptr) fs::remove_all(dir);
  }

  // Copies `program` (relative to the build folder) to dir/name: each plugin runs a program of
  // its own, since orphan clean-up matches processes by executable.
  fs::path CopyPlugin(const std::string& program, const std::string& name) {
    fs::copy_file(BuildDir() + "/" + program, dir / name, fs::copy_options::overwrite_existing);
    fs::permissions(dir / name, fs::perms::owner_all);
    plugin_copies.push_back(dir / name);
    return dir / name;
  }

  // An example-plugin copy per name.
  void CopyExamplePlugins(std::initializer_list<const char*> names) {
    for (const char* n : names) CopyPlugin("bin/kelvane-example-plugin", n);
  }

  // Writes dir/agent.yml: the log in dir/log, the three intervals in seconds, and `plugins`,
  // the text of its plugins: section.
  void WriteAgentConfig(int check_s, int plugin_stop_s, int agent_stop_s, const std::string& plugins) {
    std::ofstream(dir / "agent.yml") << fmt::format(
        "logDir: {0}/log\n"
        "pluginHealthCheckInterval: {1}s\n"
        "pluginHardStopInterval: {2}s\n"
        "agentHardStopInterval: {3}s\n"
        "plugins:\n{4}",
        dir.string(), check_s, plugin_stop_s, agent_stop_s, plugins);
  }
  void WriteAllEnabledMetadata() { std::ofstream(dir / "metadata.json") << kAllEnabledMetadata; }

  pid_t StartAgent(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("KELVANE_CONFIG_FILE=" + (dir / "missing.yml").string());
    env.push_back("KELVANE_PACKAGED_CONFIG_FILE=" + (dir / "missing.rpmnew").string());
    env.push_back("KELVANE_REATTACH_DIR=" + (dir / "reattach").string());
    env.push_back("KELVANE_IMAGE_MARKER_DIR=" + (dir / "markers").string());
    env.push_back("KELVANE_SELFHEAL_PROGRAM=" + (dir / "no-selfheal").string());
    env.push_back("KELVANE_FIRST_PASS_PAUSE=1s");
    env.push_back("KELVANE_STATUS_FILE=" + (dir / "status.json").string());
    // Reports are sent at once (the random wait holds the agent lock), and their identity
    // look-ups go to a closed local port rather than the link-local metadata service.
    env.push_back("KELVANE_REPORT_DELAY_MAX=0s");
    env.push_back("KELVANE_METADATA_URL=http://127.0.0.1:1");
    // A variable the test sets replaces the harness's own.
    for (const std::string& e : extra_env) {
      const std::string key = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& v) { return v.starts_with(key); });
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // Each plugin's private TMPDIR lies in the test's folder, a plain folder unless the test
    // asks for the tmpfs (and then unmounts it).
    auto given = [&](std::string_view name) {
      return std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& e) { return e.starts_with(name); });
    };
    if (!given("KELVANE_PLUGIN_RUNTIME_DIR=")) env.push_back("KELVANE_PLUGIN_RUNTIME_DIR=" + (dir / "run").string());
    if (!given("KELVANE_PLUGIN_RUNTIME_SIZE=")) env.push_back("KELVANE_PLUGIN_RUNTIME_SIZE=off");
    const pid_t pid = Spawn({BuildDir() + "/bin/kelvane", "-agent-config", (dir / "agent.yml").string(),
                             "-metadata-config", (dir / "metadata.json").string()},
                            std::move(env), dir / "stdout", dir / "stderr");
    agents.push_back(pid);
    return pid;
  }

  // SIGTERM, then the exit status (128 + signal when it died of one).
  int StopAgent(pid_t pid) {
    ::kill(pid, SIGTERM);
    return Reap(pid);
  }
  int Reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Log() const { return ReadFile(dir / "log" / "agent.log"); }
  std::string Stderr() const { return ReadFile(dir / "stderr"); }
  // The regular files in the log folder.
  size_t LogFiles() const {
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir / "log")) files += e.is_regular_file() ? 1 : 0;
    return files;
  }

  // Waits (up to `limit`: a loaded machine, sanitizer builds) until `done` holds.
  template <typename F>
  bool Eventually(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const int rounds = static_cast<int>(limit.count() * 100);
    for (int i = 0; i < rounds; i++) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  bool LogHas(const std::string& text, size_t times = 1) {
    return Eventually([&] { return Count(Log(), text) >= times; });
  }

  fs::path dir;
  std::vector<pid_t> agents;
  std::vector<fs::path> plugin_copies;
};

}  // namespace agentharness
