// Plugin instances against real processes: the example plugin, the fixture plugin, and the
// sudo and systemd-run stand-ins.
#include "agent/instance.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "agent/executor.h"
#include "agent/orphans.h"
#include "agent/reattach.h"
#include "pluginkit/plugin.h"
#include "plugin_env.h"
#include "pluginhost/client.h"
#include "pluginhost/recording_logger.h"

namespace agent {
namespace {

using testing_support::Alive;
using testing_support::Slurp;
using testing_support::WaitEnded;

class PluginInstanceTest : public testing_support::PluginWorld {
 protected:
  PluginOptions Options() {
    PluginOptions o;
    o.stopping = [this] { return stopping.load(); };
    o.plugin_logger = [this](const std::string&) { return plugin_log; };
    return o;
  }
  // Processes that run `exec` now (none is protected).
  std::vector<OrphanProcess> Running(const std::string& exec, const std::string& user = "root") {
    OrphanOptions o;
    o.protected_pids = [] { return std::vector<pid_t>{}; };
    return FindProcessByPath(exec, user, o);
  }

  std::atomic<bool> stopping{false};
  std::shared_ptr<pluginhost::testing::RecordingLogger> plugin_log =
      std::make_shared<pluginhost::testing::RecordingLogger>("Example");
};

TEST_F(PluginInstanceTest, ExamplePluginRunsSavesItsRecordAndIsKilledOnce) {
  PluginConfig cfg;
  cfg.Exec = example;
  auto p = NewPlugin("Example", cfg, false, Options());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(log.Has("creating plugin:[Example], elevated: false, runas: , exe: " + example)) << log.Dump();
  EXPECT_EQ((*p)->Config(), cfg);

  // The record: exact layout, naming the launched process and its socket.
  auto record = getReattachConfig("example");
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(Slurp(dir + "/reattach/example"),
            fmt::format(R"({{"protocol":"grpc","pid":{},"addr":{{"network":"unix","address":"{}"}}}})", record->pid,
                        record->address));
  ASSERT_EQ(Running(example).size(), 1u);
  EXPECT_EQ(Running(example)[0].pid, record->pid);

  auto started = (*p)->Start();
  ASSERT_TRUE(started.has_value() && *started);
  auto status = (*p)->Status();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->status, "running");
  EXPECT_TRUE(stopPlugin("Example", **p));
  EXPECT_TRUE(log.Has("plugin:[Example] stopped.")) << log.Dump();
  EXPECT_TRUE(startPlugin("Example", **p));
  EXPECT_TRUE(log.Has("plugin:[Example] started.")) << log.Dump();

  // Reattaching rewrites the same record and reaches the same process.
  const std::string bytes = Slurp(dir + "/reattach/example");
  auto again = reattachPlugin("Example", cfg, Options());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(Slurp(dir + "/reattach/example"), bytes);
  EXPECT_EQ((*again)->Status()->status, "running");

  int pidfd = pluginhost::OpenPidfd(record->pid);
  (*p)->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
  EXPECT_TRUE(WaitEnded(pidfd));
  ::close(pidfd);
  EXPECT_TRUE((*p)->Exited());
  EXPECT_EQ(log.Count("Plugin Example process has exited."), 1u) << log.Dump();
  EXPECT_EQ(log.Count(fmt::format("killing pid with ppid: {} with signal SigKillPGID", record->pid)), 1u);

  // The process is reaped: a second kill signals nothing, whatever now holds that pid.
  (*p)->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
  EXPECT_EQ(log.Starting("killing pid").size(), 1u) << log.Dump();
  EXPECT_EQ(log.Count("Plugin Example process has exited."), 2u);
}

TEST_F(PluginInstanceTest, AReattachedHandleThatOutlivesItsKillTimeoutGetsTheClientsKill) {
  PluginConfig cfg;
  cfg.Exec = example;
  auto first = NewPlugin("example", cfg, false, Options());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto record = getReattachConfig("example");
  ASSERT_TRUE(record.has_value());
  first->reset();  // an agent that went away and left its whitelisted plugin running

  auto p = reattachPlugin("example", cfg, Options());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(log.Has("reattaching plugin:[example], elevated: false, runas: , exe: " + example));
  int pidfd = pluginhost::OpenPidfd(record->pid);
  // Nothing of this agent launched it: the executor has no process to signal.
  (*p)->Kill(std::chrono::seconds(1), ExecSignal::SigKillPGID);
  EXPECT_TRUE(log.Has("Plugin example process is not cleaned up properly.")) << log.Dump();
  EXPECT_TRUE(log.Starting("killing pid").empty());
  EXPECT_TRUE(WaitEnded(pidfd));  // the client's Shutdown ended it
  ::close(pidfd);
}

TEST_F(PluginInstanceTest, AReattachRecordNamingAnotherLiveProcessIsRefusedWithoutASignal) {
  // A listening socket at the recorded address, so the dial alone would succeed.
  const std::string sock = dir + "/s.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, sock.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  auto other = Start({"/bin/sleep", "1000"});
  for (const std::string& address : {sock, dir + "/nothing.sock"}) {
    SCOPED_TRACE(address);
    saveReattachConfig("example", pluginkit::ReattachRecord{"grpc", "unix", address, other.pid});
    PluginConfig cfg;
    cfg.Exec = example;
    auto p = reattachPlugin("example", cfg, Options());
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), "Reattachment process not found");
    EXPECT_TRUE(log.Has("error reattaching plugin[example] Reattachment process not found")) << log.Dump();
    EXPECT_TRUE(Alive(other.pid));
  }
  ::close(lfd);
  ::close(other.pidfd);
}

