// The real agent supervising the Python example plugin (build/python-plugin) beside the C++
// example plugin, each from a copy of its own: both are launched and report their status, their
// JSON log lines reach the agent log at their own level, a plugin killed behind the agent's
// back is relaunched, the metadata switches both off and on again (the same processes), and
// stopping the agent ends both. Under the agent's plugin host client alone: the three calls,
// the auxiliary streams, exit on Shutdown without a SIGKILL, and a reattach. And started by
// hand: without the agent's cookie it refuses; with it, it prints the handshake line and
// obeys SIGTERM.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string_view>

#include "base/settings.h"
#include "integration/supervision/agent_harness.h"
#include "pluginhost/client.h"
#include "pluginhost/recording_logger.h"

namespace {

using namespace agentharness;

// Pids of the live processes one of whose arguments is `path`. A script runs as its
// interpreter, so its processes are found by their command line, not their executable (the
// agent's orphan clean-up matches them the same way).
std::vector<pid_t> ProcessesNaming(const fs::path& path) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(e.path() / "cmdline");
    bool names = false;
    for (size_t start = 0; start < cmdline.size();) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      if (cmdline.compare(start, end - start, path.string()) == 0) names = true;
      start = end + 1;
    }
    if (!names) continue;
    const std::string stat_text = ReadFile(e.path() / "stat");
    const auto close = stat_text.rfind(')');
    if (close != std::string::npos && close + 2 < stat_text.size() && stat_text[close + 2] == 'Z') continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

// Metadata that gives every plugin the desired state `state`.
std::string Metadata(const std::string& state) {
  return InstanceMetadata(fmt::format(R"({{"name": "", "desiredState": "{}"}})", state));
}

class PythonPluginTest : public AgentProcessTest {
 protected:
  void SetUp() override {
    AgentProcessTest::SetUp();
    // The Python plugin's folder, copied whole: the program imports its modules from beside it.
    fs::copy(BuildDir() + "/python-plugin", dir / "python", fs::copy_options::recursive);
    python = dir / "python" / "kelvane-python-plugin";
    fs::create_directories(dir / "tmp");
  }
  void TearDown() override {
    for (pid_t pid : ProcessesNaming(python)) ::kill(pid, SIGKILL);
    AgentProcessTest::TearDown();
  }

  void WriteMetadata(const std::string& state) {
    WriteWhole(dir / "metadata.json", Metadata(state));
  }

  // The status record's entry of each plugin (empty before the first pass wrote it).
  std::map<std::string, nlohmann::json> Record() {
    std::map<std::string, nlohmann::json> out;
    auto doc = nlohmann::json::parse(ReadFile(dir / "status.json"), nullptr, false);
    if (!doc.is_object() || !doc["plugins"].is_array()) return out;
    for (const auto& e : doc["plugins"]) out[e.value("name", "")] = e;
    return out;
  }
  bool Reports(const std::string& plugin, const std::string& status, pid_t pid) {
    return Eventually([&] {
      auto r = Record();
      const auto& e = r[plugin];
      return e.is_object() && e.value("status", "") == status && e.value("version", "") == "1.0.0" &&
             e.value("message", "").starts_with(status + " since ") && e["pid"] == pid;
    });
  }

  // The plugin's one process (0 while there is none or more than one).
  pid_t OnlyProcess(const fs::path& program, bool script) {
    pid_t pid = 0;
    Eventually([&] {
      auto pids = script ? ProcessesNaming(program) : ProcessesOf(program);
      pid = pids.size() == 1 ? pids[0] : 0;
      return pid != 0;
    });
    return pid;
  }

  // Starts `argv` with this process's environment (less any cookie it may have) and `extra_env`,
  // standard output and error into the files `out` and `err`.
  pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env, const fs::path& out,
              const fs::path& err) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("KELVANE_PLUGIN_COOKIE")) env.emplace_back(*e);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return agentharness::Spawn(std::move(argv), std::move(env), out, err, /*truncate=*/true);
  }

  // The one process run by the agent that names `script` (the interpreter's, a test decoy aside).
  pid_t OnlyProcessOf(const fs::path& script) {
    pid_t pid = 0;
    Eventually([&] {
      std::vector<pid_t> mine;
      for (pid_t p : ProcessesNaming(script)) {
        if (ReadFile(fmt::format("/proc/{}/cmdline", p)).starts_with(std::string("/usr/bin/python3\0", 17) + script.string())) {
          mine.push_back(p);
        }
      }
      pid = mine.size() == 1 ? mine[0] : 0;
      return pid != 0;
    });
    return pid;
  }

  std::vector<std::string> SocketFolders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "tmp")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path python;
};

