// The plugin host client against real child processes: the example plugin and the
// misbehaving fixture plugins.
#include "pluginhost/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "pluginhost/peer.h"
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

// A folder of the test's own, for plugin copies.
std::filesystem::path NewTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kv-client-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) != nullptr ? std::filesystem::path(tmpl) : std::filesystem::path();
}
// A copy of `program` (a path in the build folder) at dir/name, runnable by its owner.
std::string CopyPlugin(const std::filesystem::path& dir, const std::string& program, const std::string& name) {
  std::filesystem::copy_file(BuildDir() + "/" + program, dir / name);
  std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  return (dir / name).string();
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

// A plugin that serves the stdio stream and dies (killed from outside, or crashed) ends the
// stream as any end of it: the service was there.
TEST(PluginHostClient, AStdioStreamThatEndsWithItsPluginIsAnEndNotAMissingService) {
  auto log = std::make_shared<RecordingLogger>("plugin");
  PluginHostClient client(ConfigFor(Fixture("serve"), log));
  auto plugin = client.Dispense("AgentPlugin");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
  ASSERT_TRUE((*plugin)->Status().has_value());
  ASSERT_EQ(::kill(client.Pid(), SIGKILL), 0);
  ASSERT_TRUE(log->WaitForMessage("received EOF, stopping recv loop"));
  client.Kill();
  EXPECT_TRUE(log->WithMessage("stdio service not available, stdout/stderr syncing unavailable").empty());
  auto ends = log->WithMessage("received EOF, stopping recv loop");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].logger, "plugin.stdio");
}

// What plugins print on standard output travels on their stdio streams, all received on one
// thread of the agent: each line reaches the sink of its own plugin's client, and a kill ends
// each stream once.
TEST(PluginHostClient, EachPluginsStdioStreamReachesItsOwnSinks) {
  struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::string out, err;
  };
  const std::filesystem::path dir = NewTempDir();
  ASSERT_FALSE(dir.empty());
  constexpr int kPlugins = 3;
  std::vector<std::shared_ptr<RecordingLogger>> logs;
  std::vector<std::unique_ptr<Received>> received;
  std::vector<std::unique_ptr<PluginHostClient>> clients;
  for (int i = 0; i < kPlugins; ++i) {
    const std::string exe = CopyPlugin(dir, "tests/fixtures/kelvane-fixture-plugin", "plugin" + std::to_string(i));
    logs.push_back(std::make_shared<RecordingLogger>("plugin"));
    received.push_back(std::make_unique<Received>());
    auto config = ConfigFor(Command{exe, {exe, "answer-on-signal"}, {}, true}, logs.back());
    Received* r = received.back().get();
    auto sink = [r](std::string* to) {
      return [r, to](std::string_view data) {
        std::lock_guard lk(r->mu);
        to->append(data);
        r->cv.notify_all();
      };
    };
    config.synced_stdout = sink(&r->out);
    config.synced_stderr = sink(&r->err);
    clients.push_back(std::make_unique<PluginHostClient>(config));
  }
  std::vector<std::shared_ptr<pluginkit::KelvanePlugin>> plugins;
  for (auto& c : clients) {
    auto plugin = c->Dispense("AgentPlugin");
    ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
    plugins.push_back(*plugin);
  }
  // Every Status prints its line and waits for SIGUSR1: all three streams carry data at once.
  std::vector<std::future<base::Result<pluginkit::PluginStatus>>> statuses;
  for (auto& p : plugins) statuses.push_back(std::async(std::launch::async, [p] { return p->Status(); }));
  for (int i = 0; i < kPlugins; ++i) {
    Received& r = *received[i];
    std::unique_lock lk(r.mu);
    EXPECT_TRUE(r.cv.wait_for(lk, std::chrono::seconds(30), [&] { return r.out.find('\n') != std::string::npos; }))
        << "plugin " << i;
  }
  for (auto& c : clients) ASSERT_EQ(::kill(c->Pid(), SIGUSR1), 0);
  for (auto& f : statuses) {
    auto st = f.get();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(st->messages, std::vector<std::string>{"answer-on-signal"});
  }
  for (auto& c : clients) c->Kill();
  for (int i = 0; i < kPlugins; ++i) {
    SCOPED_TRACE(i);
    {
      std::lock_guard lk(received[i]->mu);
      EXPECT_EQ(received[i]->out, "status waiting\n");
      EXPECT_EQ(received[i]->err, "");
    }
    // The kill returned after the stream's end was logged.
    auto ends = logs[i]->WithMessage("received EOF, stopping recv loop");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].logger, "plugin.stdio");
    EXPECT_TRUE(logs[i]->WithMessage("error receiving data").empty());
  }
  std::filesystem::remove_all(dir);
}

