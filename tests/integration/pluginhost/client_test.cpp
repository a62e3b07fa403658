// The plugin host client against real child processes: the example plugin and the
// misbehaving fixture plugins.
#include "pluginhost/client.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "pluginhost/recording_logger.h"

namespace pluginhost {
namespace {

using base::LogLevel;
using testing::Entry;
using testing::RecordingLogger;

std::string BuildDir() {
  const char* d = std::getenv("KELVANE_BUILD_DIR");
  return d != nullptr ? d : "build";
}
std::string ExamplePath() { return BuildDir() + "/bin/kelvane-example-plugin"; }
std::string FixturePath() { return BuildDir() + "/tests/fixtures/kelvane-fixture-plugin"; }

Command Fixture(const std::string& mode, const std::string& arg = "") {
  Command c{FixturePath(), {FixturePath(), mode}, {}, true};
  if (!arg.empty()) c.args.push_back(arg);
  return c;
}

PluginHostConfig ConfigFor(Command cmd, std::shared_ptr<RecordingLogger> log) {
  PluginHostConfig c;
  c.command = std::move(cmd);
  c.allowed_protocols = pluginkit::AllowedProtocols();
  c.logger = std::move(log);
  return c;
}

// Waits until process `pid` has ended (zombie or reaped).
bool Ended(pid_t pid) {
  int fd = OpenPidfd(pid);
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, 30000);
  ::close(fd);
  return n == 1;
}
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

size_t Count(const std::vector<Entry>& es, const std::function<bool(const Entry&)>& f) {
  return static_cast<size_t>(std::count_if(es.begin(), es.end(), f));
}

TEST(PluginHostClient, ExamplePluginRunsAndExitsOnShutdown) {
  auto log = std::make_shared<RecordingLogger>("plugin");
  PluginHostClient client(ConfigFor(Command{ExamplePath(), {}, {}, true}, log));
  auto plugin = client.Dispense("AgentPlugin");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();

  auto started = (*plugin)->Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_TRUE(*started);
  auto status = (*plugin)->Status();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->status, "running");
  auto stopped = (*plugin)->Stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
  EXPECT_EQ((*plugin)->Status()->status, "stopped");

  auto record = client.ReattachConfig();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->protocol, "grpc");
  EXPECT_EQ(record->network, "unix");
  EXPECT_EQ(record->pid, client.Pid());
  EXPECT_FALSE(client.Exited());

  // The plugin's JSON lines arrive at their levels under the program's name, with the
  // time stamp as a pair.
  auto status_traces = [](const std::vector<Entry>& es) {
    return Count(es, [](const Entry& e) { return e.message == "status requested" && e.level == LogLevel::kTrace; });
  };
  ASSERT_TRUE(log->WaitFor([&](const std::vector<Entry>& es) { return status_traces(es) == 2; }));
  auto entries = log->Entries();
  auto started_line = std::find_if(entries.begin(), entries.end(),
                                   [](const Entry& e) { return e.message == "example plugin started"; });
  ASSERT_NE(started_line, entries.end());
  EXPECT_EQ(started_line->logger, "plugin.kelvane-example-plugin");
  EXPECT_EQ(started_line->level, LogLevel::kInfo);
  EXPECT_EQ(started_line->Get("starts"), "1");
  EXPECT_EQ(started_line->Get("timestamp").size(), std::string("2006-01-02T15:04:05.000").size() +
                                                       (started_line->Get("timestamp").ends_with("Z") ? 1 : 5));

  pid_t pid = client.Pid();
  client.Kill();
  EXPECT_FALSE(client.Killed());
  EXPECT_TRUE(client.Exited());
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(log->WithMessage("plugin exited").size(), 1u);
  EXPECT_TRUE(log->WithMessage("plugin failed to exit gracefully").empty());
  auto exited = log->WithMessage("plugin process exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].Get("error"), "");  // exit status 0
  EXPECT_EQ(client.Pid(), -1);
}