TEST_F(PythonPluginTest, TheAgentSupervisesThePythonPluginBesideTheCppOne) {
  CopyExamplePlugins({"cppexample"});
  WriteMetadata("ENABLED");
  WriteAgentConfig(1, 5, 10, fmt::format("  cppexample:\n    exec: {0}/cppexample\n"
                                         "  python:\n    exec: {1}\n",
                                         dir.string(), python.string()));
  // The plugins make their socket folders under the TMPDIR they inherit.
  const pid_t agent = StartAgent({"TMPDIR=" + (dir / "tmp").string()});

  // Launch and status: both run, and later passes find them running with their versions.
  ASSERT_TRUE(LogHas("started plugin:[cppexample]")) << Log() << Stderr();
  ASSERT_TRUE(LogHas("started plugin:[python]")) << Log() << Stderr();
  const pid_t cpp1 = OnlyProcess(dir / "cppexample", false);
  const pid_t py1 = OnlyProcess(python, true);
  ASSERT_NE(cpp1, 0);
  ASSERT_NE(py1, 0);
  EXPECT_TRUE(Reports("cppexample", "running", cpp1)) << ReadFile(dir / "status.json");
  EXPECT_TRUE(Reports("python", "running", py1)) << ReadFile(dir / "status.json");
  // The Python plugin's JSON line arrives at its own level (a plain line would be debug, below
  // the plugin loggers' info level) with its key/value pair.
  EXPECT_TRUE(LogHas("[INFO ]")) << Log();
  EXPECT_TRUE(LogHas("python.kelvane-python-plugin: example plugin started starts=1")) << Log();

  // A plugin killed behind the agent's back is relaunched at a later pass, each of the two.
  ::kill(py1, SIGKILL);
  ASSERT_TRUE(LogHas("relaunch plugin:[python]")) << Log();
  ASSERT_TRUE(LogHas("started plugin:[python]", 2)) << Log();
  ::kill(cpp1, SIGKILL);
  ASSERT_TRUE(LogHas("relaunch plugin:[cppexample]")) << Log();
  ASSERT_TRUE(LogHas("started plugin:[cppexample]", 2)) << Log();
  const pid_t py2 = OnlyProcess(python, true);
  const pid_t cpp2 = OnlyProcess(dir / "cppexample", false);
  ASSERT_NE(py2, 0);
  ASSERT_NE(cpp2, 0);
  EXPECT_NE(py2, py1);
  EXPECT_NE(cpp2, cpp1);
  EXPECT_TRUE(Reports("python", "running", py2)) << ReadFile(dir / "status.json");

  // Desired Disable stops both (the processes stay), desired Enable starts the same processes.
  WriteMetadata("DISABLED");
  ASSERT_TRUE(LogHas("plugin:[python] stopped.")) << Log();
  ASSERT_TRUE(LogHas("plugin:[cppexample] stopped.")) << Log();
  EXPECT_TRUE(Reports("python", "stopped", py2)) << ReadFile(dir / "status.json");
  EXPECT_TRUE(LogHas("python.kelvane-python-plugin: example plugin stopped")) << Log();
  WriteMetadata("ENABLED");
  ASSERT_TRUE(LogHas("plugin:[python] started.")) << Log();
  ASSERT_TRUE(LogHas("plugin:[cppexample] started.")) << Log();
  EXPECT_TRUE(Reports("python", "running", py2)) << ReadFile(dir / "status.json");
  EXPECT_EQ(ProcessesNaming(python), std::vector<pid_t>{py2});
  EXPECT_EQ(ProcessesOf(dir / "cppexample"), std::vector<pid_t>{cpp2});

  // Stopping the agent asks both to stop and then ends them (neither is whitelisted).
  EXPECT_EQ(StopAgent(agent), 0) << Log() << Stderr();
  EXPECT_TRUE(Eventually([&] { return ProcessesNaming(python).empty(); })) << Log();
  EXPECT_TRUE(Eventually([&] { return ProcessesOf(dir / "cppexample").empty(); })) << Log();
  EXPECT_NE(Log().find("Plugin python process has exited."), std::string::npos) << Log();
}