TEST_F(PluginInstanceTest, StartNewPluginOutcomes) {
  struct Case {
    std::string mode;
    bool handle;
    std::string error;
    bool running;
  };
  const std::vector<Case> cases = {
      {"serve", true, "", true},
      {"start-fails", true, "rpc error: code = Unknown desc = start failed on purpose", true},
      {"start-false", false, "plugin:[fx] failed to start", false},
      {"exit", false, "plugin exited before we could connect", false},
      {"line", false, "Failed to start plugin: \n\nPlease ensure all prerequisites for this plugin are met.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    PluginConfig cfg;
    cfg.Exec = fixture;
    cfg.Args = {c.mode};
    StartedPlugin r = startNewPlugin("fx", cfg, Options());
    EXPECT_EQ(r.plugin != nullptr, c.handle);
    EXPECT_EQ(r.error ? r.error->message() : "", c.error);
    // A child that failed its handshake has been sent SIGKILL; it may take a moment to go.
    EXPECT_TRUE(Eventually([&] { return Running(fixture).size() == (c.running ? 1u : 0u); }));
    if (r.plugin) {
      r.plugin->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
      EXPECT_TRUE(r.plugin->Exited());
    }
  }
  EXPECT_TRUE(log.Has("plugin:[fx] failed to start. err: rpc error: code = Unknown desc = start failed on purpose"));
  EXPECT_TRUE(log.Has("error creating plugin[fx] plugin exited before we could connect"));
  EXPECT_TRUE(Running(fixture).empty());
}

TEST_F(PluginInstanceTest, NoLaunchSlipsPastTheStop) {
  PluginConfig cfg;
  cfg.Exec = fixture;
  cfg.Args = {"serve"};
  stopping = true;
  auto p = NewPlugin("fx", cfg, false, Options());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "skipping creating plugin:[fx] as agent is stopping");
  EXPECT_TRUE(log.Starting("creating plugin").empty());

  // The stop begins while the plugin is being launched.
  PluginOptions o = Options();
  o.plugin_logger = [this](const std::string&) {
    stopping = true;
    return plugin_log;
  };
  for (std::string name : {"fx", "example"}) {
    SCOPED_TRACE(name);
    stopping = false;
    auto late = NewPlugin(name, cfg, false, o);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message(), "skipping creating plugin:[" + name + "] as agent is stopping");
  }
  // The whitelisted one outlives the agent, with its record for the next agent.
  auto left = Running(fixture);
  ASSERT_EQ(left.size(), 1u);
  auto record = getReattachConfig("example");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pid, left[0].pid);
  EXPECT_TRUE(killOrphans("example", cfg).has_value());
  EXPECT_TRUE(Running(fixture).empty());

  // And a plugin refuses to start once the stop has begun.
  stopping = false;
  auto live = NewPlugin("fx", cfg, false, Options());
  ASSERT_TRUE(live.has_value());
  stopping = true;
  auto started = (*live)->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "skipping start plugin:[fx] as agent is stopping");
  (*live)->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
}

TEST_F(PluginInstanceTest, AnExecThatWouldBeAnOptionIsRefused) {
  for (std::string exec : {"", "-u", "--help"}) {
    for (bool elevated : {false, true}) {
      PluginConfig cfg;
      cfg.Exec = exec;
      cfg.Elevated = elevated;
      auto p = NewPlugin("odd", cfg, false, Options());
      ASSERT_FALSE(p.has_value());
      EXPECT_NE(p.error().message().find("plugin:[odd]"), std::string::npos) << p.error().message();
    }
  }
  EXPECT_TRUE(log.Starting("creating plugin").empty());
}