TEST(PluginHostClient, FailedHandshakesLeaveNoChildBehind) {
  struct Case {
    Command cmd;
    std::string error;  // a trailing '*' matches any rest
  };
  const std::vector<Case> cases = {
      {Fixture("line", "x|1|unix|/tmp/p.sock|grpc"),
       "Error parsing core protocol version: strconv.Atoi: parsing \"x\": invalid syntax"},
      {Fixture("line", "2|1|unix|/tmp/p.sock|grpc"),
       "Incompatible core API version with plugin. Plugin version: 2, Core version: 1\n\n"
       "Please report this to the plugin author."},
      {Fixture("line", "1|x|unix|/tmp/p.sock|grpc"),
       "Error parsing protocol version \"x\": strconv.Atoi: parsing \"x\": invalid syntax"},
      {Fixture("line", "1|2|unix|/tmp/p.sock|grpc"),
       "Incompatible API version with plugin. Plugin version: 2, Client versions: [1]"},
      {Fixture("line", "1|1|pipe|/tmp/p.sock|grpc"), "Unknown address type: /tmp/p.sock"},
      {Fixture("line", "1|1|tcp|no-port|grpc"), "address no-port: missing port in address"},
      {Fixture("line", "1|1|unix"),
       "Failed to start plugin: 1|1|unix\n\nPlease ensure all prerequisites for this plugin are met."},
      {Fixture("line", "1|1|unix|/tmp/p.sock"), "Unsupported plugin protocol \"legacy\". Supported: [grpc]"},
      {Fixture("line", "1|1|unix|/tmp/p.sock|netrpc"), "Unsupported plugin protocol \"netrpc\". Supported: [grpc]"},
      // A megabyte without a line break: the first 64 KiB are taken as the line.
      {Fixture("long-line"), "Failed to start plugin: " + std::string(kMaxLine, 'x') +
                                 "\n\nPlease ensure all prerequisites for this plugin are met."},
      {Fixture("exit"), "plugin exited before we could connect"},
      {Fixture("silent"), "timeout while waiting for plugin to start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.args[1]);
    auto log = std::make_shared<RecordingLogger>();
    auto config = ConfigFor(c.cmd, log);
    // Short only where the timeout is the case: on a loaded machine a fixture may take longer
    // than that just to print its line.
    const bool timeout_case = c.error == "timeout while waiting for plugin to start";
    config.start_timeout = timeout_case ? std::chrono::milliseconds(300) : std::chrono::milliseconds(30000);
    PluginHostClient client(config);
    auto conn = client.Connect();
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.error);
    // The error is final: a second connect does not start another child.
    pid_t pid = client.Pid();
    EXPECT_EQ(client.Connect().error().message(), c.error);
    EXPECT_EQ(client.Pid(), pid);
    EXPECT_TRUE(Ended(pid));
    client.Kill();
    EXPECT_TRUE(Gone(pid));
    EXPECT_TRUE(client.Exited());
  }
}

TEST(PluginHostClient, PluginWithoutStdioServiceConnectsWithOneWarning) {
  auto log = std::make_shared<RecordingLogger>("plugin");
  PluginHostClient client(ConfigFor(Fixture("no-stdio"), log));
  auto plugin = client.Dispense("AgentPlugin");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
  ASSERT_TRUE(log->WaitForMessage("stdio service not available, stdout/stderr syncing unavailable"));
  auto status = (*plugin)->Status();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->messages, std::vector<std::string>{"no-stdio"});
  client.Kill();
  auto warnings = log->WithMessage("stdio service not available, stdout/stderr syncing unavailable");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].logger, "plugin.stdio");
  EXPECT_EQ(warnings[0].level, LogLevel::kWarn);
  EXPECT_TRUE(log->WithMessage("received EOF, stopping recv loop").empty());
}

TEST(PluginHostClient, UnknownKindIsRefused) {
  auto log = std::make_shared<RecordingLogger>();
  PluginHostClient client(ConfigFor(Fixture("serve"), log));
  auto p = client.Dispense("NoSuchKind");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "unknown plugin type: NoSuchKind");
  client.Kill();
}

TEST(PluginHostClient, PluginIgnoringShutdownIsKilled) {
  auto log = std::make_shared<RecordingLogger>();
  PluginHostClient client(ConfigFor(Fixture("no-shutdown"), log));
  ASSERT_TRUE(client.Connect().has_value());
  pid_t pid = client.Pid();
  client.Kill();
  EXPECT_TRUE(client.Killed());
  EXPECT_TRUE(Gone(pid));
  ASSERT_EQ(log->WithMessage("plugin failed to exit gracefully").size(), 1u);
  EXPECT_EQ(log->WithMessage("plugin process exited")[0].Get("error"), "signal: killed");
}