// Reattachable script plugins across agent restarts: the Python plugin (a script with "#!") and
// the same plugin configured as an interpreter with the script as argument keep their
// processes across a stop and start of the real agent, and after a crash of the agent (SIGKILL)
// the next agent ends the leftovers of a plugin that is not reattachable before it launches it
// again. Other processes of the same interpreter, one naming the plugin's script, and a
// `tail -f` of the interpreter are never signalled: at launch, relaunch or restart.
TEST_F(PythonPluginTest, ScriptPluginsKeepTheirProcessesAcrossAgentRestarts) {
  CopyExamplePlugins({"cppexample"});
  fs::copy(BuildDir() + "/python-plugin", dir / "python2", fs::copy_options::recursive);
  const fs::path python2 = dir / "python2" / "kelvane-python-plugin";
  // veltra-fleethub goes by its public name in the metadata.
  std::string metadata = Metadata("ENABLED");
  const std::string entry = R"({"name": "", "desiredState": "ENABLED"})";
  metadata.replace(metadata.find(entry), entry.size(),
                   entry + R"(, {"name": "Fleet Hub Agent", "desiredState": "ENABLED"})");
  WriteWhole(dir / "metadata.json", metadata);
  WriteAgentConfig(1, 5, 10, fmt::format("  cppexample:\n    exec: {0}/cppexample\n"
                                         "  example:\n    exec: {1}\n"
                                         "  veltra-fleethub:\n    exec: /usr/bin/python3\n    args: [\"{2}\"]\n",
                                         dir.string(), python.string(), python2.string()));
  // Decoys: the interpreter running something else while naming the plugin's script, and a
  // tail of the interpreter's file.
  std::vector<pid_t> decoys;
  decoys.push_back(Spawn({"/usr/bin/python3", "-c", "import time; time.sleep(1000)", python2.string()}, {},
                         dir / "decoy1.out", dir / "decoy1.err"));
  decoys.push_back(Spawn({"/usr/bin/tail", "-f", "/usr/bin/python3"}, {}, "/dev/null", dir / "decoy2.err"));
  // The decoys are this test's children: alive while not yet ended (not even as zombies).
  auto alive = [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; };
  auto recorded = [&](const std::string& name) {
    auto doc = nlohmann::json::parse(ReadFile(dir / "reattach" / name), nullptr, false);
    return doc.is_object() && doc["pid"].is_number_integer() ? doc["pid"].get<pid_t>() : 0;
  };

  pid_t agent = StartAgent();
  ASSERT_TRUE(LogHas("started plugin:[example]")) << Log() << Stderr();
  ASSERT_TRUE(LogHas("started plugin:[veltra-fleethub]")) << Log() << Stderr();
  ASSERT_TRUE(LogHas("started plugin:[cppexample]")) << Log() << Stderr();
  const pid_t ex = OnlyProcess(python, true);
  ASSERT_NE(ex, 0);
  EXPECT_EQ(recorded("example"), ex);
  // Killed behind the agent's back, the interpreter-run plugin is relaunched (a clean-up runs
  // before the launch).
  const pid_t fh1 = OnlyProcessOf(python2);
  ASSERT_NE(fh1, 0);
  ::kill(fh1, SIGKILL);
  ASSERT_TRUE(LogHas("relaunch plugin:[veltra-fleethub]")) << Log();
  ASSERT_TRUE(LogHas("started plugin:[veltra-fleethub]", 2)) << Log();
  const pid_t fh = OnlyProcessOf(python2);
  ASSERT_NE(fh, 0);
  EXPECT_EQ(recorded("veltra-fleethub"), fh);
  for (pid_t d : decoys) EXPECT_TRUE(alive(d)) << d;

  // A stop leaves the reattachable two; the next agent adopts them.
  EXPECT_EQ(StopAgent(agent), 0) << Log();
  EXPECT_EQ(::kill(ex, 0), 0);
  EXPECT_EQ(::kill(fh, 0), 0);
  agent = StartAgent();
  ASSERT_TRUE(LogHas("started plugin:[example]", 2)) << Log() << Stderr();
  ASSERT_TRUE(LogHas("started plugin:[veltra-fleethub]", 3)) << Log() << Stderr();
  ASSERT_TRUE(LogHas("started plugin:[cppexample]", 2)) << Log() << Stderr();
  EXPECT_EQ(ProcessesNaming(python), std::vector<pid_t>{ex});
  EXPECT_EQ(OnlyProcessOf(python2), fh);
  EXPECT_EQ(Count(Log(), "reattach config found"), 2u) << Log();
  for (pid_t d : decoys) EXPECT_TRUE(alive(d)) << d;

  // A crash of the agent: the next one ends what it left of the plugin it cannot reattach,
  // before launching it again, and adopts the others.
  const pid_t cpp = OnlyProcess(dir / "cppexample", false);
  ASSERT_NE(cpp, 0);
  ::kill(agent, SIGKILL);
  Reap(agent);
  EXPECT_EQ(::kill(cpp, 0), 0);
  agent = StartAgent();
  ASSERT_TRUE(LogHas("started plugin:[cppexample]", 3)) << Log() << Stderr();
  ASSERT_TRUE(LogHas("started plugin:[example]", 3)) << Log() << Stderr();
  ASSERT_TRUE(LogHas("started plugin:[veltra-fleethub]", 4)) << Log() << Stderr();
  const std::string log = Log();
  const size_t killed = log.find(fmt::format("killing orphaned pid: {} path : {}/cppexample", cpp, dir.string()));
  ASSERT_NE(killed, std::string::npos) << log;
  EXPECT_LT(killed, log.rfind("started plugin:[cppexample]"));
  EXPECT_TRUE(Eventually([&] { return ::kill(cpp, 0) != 0; }));
  EXPECT_EQ(ProcessesNaming(python), std::vector<pid_t>{ex});
  EXPECT_EQ(OnlyProcessOf(python2), fh);
  // Nothing but the crashed agent's leftover was ever signalled.
  EXPECT_EQ(Count(log, "killing orphaned"), 1u) << log;
  for (pid_t d : decoys) EXPECT_TRUE(alive(d)) << d;
  EXPECT_EQ(StopAgent(agent), 0) << Log();
  for (pid_t d : decoys) {
    ::kill(d, SIGKILL);
    ::waitpid(d, nullptr, 0);
  }
  for (pid_t pid : ProcessesNaming(python2)) ::kill(pid, SIGKILL);
}

