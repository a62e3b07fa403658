// Plugin instances against real processes: the example plugin, the fixture plugin, and the
// sudo and systemd-run stand-ins.
#include "agent/instance.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "agent/executor.h"
#include "agent/identity.h"
#include "agent/orphans.h"
#include "agent/reattach.h"
#include "pluginkit/plugin.h"
#include "plugin_env.h"
#include "pluginhost/client.h"
#include "pluginhost/peer.h"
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
  // Processes that run `exec` now.
  std::vector<testing_support::RunningProcess> Running(const std::string& exec, const std::string& user = "root") {
    return testing_support::ProcessesNaming(exec, user);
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
  // The start time, uid and boot of the launched process follow what today's readers know.
  const auto id = pluginhost::ReadProcessIdentity("/proc", record->pid);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(Slurp(dir + "/reattach/example"),
            fmt::format(R"({{"protocol":"grpc","pid":{},"addr":{{"network":"unix","address":"{}"}},"startTime":{},"uid":0,"bootId":"{}"}})",
                        record->pid, record->address, id->start_time, CurrentBootId().value()));
  // Its launch is recorded as well, as every launch is, whitelisted or not.
  EXPECT_EQ(LaunchRecords("example"),
            (std::vector<ProcessRecord>{{record->pid, id->start_time, CurrentBootId().value(), uid_t{0}}}));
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

// A planted or stale reattach record proves nothing: whatever runs at its pid is neither adopted
// nor signalled, and the error says why. Only a record of the launched process, its start
// time, uid and this boot, is adopted.
TEST_F(PluginInstanceTest, OnlyARecordThatProvesItsProcessIsAdopted) {
  PluginConfig cfg;
  cfg.Exec = example;
  auto first = NewPlugin("example", cfg, false, Options());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto record = getReattachConfig("example");
  ASSERT_TRUE(record.has_value());
  const std::string good = Slurp(dir + "/reattach/example");
  first->reset();  // the agent went away and left its whitelisted plugin running
  auto victim = Start({"/bin/sleep", "1000"});
  auto as_nobody = Start({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sleep", "1000"});
  ASSERT_TRUE(Eventually([&] {
    auto i = pluginhost::ReadProcessIdentity("/proc", as_nobody.pid);
    return i && i->uid == 65534;
  }));
  const auto id = pluginhost::ReadProcessIdentity("/proc", record->pid).value();
  const auto nobody = pluginhost::ReadProcessIdentity("/proc", as_nobody.pid).value();
  const std::string boot = CurrentBootId().value();
  const std::string addr = fmt::format(R"("addr":{{"network":"unix","address":"{}"}})", record->address);
  struct Case {
    std::string what, text, why;
  };
  const std::vector<Case> cases = {
      {"no start time or uid", fmt::format(R"({{"protocol":"grpc","pid":{},{}}})", record->pid, addr), "it has no start time"},
      {"no boot id", fmt::format(R"({{"protocol":"grpc","pid":{},{},"startTime":{},"uid":0}})", record->pid, addr, id.start_time),
       "it has no boot id"},
      {"another boot", fmt::format(R"({{"protocol":"grpc","pid":{},{},"startTime":{},"uid":0,"bootId":"0-other-boot"}})",
                                   record->pid, addr, id.start_time),
       "it is from another boot"},
      {"another uid", fmt::format(R"({{"protocol":"grpc","pid":{},{},"startTime":{},"uid":65534,"bootId":"{}"}})",
                                  as_nobody.pid, addr, nobody.start_time, boot),
       "its uid 65534 is not the plugin's"},
      {"an unrelated live process", fmt::format(R"({{"protocol":"grpc","pid":{},{},"startTime":{},"uid":0,"bootId":"{}"}})",
                                                victim.pid, addr, id.start_time, boot),
       fmt::format("pid {} started at", victim.pid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    std::ofstream(dir + "/reattach/example", std::ios::trunc) << c.text;
    auto p = reattachPlugin("example", cfg, Options());
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().message().starts_with("not adopting the recorded process of plugin example: " + c.why))
        << p.error().message();
    EXPECT_TRUE(log.Starting("killing").empty()) << log.Dump();
    EXPECT_TRUE(Alive(record->pid) && Alive(victim.pid) && Alive(as_nobody.pid));
  }
  // A reattach folder that others can write is not believed, even with a good record in it.
  std::ofstream(dir + "/reattach/example", std::ios::trunc) << good;
  ASSERT_EQ(::chmod((dir + "/reattach").c_str(), 0777), 0);
  auto open = reattachPlugin("example", cfg, Options());
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message(), fmt::format("not adopting the recorded process of plugin example: folder \"{}/reattach\" "
                                                "can be written by others than root", dir));
  ASSERT_EQ(::chmod((dir + "/reattach").c_str(), 0755), 0);
  // The good record is adopted and written again unchanged.
  auto p = reattachPlugin("example", cfg, Options());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(Slurp(dir + "/reattach/example"), good);
  int pidfd = pluginhost::OpenPidfd(record->pid);
  (*p)->Kill(std::chrono::seconds(1), ExecSignal::SigKillPGID);
  EXPECT_TRUE(WaitEnded(pidfd));
  ::close(pidfd);
  ::close(victim.pidfd);
  ::close(as_nobody.pidfd);
}

// A file that someone other than root could replace is not run as root: the launch is refused
// before anything starts. Run as another user, the same file is that user's business.
TEST_F(PluginInstanceTest, AnExecOthersCanReplaceIsNotRunAsRoot) {
  const std::string open_dir = dir + "/open";
  std::filesystem::create_directory(open_dir);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const std::string loose = open_dir + "/plugin";
  std::filesystem::copy_file(fixture, loose);
  ASSERT_EQ(::chmod(loose.c_str(), 0777), 0);
  std::ofstream(dir + "/sudo.keep") << "KELVANE_PLUGIN_COOKIE\nPLUGIN_MIN_PORT\nPLUGIN_MAX_PORT\nPLUGIN_PROTOCOL_VERSIONS\n";
  struct Case {
    bool elevated;
    std::string runas;
    bool refused;
  };
  for (const Case& c : {Case{false, "", true}, Case{true, "", true}, Case{false, "nobody", false}}) {
    SCOPED_TRACE(c.runas + (c.elevated ? " elevated" : ""));
    PluginConfig cfg;
    cfg.Exec = loose;
    cfg.Args = {"serve"};
    cfg.Elevated = c.elevated;
    cfg.RunAs = c.runas;
    log.Clear();
    StartedPlugin r = startNewPlugin("fx", cfg, Options());
    if (c.refused) {
      ASSERT_EQ(r.plugin, nullptr);
      EXPECT_EQ(r.error->message(), "plugin:[fx] exec \"" + loose + "\" lies in folder \"" + open_dir +
                                        "\", which is not root's or can be written by group or others; refusing to run it as root");
      EXPECT_TRUE(log.Starting("creating plugin").empty()) << log.Dump();
      EXPECT_TRUE(Running(loose).empty());
    } else {
      ASSERT_NE(r.plugin, nullptr) << (r.error ? r.error->message() : "");
      r.plugin->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
    }
  }

  // A root-owned script whose interpreter others can replace: refused the same way, nothing
  // started.
  const std::string script = dir + "/script";
  std::ofstream(script) << "#!" << loose << "\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  PluginConfig cfg;
  cfg.Exec = script;
  log.Clear();
  StartedPlugin r = startNewPlugin("fx", cfg, Options());
  ASSERT_EQ(r.plugin, nullptr);
  EXPECT_EQ(r.error->message(), "plugin:[fx] exec \"" + script + "\" uses interpreter \"" + loose +
                                    "\", which lies in folder \"" + open_dir +
                                    "\", which is not root's or can be written by group or others; refusing to run it as root");
  EXPECT_TRUE(log.Starting("creating plugin").empty()) << log.Dump();
  EXPECT_TRUE(Running(loose).empty() && Running(script).empty());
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

// Each plugin has a TMPDIR of its own, on a tmpfs of its own when the agent is root: one that
// fills it leaves another's launch (and its socket folder) alone.
TEST_F(PluginInstanceTest, APluginThatFillsItsTmpdirDoesNotStopAnothersLaunch) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  base::Settings s = base::GetSettings();
  s.plugin_runtime_size = "1m";
  base::SetSettings(s);
  const std::string run = dir + "/run";
  struct Unmount {
    std::string run;
    ~Unmount() {
      for (const char* name : {"/filler", "/other"}) ::umount2((run + name).c_str(), MNT_DETACH);
    }
  } unmount{run};
  PluginConfig cfg;
  cfg.Exec = fixture;
  cfg.Args = {"serve"};
  auto filler = NewPlugin("filler", cfg, false, Options());
  ASSERT_TRUE(filler.has_value()) << filler.error().message() << log.Dump();
  {
    // The plugin writes until its TMPDIR is full.
    std::ofstream big(run + "/filler/big", std::ios::binary);
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 64 && big.write(chunk.data(), chunk.size()); ++i) big.flush();
  }
  struct statvfs full {};
  ASSERT_EQ(::statvfs((run + "/filler").c_str(), &full), 0);
  EXPECT_EQ(full.f_bavail, 0u);
  auto other = NewPlugin("other", cfg, false, Options());
  ASSERT_TRUE(other.has_value()) << other.error().message() << log.Dump();
  // Each folder is the plugin's, on a file system of its own.
  struct stat a {}, b {}, parent {};
  ASSERT_EQ(::stat((run + "/filler").c_str(), &a), 0);
  ASSERT_EQ(::stat((run + "/other").c_str(), &b), 0);
  ASSERT_EQ(::stat(run.c_str(), &parent), 0);
  EXPECT_NE(a.st_dev, b.st_dev);
  EXPECT_NE(a.st_dev, parent.st_dev);
  EXPECT_EQ(a.st_mode & 07777, 0700u);
  // The plugin's socket is in its own folder.
  auto pid = (*other)->Pid();
  ASSERT_TRUE(pid.has_value());
  std::string environ_text = Slurp(fmt::format("/proc/{}/environ", *pid));
  EXPECT_NE(environ_text.find("TMPDIR=" + run + "/other" + std::string(1, '\0')), std::string::npos);
  (*other)->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
  (*filler)->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
}

// Every launch form can be reattached: the record names the launched process (sudo for the
// elevated and run-as forms) with its identity, whatever its command line shows.
TEST_F(PluginInstanceTest, EveryLaunchFormIsReattached) {
  const std::string scoperun = Copy(fixture, "scoperun");
  std::ofstream(dir + "/sudo.keep") << "KELVANE_PLUGIN_COOKIE\nPLUGIN_MIN_PORT\nPLUGIN_MAX_PORT\nPLUGIN_PROTOCOL_VERSIONS\n";
  struct Case {
    std::string exec;
    bool elevated;
    std::string runas;
  };
  for (const Case& c : {Case{fixture, false, ""}, Case{fixture, true, ""}, Case{fixture, false, "nobody"},
                        Case{scoperun, true, "nobody"}}) {
    SCOPED_TRACE(c.exec + (c.elevated ? " elevated" : "") + " runas " + c.runas);
    PluginConfig cfg;
    cfg.Exec = c.exec;
    cfg.Elevated = c.elevated;
    cfg.RunAs = c.runas;
    cfg.Args = {"serve"};
    auto first = NewPlugin("example", cfg, false, Options());
    ASSERT_TRUE(first.has_value()) << first.error().message() << log.Dump();
    auto record = getReattachConfig("example");
    ASSERT_TRUE(record.has_value());
    first->reset();  // the agent went away
    log.Clear();
    auto p = reattachPlugin("example", cfg, Options());
    ASSERT_TRUE(p.has_value()) << p.error().message() << log.Dump();
    EXPECT_EQ((*p)->Pid(), record->pid);
    auto status = (*p)->Status();
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_TRUE(log.Starting("killing").empty()) << log.Dump();
    // Its leftovers are still the agent's to end (the record of its launch).
    EXPECT_TRUE(killOrphans("example", cfg).has_value());
    EXPECT_TRUE(Alive(record->pid)) << "a live handle's process is no orphan";
    p->reset();
    ASSERT_TRUE(killOrphans("example", cfg).has_value());
    EXPECT_TRUE(Eventually([&] { return Running(c.exec).empty() && Running(c.exec, "nobody").empty(); })) << log.Dump();
  }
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
    bool scope_usable = true;
  };
  const std::vector<Case> cases = {
      {fixture, true, "", "/usr/bin/sudo -n " + fixture + " serve (as root)", false},
      {fixture, false, "nobody", "/usr/bin/sudo -u nobody " + fixture + " serve (as nobody)", false},
      {scoperun, true, "", "/usr/bin/sudo -n " + fake_systemd_run + " -G --unit scoperun --scope --slice=kelvane.slice " +
                               scoperun + " serve (as root)",
       true},
      // Both elevated and runas: the scope's form runs the plugin as the user, the form
      // without a scope as root; the socket is checked against the one it runs as.
      {scoperun, true, "nobody", "/usr/bin/sudo -n " + fake_systemd_run + " -G --unit scoperun --scope --slice=kelvane.slice --uid nobody " +
                                     scoperun + " serve (as root)",
       true},
      {scoperun, true, "nobody", "/usr/bin/sudo -n " + scoperun + " serve (as root)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sudo_line);
    PluginOptions options = Options();
    options.executor_env = ExecutorEnv::FromSettings();
    if (!c.scope_usable) options.executor_env->systemd_runtime_dir = dir + "/no-systemd";
    PluginConfig cfg;
    cfg.Exec = c.exec;
    cfg.Elevated = c.elevated;
    cfg.RunAs = c.runas;
    cfg.Args = {"serve"};

    // A stock sudoers: the reset environment lacks the cookie, the plugin exits at once.
    std::filesystem::remove(dir + "/sudo.keep");
    std::filesystem::remove(dir + "/sudo.log");
    log.Clear();
    StartedPlugin r = startNewPlugin("fx", cfg, options);
    ASSERT_EQ(r.plugin, nullptr);
    EXPECT_EQ(r.error->message(), "plugin exited before we could connect");
    EXPECT_EQ(log.Starting("plugin:[fx] runs through sudo and exited before its handshake").size(), 1u) << log.Dump();
    EXPECT_NE(log.Dump().find(R"(Defaults:root env_keep += "KELVANE_PLUGIN_COOKIE PLUGIN_MIN_PORT PLUGIN_MAX_PORT PLUGIN_PROTOCOL_VERSIONS TMPDIR")"),
              std::string::npos);
    // Nothing of the failed launch is left running, as no user.
    EXPECT_TRUE(Eventually([&] { return Running(c.exec).empty() && Running(c.exec, "nobody").empty(); }));
    EXPECT_EQ(Slurp(dir + "/sudo.log"), c.sudo_line + "\n");

    // With the README's line the same plugin runs, and is killed through sudo with its group.
    std::ofstream(dir + "/sudo.keep") << "KELVANE_PLUGIN_COOKIE\nPLUGIN_MIN_PORT\nPLUGIN_MAX_PORT\nPLUGIN_PROTOCOL_VERSIONS\n";
    std::filesystem::remove(dir + "/sudo.log");
    r = startNewPlugin("fx", cfg, options);
    ASSERT_NE(r.plugin, nullptr) << (r.error ? r.error->message() : "");
    ASSERT_FALSE(r.error.has_value()) << r.error->message();
    // The launcher runs as root, the plugin as its run-as user (the stand-in switches users as
    // the real program does).
    if (c.runas.empty() || !c.scope_usable) {
      EXPECT_EQ(Running(c.exec).size(), 2u);
    } else {
      EXPECT_EQ(Running(c.exec).size(), 1u);
      EXPECT_EQ(Running(c.exec, c.runas).size(), 1u);
    }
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
    EXPECT_TRUE(Eventually([&] { return Running(c.exec).empty() && Running(c.exec, "nobody").empty(); }));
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