TEST(PluginHostClient, PluginDyingMidCallFailsTheCallAndIsSeenToExit) {
  auto log = std::make_shared<RecordingLogger>();
  PluginHostClient client(ConfigFor(Fixture("die-in-call"), log));
  auto plugin = client.Dispense("AgentPlugin");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
  auto started = (*plugin)->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().message().starts_with("rpc error: code = Unavailable")) << started.error().message();
  ASSERT_TRUE(log->WaitForMessage("plugin process exited"));
  EXPECT_EQ(log->WithMessage("plugin process exited")[0].Get("error"), "exit status 4");
  // The exit was seen by the watcher: the kill finds the process gone and sends no SIGKILL.
  client.Kill();
  EXPECT_TRUE(client.Exited());
  EXPECT_FALSE(client.Killed());
  EXPECT_TRUE(log->WithMessage("plugin failed to exit gracefully").empty());
}

TEST(PluginHostClient, TCPPluginConnects) {
  auto log = std::make_shared<RecordingLogger>();
  PluginHostClient client(ConfigFor(Fixture("tcp"), log));
  auto plugin = client.Dispense("AgentPlugin");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
  ASSERT_TRUE((*plugin)->Status().has_value());
  auto record = client.ReattachConfig();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->network, "tcp");
  int port = std::atoi(record->address.substr(record->address.rfind(':') + 1).c_str());
  EXPECT_GE(port, 10000);
  EXPECT_LE(port, 25000);
  client.Kill();
  EXPECT_FALSE(client.Killed());
}

// The 'z' bytes of the flood's long lines in `text`, leaving out the plugin's own JSON log
// lines (which may carry a 'z' in a path) wherever they landed.
size_t ZBytes(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    auto json = text.find("{\"@");
    n += static_cast<size_t>(std::count(text.begin(), text.begin() + std::min(json, text.size()), 'z'));
    if (json == std::string_view::npos) break;
    auto end = text.find('\n', json);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return n;
}

TEST(PluginHostClient, StderrFloodArrivesWholeWhileCallsGoOn) {
  constexpr int kLines = 20000;
  auto log = std::make_shared<RecordingLogger>("plugin");
  std::string raw;
  std::mutex raw_mu;
  auto config = ConfigFor(Fixture("flood-stderr", std::to_string(kLines)), log);
  // Everything is to arrive here: no rate limit.
  config.stderr_limit = StderrLimit{1e12, 1e12};
  config.stderr_sink = [&](std::string_view d) {
    std::lock_guard lk(raw_mu);
    raw.append(d);
  };
  PluginHostClient client(config);
  auto plugin = client.Dispense("AgentPlugin");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE((*plugin)->Status().has_value());
  ASSERT_TRUE(log->WaitForMessage("flood done", std::chrono::seconds(120)));

  auto es = log->Entries();
  std::vector<bool> seen(kLines, false);
  size_t json = 0, plain = 0, z_bytes = 0;
  for (const auto& e : es) {
    if (e.message == "flood line") {
      int n = std::atoi(e.Get("n").c_str());
      ASSERT_EQ(n % 2, 0);
      EXPECT_EQ(e.level, static_cast<LogLevel>(n % 5 + 1));
      EXPECT_FALSE(seen[n]);
      seen[n] = true;
      ++json;
    } else if (e.message.starts_with("[WARN] plain flood line ")) {
      EXPECT_EQ(e.level, LogLevel::kWarn);
      ++plain;
    } else if (e.message.find('z') != std::string::npos) {
      // Pieces of the 200 KiB lines. The plugin's other log lines may land inside one of
      // those (a pipe write that large is not atomic), so count bytes rather than pieces.
      EXPECT_EQ(e.level, LogLevel::kDebug);
      EXPECT_LE(e.message.size(), kMaxLine);
      z_bytes += ZBytes(e.message);
    }
  }
  EXPECT_EQ(json, kLines / 2u);
  EXPECT_EQ(plain, kLines / 2u - kLines / 1000u);
  constexpr size_t kZBytes = kLines / 1000u * 200u * 1024u;
  EXPECT_EQ(z_bytes, kZBytes);
  {
    std::lock_guard lk(raw_mu);
    EXPECT_EQ(ZBytes(raw), kZBytes);
    EXPECT_NE(raw.find("\"flood done\""), std::string::npos);
  }
  client.Kill();
  EXPECT_FALSE(client.Killed());
}