// plugins/try.sh, the guide's way to try a plugin by hand, runs the agent on one plugin.
TEST_F(PythonPluginTest, TheTryScriptRunsTheAgentOnOnePlugin) {
  const pid_t agent = Spawn({std::string(KELVANE_TEST_SOURCE_DIR) + "/plugins/try.sh", python.string(), "python"},
                            {"TRY_DIR=" + (dir / "try").string(), "BUILD_DIR=" + BuildDir(),
                             "TMPDIR=" + (dir / "tmp").string()},
                            dir / "try.out", dir / "try.err");
  agents.push_back(agent);
  auto err_has = [&](const std::string& text) {
    return Eventually([&] { return ReadFile(dir / "try.err").find(text) != std::string::npos; });
  };
  ASSERT_TRUE(err_has("started plugin:[python]")) << ReadFile(dir / "try.err");
  EXPECT_TRUE(err_has("example plugin started")) << ReadFile(dir / "try.err");
  const pid_t plugin = OnlyProcess(python, true);
  ASSERT_NE(plugin, 0);

  // The metadata file it made switches the plugin off.
  std::string metadata = ReadFile(dir / "try" / "metadata.json");
  const size_t at = metadata.find("ENABLED");
  ASSERT_NE(at, std::string::npos) << metadata;
  metadata.replace(at, 7, "DISABLED");
  WriteWhole(dir / "try" / "metadata.json", metadata);
  ASSERT_TRUE(err_has("plugin:[python] stopped.")) << ReadFile(dir / "try.err");
  EXPECT_EQ(ProcessesNaming(python), std::vector<pid_t>{plugin});

  EXPECT_EQ(StopAgent(agent), 0) << ReadFile(dir / "try.err");
  EXPECT_TRUE(Eventually([&] { return ProcessesNaming(python).empty(); }));
}

// The agent's plugin host client on the Python plugin, as the agent drives every plugin.
class PythonPluginHostTest : public PythonPluginTest {
 protected:
  pluginhost::PluginHostConfig Launch(std::shared_ptr<pluginhost::testing::RecordingLogger> log) {
    pluginhost::PluginHostConfig c;
    c.command = pluginhost::Command{python.string(), {python.string()}, {"TMPDIR=" + (dir / "tmp").string()}, true};
    c.allowed_protocols = pluginkit::AllowedProtocols();
    c.logger = std::move(log);
    return c;
  }
};