TEST_F(PluginInstanceTest, SudoFormsKeepOnlyTheVariablesSudoersKeeps) {
  const std::string scoperun = Copy(fixture, "scoperun");
  struct Case {
    std::string exec;
    bool elevated;
    std::string runas;
    std::string sudo_line;  // as the stand-in records it
    bool scoped;
  };
  const std::vector<Case> cases = {
      {fixture, true, "", "/usr/bin/sudo -n " + fixture + " serve (as root)", false},
      {fixture, false, "nobody", "/usr/bin/sudo -u nobody " + fixture + " serve (as nobody)", false},
      {scoperun, true, "", "/usr/bin/sudo -n " + fake_systemd_run + " -G --unit scoperun --scope --slice=kelvane.slice " +
                               scoperun + " serve (as root)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sudo_line);
    PluginConfig cfg;
    cfg.Exec = c.exec;
    cfg.Elevated = c.elevated;
    cfg.RunAs = c.runas;
    cfg.Args = {"serve"};

    // A stock sudoers: the reset environment lacks the cookie, the plugin exits at once.
    std::filesystem::remove(dir + "/sudo.keep");
    std::filesystem::remove(dir + "/sudo.log");
    log.Clear();
    StartedPlugin r = startNewPlugin("fx", cfg, Options());
    ASSERT_EQ(r.plugin, nullptr);
    EXPECT_EQ(r.error->message(), "plugin exited before we could connect");
    EXPECT_EQ(log.Starting("plugin:[fx] runs through sudo and exited before its handshake").size(), 1u) << log.Dump();
    EXPECT_NE(log.Dump().find(R"(Defaults env_keep += "KELVANE_PLUGIN_COOKIE PLUGIN_MIN_PORT PLUGIN_MAX_PORT PLUGIN_PROTOCOL_VERSIONS")"),
              std::string::npos);
    EXPECT_EQ(Slurp(dir + "/sudo.log"), c.sudo_line + "\n");

    // With the README's line the same plugin runs, and is killed through sudo with its group.
    std::ofstream(dir + "/sudo.keep") << "KELVANE_PLUGIN_COOKIE\nPLUGIN_MIN_PORT\nPLUGIN_MAX_PORT\nPLUGIN_PROTOCOL_VERSIONS\n";
    std::filesystem::remove(dir + "/sudo.log");
    r = startNewPlugin("fx", cfg, Options());
    ASSERT_NE(r.plugin, nullptr) << (r.error ? r.error->message() : "");
    ASSERT_FALSE(r.error.has_value()) << r.error->message();
    // The stand-in runs everything as root: the launcher and the plugin.
    EXPECT_EQ(Running(c.exec).size(), 2u);
    r.plugin->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
    EXPECT_TRUE(r.plugin->Exited());
    auto kills = log.Starting("killing elevated pid: -");
    ASSERT_EQ(kills.size(), 1u) << log.Dump();
    int pid = 0;
    ASSERT_EQ(std::sscanf(kills[0].c_str(), "killing elevated pid: -%d with signal SigKillPGID", &pid), 1);
    EXPECT_NE(Slurp(dir + "/sudo.log").find(fmt::format("/usr/bin/sudo -n /usr/bin/kill -9 -- -{} (as root)", pid)),
              std::string::npos)
        << Slurp(dir + "/sudo.log");
    if (c.scoped) {
      EXPECT_NE(Slurp(dir + "/systemd-run.log").find("--scope"), std::string::npos);
    }
    EXPECT_TRUE(Eventually([&] { return Running(c.exec).empty(); }));
  }
}

TEST_F(PluginInstanceTest, GroupKillReachesTheWholeTreeThroughTheClient) {
  // A "plugin" that starts a child of its own, announces an address nobody serves, and waits.
  const std::string child_file = dir + "/child";
  PluginConfig cfg;
  Executor ex(false, "");
  const auto& cmd = ex.command("/bin/sh", {"-c", "/bin/sleep 1000 & echo $! > " + child_file +
                                                    "; echo '1|1|unix|" + dir + "/none.sock|grpc'; wait"});
  pluginhost::PluginHostConfig hc;
  hc.command = cmd;
  hc.allowed_protocols = pluginkit::AllowedProtocols();
  hc.logger = plugin_log;
  auto client = std::make_shared<pluginhost::PluginHostClient>(hc);
  ex.setProcess(client);
  ASSERT_FALSE(client->Connect().has_value());  // the handshake passed; the dial failed
  pid_t leader = client->Pid();
  ASSERT_GT(leader, 1);
  pid_t grandchild = std::atoi(Slurp(child_file).c_str());
  ASSERT_GT(grandchild, 1);
  int gfd = pluginhost::OpenPidfd(grandchild);

  ASSERT_TRUE(ex.Kill(ExecSignal::SigKillPGID).has_value());
  EXPECT_TRUE(WaitEnded(gfd));
  ::close(gfd);
  EXPECT_TRUE(log.Has(fmt::format("killing pid with ppid: {} with signal SigKillPGID", leader)));
  client->Kill();
  EXPECT_EQ(client->Pid(), -1);
  // Reaped and forgotten: nothing is signalled, least of all "-1".
  log.Clear();
  EXPECT_TRUE(ex.Kill(ExecSignal::SigKillPGID).has_value());
  EXPECT_TRUE(log.Lines().empty()) << log.Dump();
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

TEST_F(PluginInstanceTest, AHungCallEndsAtTheOptInDeadline) {
  base::Settings s = base::GetSettings();
  s.plugin_call_timeout = "300ms";
  base::SetSettings(s);
  PluginConfig cfg;
  cfg.Exec = fixture;
  cfg.Args = {"hang-status"};
  auto p = NewPlugin("fx", cfg, false, Options());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto st = (*p)->Status();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("call timed out after 300ms: rpc error: code = DeadlineExceeded", 0), 0u)
      << st.error().message();
  // The process is alive: the health check counts it as "unknown", not as exited.
  EXPECT_FALSE((*p)->Exited());
  // Other calls still work within the deadline.
  auto started = (*p)->Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_TRUE(*started);
  (*p)->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// The pid a fixture named in its Status message ("helper=PID", "child=PID").
pid_t NotedPid(Plugin& plugin) {
  auto st = plugin.Status();
  if (!st || st->messages.empty()) return -1;
  const std::string& m = st->messages[0];
  return std::atoi(m.substr(m.find('=') + 1).c_str());
}

TEST_F(PluginInstanceTest, APluginWhoseStartAnswersFalseWhileAHelperHoldsItsPipesIsDroppedInBoundedTime) {
  PluginConfig cfg;
  cfg.Exec = fixture;
  cfg.Args = {"helper-holds-pipes"};
  auto task = std::async(std::launch::async, [&] { return startNewPlugin("fx", cfg, Options()); });
  const bool ended = task.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) {
    // Unstick the test: end every process of the fixture, the helper included.
    for (const auto& p : Running(fixture)) ::kill(p.pid, SIGKILL);
  }
  StartedPlugin r = task.get();
  EXPECT_TRUE(ended);
  EXPECT_EQ(r.plugin, nullptr);
  EXPECT_EQ(r.error ? r.error->message() : "", "plugin:[fx] failed to start");
  // The helper is outside the plugin's group and session: orphan clean-up is what ends it.
  for (const auto& p : Running(fixture)) ::kill(p.pid, SIGKILL);
}

TEST_F(PluginInstanceTest, TheGroupKillReachesAChildThePluginLeftBehindWhenItExited) {
  PluginConfig cfg;
  cfg.Exec = fixture;
  cfg.Args = {"leave-child"};
  auto p = NewPlugin("fx", cfg, false, Options());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const pid_t child = NotedPid(**p);
  ASSERT_GT(child, 1);
  const int child_fd = pluginhost::OpenPidfd(child);
  ASSERT_TRUE((*p)->Stop().has_value());  // answers, then the plugin exits
  ASSERT_TRUE(Eventually([&] { return (*p)->Exited(); }));

  // The stop sequence's kill, after the plugin is gone and reaped.
  (*p)->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
  EXPECT_TRUE(WaitEnded(child_fd));
  ::close(child_fd);
  EXPECT_TRUE(Running(fixture).empty());
}

TEST_F(PluginInstanceTest, ACallTimeoutThatIsNotAPositiveDurationFallsBackToTheDefault) {
  for (const char* text : {"", "0s", "-5s", "soon"}) {
    SCOPED_TRACE(text);
    base::Settings s = base::GetSettings();
    s.plugin_call_timeout = text;
    base::SetSettings(s);
    PluginConfig cfg;
    cfg.Exec = fixture;
    cfg.Args = {"serve"};
    log.Clear();
    auto p = NewPlugin("fx", cfg, false, Options());
    ASSERT_TRUE(p.has_value()) << p.error().message();
    auto lines = log.Starting("ignoring plugin call timeout ");
    ASSERT_EQ(lines.size(), 1u) << log.Dump();
    EXPECT_TRUE(lines[0].ends_with(", using 30s")) << lines[0];
    (*p)->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
  }
}

}  // namespace
}  // namespace agent