// The pid a fixture named in its Status message ("helper=PID", "child=PID").
pid_t NotedPid(pluginkit::KelvanePlugin& plugin) {
  auto st = plugin.Status();
  if (!st || st->messages.empty()) return -1;
  const std::string& m = st->messages[0];
  return std::atoi(m.substr(m.find('=') + 1).c_str());
}

// Runs `f` in a task and waits (generously) for it; a task still stuck after the limit is a
// test failure, and `unstick` is run so the test can end.
bool EndsInTime(const std::function<void()>& f, const std::function<void()>& unstick) {
  auto task = std::async(std::launch::async, f);
  if (task.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
  unstick();
  task.wait();
  return false;
}

TEST(PluginHostClient, AHelperHoldingThePipesHoldsUpNeitherTheExitNorTheKill) {
  auto log = std::make_shared<RecordingLogger>();
  auto config = ConfigFor(Fixture("helper-holds-pipes"), log);
  PluginHostClient client(config);
  std::atomic<int> exits{0};
  client.OnExit([&] { ++exits; });
  auto plugin = client.Dispense("AgentPlugin");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
  const pid_t helper = NotedPid(**plugin);
  ASSERT_GT(helper, 1);
  const int helper_fd = OpenPidfd(helper);
  const pid_t pid = client.Pid();

  // The plugin honours Shutdown; its helper lives on with both pipes open.
  EXPECT_TRUE(EndsInTime([&] { client.Kill(); }, [&] { (void)SignalPidfd(helper_fd, SIGKILL); }));
  EXPECT_TRUE(client.Exited());
  EXPECT_FALSE(client.Killed());
  EXPECT_EQ(log->WithMessage("plugin exited").size(), 1u);
  EXPECT_EQ(exits.load(), 1);
  EXPECT_TRUE(Gone(pid));
  // The helper left the plugin's session and group: the client does not reach it.
  EXPECT_EQ(SignalPidfd(helper_fd, 0).has_value(), true);
  // A callback registered after the exit runs at once.
  client.OnExit([&] { ++exits; });
  EXPECT_EQ(exits.load(), 2);
  (void)SignalPidfd(helper_fd, SIGKILL);
  ::close(helper_fd);
}

TEST(PluginHostClient, APluginThatDiesOnItsOwnIsSeenToExitWhileItsHelperHoldsThePipes) {
  auto log = std::make_shared<RecordingLogger>();
  auto config = ConfigFor(Fixture("helper-holds-pipes"), log);
  config.drain_window = std::chrono::milliseconds(200);
  PluginHostClient client(config);
  std::promise<void> exited;
  client.OnExit([&] { exited.set_value(); });
  auto plugin = client.Dispense("AgentPlugin");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
  const int helper_fd = OpenPidfd(NotedPid(**plugin));
  ASSERT_GE(helper_fd, 0);
  ASSERT_EQ(::kill(client.Pid(), SIGKILL), 0);
  EXPECT_EQ(exited.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(client.Exited());
  EXPECT_TRUE(log->WaitForMessage("plugin output still held open after its exit, closing it"));
  EXPECT_TRUE(EndsInTime([&] { client.Kill(); }, [&] { (void)SignalPidfd(helper_fd, SIGKILL); }));
  (void)SignalPidfd(helper_fd, SIGKILL);
  ::close(helper_fd);
}

TEST(PluginHostClient, AGroupSignalReachesWhatIsLeftOfTheGroupAfterTheLeaderIsReaped) {
  auto log = std::make_shared<RecordingLogger>();
  PluginHostClient client(ConfigFor(Fixture("leave-child"), log));
  auto plugin = client.Dispense("AgentPlugin");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
  const pid_t child = NotedPid(**plugin);
  ASSERT_GT(child, 1);
  const int child_fd = OpenPidfd(child);
  const pid_t leader = client.Pid();
  ASSERT_TRUE((*plugin)->Stop().has_value());  // the plugin exits after answering
  ASSERT_TRUE(log->WaitForMessage("plugin process exited", std::chrono::seconds(60)));

  // The leader's pid is free for reuse: a signal to the process alone is refused.
  EXPECT_FALSE(client.SignalChild([](pid_t) { ADD_FAILURE() << "signalled a reaped pid"; }));
  pid_t signalled = -1;
  EXPECT_TRUE(client.SignalChild(
      [&](pid_t pgid) {
        signalled = pgid;
        ::kill(-pgid, SIGKILL);
      },
      PluginHostClient::SignalTarget::kGroup));
  EXPECT_EQ(signalled, leader);
  pollfd p{child_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 30000), 1);
  ::close(child_fd);
  // Once the group is gone nothing is signalled any more.
  EXPECT_FALSE(client.SignalChild([](pid_t) { ADD_FAILURE() << "signalled an empty group"; },
                                  PluginHostClient::SignalTarget::kGroup));
  client.Kill();
}

TEST(PluginHostClient, ReattachesToAPluginLaunchedEarlier) {
  auto first_log = std::make_shared<RecordingLogger>();
  std::optional<pluginkit::ReattachRecord> record;
  pid_t pid;
  auto first = std::make_unique<PluginHostClient>(ConfigFor(Command{ExamplePath(), {}, {}, true}, first_log));
  {
    auto plugin = first->Dispense("AgentPlugin");
    ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
    ASSERT_TRUE((*plugin)->Start().has_value());
    record = first->ReattachConfig();
    pid = first->Pid();
  }
  ASSERT_TRUE(record.has_value());
  first.reset();  // an agent that went away without killing its plugin

  auto log = std::make_shared<RecordingLogger>();
  PluginHostConfig config;
  config.reattach = record;
  config.allowed_protocols = pluginkit::AllowedProtocols();
  config.logger = log;
  PluginHostClient client(config);
  auto plugin = client.Dispense("AgentPlugin");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
  auto status = (*plugin)->Status();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->status, "running");
  EXPECT_EQ(client.ReattachConfig(), record);
  EXPECT_EQ(client.Pid(), pid);

  client.Kill();
  EXPECT_FALSE(client.Killed());
  EXPECT_TRUE(client.Exited());
  EXPECT_EQ(log->WithMessage("reattached plugin process exited").size(), 1u);
  EXPECT_TRUE(Ended(pid));
}