TEST_F(PythonPluginHostTest, AnswersTheThreeCallsLogsJSONAndExitsOnShutdown) {
  using base::LogLevel;
  auto log = std::make_shared<pluginhost::testing::RecordingLogger>("plugin");
  pluginhost::PluginHostClient client(Launch(log));
  auto plugin = client.Dispense("AgentPlugin");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();

  // notStarted -> (a stop refused) -> running -> stopped -> running
  auto status = (*plugin)->Status();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, (pluginkit::PluginStatus{"example-python", "1.0.0", "notStarted", {}}));
  auto stopped = (*plugin)->Stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_FALSE(*stopped);
  for (const char* want : {"running", "stopped", "running"}) {
    auto done = std::string(want) == "running" ? (*plugin)->Start() : (*plugin)->Stop();
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_TRUE(*done);
    status = (*plugin)->Status();
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->status, want);
    ASSERT_EQ(status->messages.size(), 1u);
    EXPECT_TRUE(status->messages[0].starts_with(std::string(want) + " since ")) << status->messages[0];
  }
  // Starting a running plugin changes nothing.
  auto again = (*plugin)->Start();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);

  // Its JSON lines arrive at their levels under the program's name, with their pairs.
  using pluginhost::testing::Entry;
  ASSERT_TRUE(log->WaitFor([](const std::vector<Entry>& es) {
    return std::count_if(es.begin(), es.end(), [](const Entry& e) { return e.message == "example plugin started"; }) == 2;
  }));
  const auto entries = log->Entries();
  auto find = [&](const std::string& m) {
    return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.message == m; });
  };
  ASSERT_NE(find("example plugin started"), entries.end());
  EXPECT_EQ(find("example plugin started")->logger, "plugin.kelvane-python-plugin");
  EXPECT_EQ(find("example plugin started")->level, LogLevel::kInfo);
  EXPECT_EQ(find("example plugin started")->Get("starts"), "1");
  ASSERT_NE(find("stop requested before any start"), entries.end());
  EXPECT_EQ(find("stop requested before any start")->level, LogLevel::kWarn);
  ASSERT_NE(find("status requested"), entries.end());
  EXPECT_EQ(find("status requested")->level, LogLevel::kTrace);
  // It serves the stdio stream the agent opens.
  EXPECT_TRUE(log->WithMessage("stdio service not available, stdout/stderr syncing unavailable").empty());

  // Shutdown: it exits on its own (no SIGKILL) with status 0 and removes its socket folder.
  const pid_t pid = client.Pid();
  ASSERT_EQ(SocketFolders().size(), 1u);
  client.Kill();
  EXPECT_FALSE(client.Killed());
  EXPECT_TRUE(client.Exited());
  EXPECT_TRUE(log->WithMessage("plugin failed to exit gracefully").empty());
  auto exited = log->WithMessage("plugin process exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].Get("error"), "");  // exit status 0
  EXPECT_TRUE(ProcessesNaming(python).empty()) << pid;
  EXPECT_TRUE(SocketFolders().empty());
}

TEST_F(PythonPluginHostTest, ALaterAgentReattachesToIt) {
  std::optional<pluginkit::ReattachRecord> record;
  {
    pluginhost::PluginHostClient first(Launch(std::make_shared<pluginhost::testing::RecordingLogger>()));
    auto plugin = first.Dispense("AgentPlugin");
    ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
    ASSERT_TRUE((*plugin)->Start().has_value());
    record = first.ReattachConfig();
  }  // an agent that went away without killing its plugin: the plugin's pipes are closed now
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(ProcessesNaming(python), std::vector<pid_t>{record->pid});

  auto log = std::make_shared<pluginhost::testing::RecordingLogger>();
  pluginhost::PluginHostConfig config;
  config.reattach = record;
  config.allowed_protocols = pluginkit::AllowedProtocols();
  config.logger = log;
  pluginhost::PluginHostClient client(config);
  auto plugin = client.Dispense("AgentPlugin");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
  // It still answers, and still logs (into a closed pipe) without failing the call.
  auto status = (*plugin)->Status();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->status, "running");
  auto stopped = (*plugin)->Stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_TRUE(*stopped);

  client.Kill();
  EXPECT_FALSE(client.Killed());
  EXPECT_TRUE(Eventually([&] { return ProcessesNaming(python).empty(); }));
  EXPECT_TRUE(SocketFolders().empty());
}