// A plugin that floods its stdio stream is read at the read budget: the stream's messages
// beyond a second's budget wait for the next second (each message counts its size and 64
// bytes). The kill ends the stream in its pause.
TEST(PluginHostClient, AStdioFloodIsReadAtTheReadBudgetAndTheKillEndsIt) {
  const std::filesystem::path dir = NewTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string exe = CopyPlugin(dir, "tests/fixtures/kelvane-h2-hostile", "flooder");
  auto log = std::make_shared<RecordingLogger>("plugin");
  // The fixture's messages are "flood line": one second's budget holds this many.
  constexpr size_t kPerSecond = (kReadBudget + 10 + 64 - 1) / (10 + 64);
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    size_t messages = 0;
  } count;
  auto config = ConfigFor(Command{exe, {exe, "stdio"}, {}, true}, log);
  config.synced_stdout = [&count](std::string_view data) {
    EXPECT_EQ(data, "flood line");
    std::lock_guard lk(count.mu);
    ++count.messages;
    count.cv.notify_all();
  };
  PluginHostClient client(config);
  const auto before = std::chrono::steady_clock::now();
  auto conn = client.Connect();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  {
    // Past two seconds' budgets the stream is in its third second at least.
    std::unique_lock lk(count.mu);
    ASSERT_TRUE(count.cv.wait_for(lk, std::chrono::seconds(60), [&] { return count.messages > 2 * kPerSecond; }));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  client.Kill();
  EXPECT_EQ(log->WithMessage("received EOF, stopping recv loop").size(), 1u);
  EXPECT_TRUE(log->WithMessage("error receiving data").empty());
  std::filesystem::remove_all(dir);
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

uid_t NobodyUid() {
  struct passwd* pw = ::getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

// A command that runs as nobody, prints `line` as its handshake and waits.
Command AsNobodyPrinting(const std::string& line) {
  return Command{"/usr/bin/setpriv",
                 {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c",
                  "echo '" + line + "'; exec sleep 1000"},
                 {},
                 true};
}

// A listening socket of this (root) process, with what reaches it.
struct RootListener {
  int fd = -1;
  std::string address;  // socket path, or "127.0.0.1:port"
  RootListener(const std::string& network, const std::string& path) {
    if (network == "unix") {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, path.data(), path.size());
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      address = path;
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    }
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~RootListener() { ::close(fd); }
  // Bytes sent by whoever connected (-1: nobody connected).
  long Received() const {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return -1;
    char buf[256];
    pollfd p{c, POLLIN, 0};
    long total = 0;
    while (::poll(&p, 1, 2000) == 1) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      total += n;
    }
    ::close(c);
    return total;
  }
};

// A plugin run as nobody tries to point the root agent elsewhere: at root's socket in a
// root-only folder, at a name, at root's TCP listener, or at a socket file it was given while
// another user listens behind it (other machines' addresses are refused by the parser, which
// the handshake tests cover without any traffic). Each is a handshake error, and nothing reaches the listener.
TEST(PluginHostClient, HostileHandshakesAreRefused) {
  char tmpl[] = "/tmp/khhs.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;  // root's, 0700
  ::chmod(dir.c_str(), 0711);    // nobody may pass through to its own folder below
  const std::string root_only = dir + "/root-only";
  std::filesystem::create_directory(root_only);
  ::chmod(root_only.c_str(), 0700);
  const std::string theirs = dir + "/theirs";
  std::filesystem::create_directory(theirs);
  ::chmod(theirs.c_str(), 0700);
  ASSERT_EQ(::chown(theirs.c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);
  const uid_t nobody = NobodyUid();

  RootListener root_sock("unix", root_only + "/root.sock");
  RootListener behind("unix", theirs + "/p.sock");
  ASSERT_EQ(::lchown(behind.address.c_str(), nobody, static_cast<gid_t>(-1)), 0);
  RootListener tcp("tcp", "");
  const std::string port = tcp.address.substr(tcp.address.rfind(':') + 1);

  struct Case {
    std::string line;
    const RootListener* listener;
    std::string error;  // a trailing '*' matches any rest
    long received;      // what the listener sees: -1 no connection, 0 a connection closed unused
  };
  const std::vector<Case> cases = {
      {"1|1|unix|" + root_sock.address + "|grpc", &root_sock,
       "plugin socket \"" + root_sock.address + "\" is owned by uid 0, not by the plugin's user (uid " +
           std::to_string(nobody) + ")",
       -1},
      {"1|1|tcp|localhost:" + port + "|grpc", &tcp,
       "plugin address \"localhost:" + port + "\" is not a numeric loopback address", -1},
      {"1|1|tcp|" + tcp.address + "|grpc", &tcp,
       "plugin address is served by uid 0, not by the plugin's user (uid " + std::to_string(nobody) + ")", 0},
      {"1|1|tcp|127.0.0.1:80|grpc", nullptr, "plugin announced port 80, outside the plugin port range 1024-65535", -1},
      {"1|1|unix|" + behind.address + "|grpc", &behind,
       "plugin socket is served by pid " + std::to_string(::getpid()) +
           " (uid 0), which is neither the plugin's process nor one it started",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto config = ConfigFor(AsNobodyPrinting(c.line), std::make_shared<RecordingLogger>());
    config.plugin_uid = nobody;
    config.start_timeout = std::chrono::seconds(30);
    // The listeners take ports the kernel picks.
    config.min_port = 1024;
    config.max_port = 65535;
    PluginHostClient client(config);
    auto conn = client.Connect();
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.error);
    if (c.listener != nullptr) {
      EXPECT_EQ(c.listener->Received(), c.received);
    }
    client.Kill();
    EXPECT_TRUE(client.Exited());
  }
  std::filesystem::remove_all(dir);
}

// The agent's own settings (a bearer value among them) stay with the agent; everything else a
// plugin may rely on, and the handshake's own entries, reach it.
TEST(PluginHostClient, PluginsGetTheEnvironmentWithoutTheAgentsSettings) {
  char tmpl[] = "/tmp/khenv.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string out = std::string(tmpl) + "/env";
  ::setenv("KELVANE_METADATA_BEARER_VALUE", "bearer-secret", 1);
  ::setenv("KELVANE_REATTACH_DIR", "/somewhere", 1);
  ::setenv("HTTPS_PROXY", "http://proxy.invalid:3128", 1);
  auto config = ConfigFor(Command{"/bin/sh", {"/bin/sh", "-c", "env > " + out + "; echo done"}, {}, true},
                          std::make_shared<RecordingLogger>());
  PluginHostClient client(config);
  EXPECT_FALSE(client.Connect().has_value());
  client.Kill();
  ::unsetenv("KELVANE_METADATA_BEARER_VALUE");
  ::unsetenv("KELVANE_REATTACH_DIR");
  ::unsetenv("HTTPS_PROXY");
  std::ifstream in(out);
  std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(env.find("bearer-secret"), std::string::npos) << env;
  EXPECT_EQ(env.find("KELVANE_REATTACH_DIR"), std::string::npos) << env;
  EXPECT_NE(env.find("HTTPS_PROXY=http://proxy.invalid:3128\n"), std::string::npos) << env;
  EXPECT_NE(env.find("KELVANE_PLUGIN_COOKIE=" + pluginkit::Handshake().magic_cookie_value + "\n"), std::string::npos);
  EXPECT_NE(env.find("PLUGIN_PROTOCOL_VERSIONS=1\n"), std::string::npos);
  std::filesystem::remove_all(tmpl);
}

// Kernels without pidfds (before 5.3, or a seccomp filter refusing pidfd_open): the kill
// sequence still ends with SIGKILL, and a plugin launched earlier is still adopted.
class NoPidfds : public ::testing::Test {
 protected:
  void SetUp() override { SetPidfdsUnavailableForTest(true); }
  void TearDown() override { SetPidfdsUnavailableForTest(false); }
};

TEST_F(NoPidfds, KillSequenceStillEndsWithSIGKILL) {
  auto log = std::make_shared<RecordingLogger>();
  PluginHostClient client(ConfigFor(Fixture("no-shutdown"), log));
  ASSERT_TRUE(client.Connect().has_value());
  pid_t pid = client.Pid();
  client.Kill();
  EXPECT_TRUE(client.Killed());
  EXPECT_TRUE(Gone(pid));
  ASSERT_EQ(log->WithMessage("plugin process exited").size(), 1u);
  EXPECT_EQ(log->WithMessage("plugin process exited")[0].Get("error"), "signal: killed");
}

TEST_F(NoPidfds, APluginLaunchedEarlierIsAdoptedAndItsExitSeen) {
  const Command cmd{ExamplePath(), {}, {}, true};
  auto first = std::make_unique<PluginHostClient>(ConfigFor(cmd, std::make_shared<RecordingLogger>()));
  ASSERT_TRUE(first->Dispense("AgentPlugin").has_value());
  auto record = first->ReattachConfig();
  ASSERT_TRUE(record.has_value());
  const pid_t pid = first->Pid();
  auto id = ReadProcessIdentity("/proc", pid);
  ASSERT_TRUE(id.has_value());
  record->start_time = id->start_time;
  record->uid = id->uid;
  first.reset();

  auto log = std::make_shared<RecordingLogger>();
  PluginHostConfig config = ConfigFor(cmd, log);
  config.reattach = record;
  PluginHostClient client(config);
  auto plugin = client.Dispense("AgentPlugin");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
  ASSERT_TRUE((*plugin)->Status().has_value());
  client.Kill();
  EXPECT_TRUE(client.Exited());
  EXPECT_EQ(log->WithMessage("reattached plugin process exited").size(), 1u);
  // The first client's exit watcher reaps it; until then it may linger as a zombie.
  for (int i = 0; i < 6000 && !Gone(pid); ++i) ::usleep(5000);
  EXPECT_TRUE(Gone(pid));
}

// A record whose plugin no longer answers gets its process killed, but only a process proven
// to be the recorded one: a stale record (the pid reused after a reboot) or a planted one must
// not get an unrelated process killed, even one of the same program, as every process of a
// launcher (sudo) runs the same file.
TEST(PluginHostClient, ReattachToDeadAddressSignalsOnlyTheRecordedProcess) {
  char dir[] = "/tmp/khra.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string nowhere = std::string(dir) + "/gone.sock";

  Command unrelated{"/bin/sleep", {"sleep", "1000"}, {}, true};
  Command plugin_cmd = Fixture("silent");
  Command same_program = Fixture("silent", "other");  // the plugin's file, another command line
  enum class Identity { kNone, kRight, kOtherStart, kOtherUid };
  struct Case {
    const char* what;
    const Command* running;
    Identity identity;
    bool killed;
  };
  const std::vector<Case> cases = {
      {"an unrelated program", &unrelated, Identity::kNone, false},
      {"the same program under another command line", &same_program, Identity::kNone, false},
      {"a record without identity of the plugin's own process", &plugin_cmd, Identity::kNone, true},
      {"the plugin's own process", &plugin_cmd, Identity::kRight, true},
      {"a reused pid (another start time)", &plugin_cmd, Identity::kOtherStart, false},
      {"another user's process", &plugin_cmd, Identity::kOtherUid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto proc = Spawn(*c.running, {});
    ASSERT_TRUE(proc.has_value());
    ::close(proc->stdout_fd);
    ::close(proc->stderr_fd);
    // Wait for the exec: until then the child still shows the test's command line.
    for (int i = 0; i < 6000 && !RecordedProcessRunsCommand("/proc", RecordedProcess{proc->pid, {}, {}}, *c.running); ++i) {
      ::usleep(5000);
    }

    pluginkit::ReattachRecord record{"grpc", "unix", nowhere, proc->pid};
    auto id = ReadProcessIdentity("/proc", proc->pid);
    ASSERT_TRUE(id.has_value());
    if (c.identity != Identity::kNone) {
      record.start_time = id->start_time + (c.identity == Identity::kOtherStart ? 1 : 0);
      record.uid = c.identity == Identity::kOtherUid ? NobodyUid() : id->uid;
    }
    PluginHostConfig config;
    config.reattach = record;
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
      // Untouched: a SIGKILL sent during the reattach would be the way it ended, whatever
      // comes after it.
      ASSERT_EQ(::kill(proc->pid, SIGTERM), 0);
      EXPECT_EQ(WaitChild(proc->pid), std::optional<std::string>("signal: terminated"));
    }
    ::close(proc->pidfd);
  }
  std::filesystem::remove_all(dir);
}

// A live plugin is adopted only when the record's facts hold; otherwise the record is dropped
// and the process left alone.
TEST(PluginHostClient, ReattachAdoptsOnlyTheRecordedProcess) {
  const Command cmd{ExamplePath(), {}, {}, true};
  auto first = std::make_unique<PluginHostClient>(ConfigFor(cmd, std::make_shared<RecordingLogger>()));
  ASSERT_TRUE(first->Dispense("AgentPlugin").has_value());
  const auto launched = first->ReattachConfig().value();
  const pid_t pid = first->Pid();
  const auto id = ReadProcessIdentity("/proc", pid).value();

  struct Case {
    const char* what;
    std::optional<unsigned long long> start_time;
    std::optional<uid_t> uid;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"another start time", id.start_time + 7, id.uid, false},
      {"another uid", id.start_time, NobodyUid(), false},
      {"a record without identity (written by an older agent)", std::nullopt, std::nullopt, true},
      {"the right identity", id.start_time, id.uid, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pluginkit::ReattachRecord record = launched;
    record.start_time = c.start_time;
    record.uid = c.uid;
    PluginHostConfig config = ConfigFor(cmd, std::make_shared<RecordingLogger>());
    config.reattach = record;
    auto client = std::make_unique<PluginHostClient>(config);
    auto conn = client->Connect();
    EXPECT_EQ(conn.has_value(), c.adopted) << (conn ? "" : conn.error().message());
    client.reset();  // dropped without a kill
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  first->Kill();
}

}  // namespace
}  // namespace pluginhost