TEST(PluginHostClient, ReattachToDeadAddressSignalsOnlyThePluginsOwnProgram) {
  char dir[] = "/tmp/khra.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string nowhere = std::string(dir) + "/gone.sock";

  // The recorded pid now belongs to an unrelated program, or still to the plugin's own.
  Command unrelated{"/bin/sh", {"sh", "-c", "kill -STOP $$"}, {}, true};
  Command plugin_cmd = Fixture("silent");
  struct Case {
    const Command* running;
    bool killed;
  };
  for (const Case& c : {Case{&unrelated, false}, Case{&plugin_cmd, true}}) {
    SCOPED_TRACE(c.running->args[0]);
    auto proc = Spawn(*c.running, {});
    ASSERT_TRUE(proc.has_value());
    ::close(proc->stdout_fd);
    ::close(proc->stderr_fd);

    PluginHostConfig config;
    config.reattach = pluginkit::ReattachRecord{"grpc", "unix", nowhere, proc->pid};
    config.command = plugin_cmd;
    config.allowed_protocols = pluginkit::AllowedProtocols();
    config.logger = std::make_shared<RecordingLogger>();
    PluginHostClient client(config);
    auto conn = client.Connect();
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), "Reattachment process not found");

    if (c.killed) {
      EXPECT_EQ(WaitChild(proc->pid), std::optional<std::string>("signal: killed"));
    } else {
      EXPECT_EQ(::kill(proc->pid, 0), 0);
      EXPECT_EQ(::waitpid(proc->pid, nullptr, WNOHANG), 0);  // still there, untouched
      (void)SignalPidfd(proc->pidfd, SIGKILL);
      WaitChild(proc->pid);
    }
    ::close(proc->pidfd);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pluginhost