// The plugin started by hand: it refuses to run without the agent's cookie, and with it
// prints the handshake line, logs JSON lines and ends on SIGTERM.
class PythonPluginByHandTest : public PythonPluginTest {
 protected:
  struct Run {
    int status = -1;
    std::string out, err;
  };

  // Runs the plugin with `extra_env` added to this process's environment. With `handshake`,
  // waits for its first line of standard output and then sends SIGTERM.
  Run RunPlugin(const std::vector<std::string>& extra_env, bool handshake) {
    std::vector<std::string> env = {"TMPDIR=" + (dir / "tmp").string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const pid_t pid = Spawn({python.string()}, env, dir / "out", dir / "err");
    if (handshake) {
      // A plugin that never prints its line is ended by the SIGTERM below all the same.
      EXPECT_TRUE(Eventually([&] { return ReadFile(dir / "out").find('\n') != std::string::npos; }))
          << ReadFile(dir / "err");
      ::kill(pid, SIGTERM);
    }
    // A plugin that ought to have ended but serves on is killed, and the run fails.
    int wait_status = 0;
    if (!Eventually([&] { return ::waitpid(pid, &wait_status, WNOHANG) == pid; }, std::chrono::seconds(30))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
    }
    Run r;
    r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    r.out = ReadFile(dir / "out");
    r.err = ReadFile(dir / "err");
    return r;
  }
};

TEST_F(PythonPluginByHandTest, WithoutTheAgentsCookieItRefusesToRun) {
  const std::string builtin = base::Settings{}.plugin_cookie_value;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"KELVANE_PLUGIN_COOKIE=00000000-0000-4000-8000-000000000000"},
      {"KELVANE_PLUGIN_COOKIE=" + builtin.substr(1)},
      // The agent's cookie overridden: the built-in one no longer opens the door.
      {"KELVANE_PLUGIN_COOKIE_VALUE=0A1B2C3D-0000-4000-8000-00000000000F", "KELVANE_PLUGIN_COOKIE=" + builtin},
  };
  for (const auto& env : cases) {
    const std::string what = fmt::format("{}", fmt::join(env, " "));
    Run r = RunPlugin(env, false);
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_TRUE(r.err.starts_with("This program is a Kelvane plugin.")) << what << ": " << r.err;
  }
}

TEST_F(PythonPluginByHandTest, WithTheCookieItPrintsTheHandshakeLineAndEndsOnSigterm) {
  const std::string builtin = base::Settings{}.plugin_cookie_value;
  const std::string other = "0A1B2C3D-0000-4000-8000-00000000000F";
  const std::vector<std::vector<std::string>> cases = {
      {"KELVANE_PLUGIN_COOKIE=" + builtin, "PLUGIN_PROTOCOL_VERSIONS=1"},
      {"KELVANE_PLUGIN_COOKIE_VALUE=" + other, "KELVANE_PLUGIN_COOKIE=" + other},
  };
  for (const auto& env : cases) {
    const std::string what = fmt::format("{}", fmt::join(env, " "));
    Run r = RunPlugin(env, true);
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    const std::string prefix = "1|1|unix|" + (dir / "tmp").string() + "/kelvane-plugin-";
    EXPECT_TRUE(r.out.starts_with(prefix)) << r.out;
    EXPECT_TRUE(r.out.ends_with("/plugin.sock|grpc\n")) << r.out;
    EXPECT_EQ(Count(r.out, "\n"), 1u) << r.out;
    // Every standard-error line is a JSON entry of the form the agent reads.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(j.is_object()) << line;
      EXPECT_TRUE(j["@level"].is_string() && j["@message"].is_string()) << line;
      // "2026-12-15T10:20:30.123456+00:00": six fraction digits and a signed hh:mm zone.
      const std::string t = j.value("@timestamp", "");
      EXPECT_TRUE(t.size() == 32 && t[19] == '.' && (t[26] == '+' || t[26] == '-') && t[29] == ':') << line;
    }
    EXPECT_NE(r.err.find("plugin shutting down"), std::string::npos) << r.err;
    EXPECT_TRUE(SocketFolders().empty()) << what;
  }
}

}  // namespace
