// The plugin kit as the agent meets it: real plugin processes, their handshake line, their
// gRPC services, their log lines and their exit on Shutdown.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "pluginkit/proto/grpc_broker.grpc.pb.h"
#include "pluginkit/proto/grpc_controller.grpc.pb.h"
#include "pluginkit/proto/grpc_stdio.grpc.pb.h"
#include "pluginkit/handshake.h"
#include "pluginkit/logline.h"
#include "pluginkit/plugin.h"
#include "pluginkit/serve.h"
#include "base/clock.h"

namespace pluginkit {
namespace {

std::string BuildDir() {
  const char* d = std::getenv("KELVANE_BUILD_DIR");
  return d != nullptr ? d : "build";
}
std::string ExamplePlugin() { return BuildDir() + "/bin/kelvane-example-plugin"; }
std::string FixturePlugin() { return BuildDir() + "/tests/fixtures/kelvane-fixture-plugin"; }

std::vector<std::string> AgentEnvironment() {
  return PluginEnvironment({"PATH=/usr/bin:/bin", "TMPDIR=/tmp"}, Handshake());
}

// A plugin process with its standard output and error on pipes. Killed when still running
// at the end of the test.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()), 0) << path;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    EXPECT_GE(pidfd_, 0);
    // Standard error is collected whole in the background so the child never blocks on it.
    err_ = std::async(std::launch::async, [fd = err[0]] {
      std::string all;
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
      ::close(fd);
      return all;
    });
  }
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(pidfd_);
  }

  // The first line of standard output, without its line break; nullopt at end of file or
  // when none comes within the deadline.
  std::optional<std::string> ReadLine(int timeout_ms = 30000) {
    std::string line;
    while (true) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
      char c;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  // The wait status once the process ended within `timeout_ms`; nullopt while it still runs.
  std::optional<int> WaitExit(int timeout_ms) {
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    status_ = status;
    return status;
  }

  // Everything written on standard error; call after the process ended.
  std::string Stderr() { return err_.get(); }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int pidfd_ = -1;
  std::future<std::string> err_;
  std::optional<int> status_;
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
  return parts;
}

std::shared_ptr<grpc::Channel> Dial(const std::string& network, const std::string& address) {
  std::string target = network == "unix" ? "unix:" + address : address;
  return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
}

grpc::Status CallShutdown(const std::shared_ptr<grpc::Channel>& conn) {
  auto controller = ::plugin::GRPCController::NewStub(conn);
  grpc::ClientContext ctx;
  ::plugin::Empty req, resp;
  return controller->Shutdown(&ctx, req, &resp);
}

TEST(Serve, RefusesToRunWithoutTheAgentsCookie) {
  std::vector<std::string> wrong = AgentEnvironment();
  for (std::string& e : wrong) {
    if (e.starts_with("KELVANE_PLUGIN_COOKIE=")) e = "KELVANE_PLUGIN_COOKIE=00000000-0000-0000-0000-000000000000";
  }
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"no cookie", {"PATH=/usr/bin:/bin"}},
      {"wrong cookie", wrong},
  };
  for (const auto& [name, env] : cases) {
    Child child(ExamplePlugin(), {}, env);
    EXPECT_EQ(child.ReadLine(), std::nullopt) << name << ": no handshake line";
    std::optional<int> status = child.WaitExit(30000);
    ASSERT_TRUE(status) << name;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << name << ": status " << *status;
    EXPECT_EQ(child.Stderr(), kNotLaunchedByAgentMessage) << name;
  }
}

TEST(Serve, ExamplePluginHandshakeCallsAndShutdown) {
  Child child(ExamplePlugin(), {}, AgentEnvironment());
  std::optional<std::string> line = child.ReadLine();
  ASSERT_TRUE(line);
  std::vector<std::string> f = Split(*line, '|');
  ASSERT_EQ(f.size(), 5u) << *line;
  EXPECT_EQ(f[0], "1");
  EXPECT_EQ(f[1], "1");
  EXPECT_EQ(f[2], "unix");
  EXPECT_EQ(f[4], "grpc");

  // The socket lives alone in a folder only this user can enter.
  std::filesystem::path dir = std::filesystem::path(f[3]).parent_path();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  ASSERT_EQ(::stat(f[3].c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  auto conn = Dial(f[2], f[3]);
  GRPCClient plugin(proto::plugin::NewStub(conn));
  EXPECT_EQ(plugin.Start(), true);
  base::Result<PluginStatus> status = plugin.Status();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->name, "example");
  EXPECT_EQ(status->status, "running");
  EXPECT_EQ(plugin.Stop(), true);
  EXPECT_EQ(plugin.Status()->status, "stopped");

  // The stdio service is there: its stream stays open (no Unimplemented) until the deadline.
  {
    auto stdio = ::plugin::GRPCStdio::NewStub(conn);
    grpc::ClientContext ctx;
    ctx.set_deadline(base::RealClock().Now() + std::chrono::milliseconds(300));
    google::protobuf::Empty req;
    auto reader = stdio->StreamStdio(&ctx, req);
    ::plugin::StdioData data;
    while (reader->Read(&data)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }

  ASSERT_TRUE(CallShutdown(conn).ok());
  std::optional<int> exit = child.WaitExit(2000);
  ASSERT_TRUE(exit) << "still running 2 s after Shutdown";
  EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << *exit;
  EXPECT_FALSE(std::filesystem::exists(dir)) << "socket folder left behind";

  // Every log line is a JSON entry; the transitions are among them at their levels.
  bool started = false, stopped = false;
  for (const std::string& l : Split(child.Stderr(), '\n')) {
    std::optional<JSONLine> entry = ParseJSONLine(l);
    ASSERT_TRUE(entry) << "not a JSON entry: " << l;
    std::optional<base::LogLevel> level = ParseLevel(entry->level);
    ASSERT_TRUE(level) << l;
    started |= entry->message == "example plugin started" && *level == base::LogLevel::kInfo;
    stopped |= entry->message == "example plugin stopped" && *level == base::LogLevel::kInfo;
  }
  EXPECT_TRUE(started && stopped);
}

TEST(Serve, ShutdownEndsTheProcessEvenWhenACallHangs) {
  Child child(FixturePlugin(), {"hang-status"}, AgentEnvironment());
  std::optional<std::string> line = child.ReadLine();
  ASSERT_TRUE(line);
  std::vector<std::string> f = Split(*line, '|');
  ASSERT_EQ(f.size(), 5u) << *line;
  auto conn = Dial(f[2], f[3]);
  // What the plugin prints after the handshake arrives on the stdio stream.
  auto stdio = ::plugin::GRPCStdio::NewStub(conn);
  grpc::ClientContext ctx;
  ctx.set_deadline(base::RealClock().Now() + std::chrono::seconds(30));
  auto reader = stdio->StreamStdio(&ctx, google::protobuf::Empty());
  auto hung = std::async(std::launch::async, [conn] { return GRPCClient(proto::plugin::NewStub(conn)).Status(); });
  std::string printed;
  ::plugin::StdioData data;
  while (printed.find("status hanging\n") == std::string::npos && reader->Read(&data)) {
    EXPECT_EQ(data.channel(), ::plugin::StdioData::STDOUT);
    printed += data.data();
  }
  ASSERT_EQ(printed, "status hanging\n");

  ASSERT_TRUE(CallShutdown(conn).ok());
  EXPECT_TRUE(child.WaitExit(2000)) << "still running 2 s after Shutdown";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(f[3]).parent_path())) << "socket folder left behind";
  EXPECT_FALSE(hung.get()) << "the hung call fails once the plugin is gone";
  ctx.TryCancel();
  reader->Finish();
}

// What the kit logs when its server did not close by itself within the grace period.
constexpr std::string_view kGraceWarning = "server still open after the grace period";

// Opens the stdio and broker streams and ends them again, as the agent does before Shutdown.
void OpenAndCancelAuxiliaryStreams(const std::shared_ptr<grpc::Channel>& conn) {
  grpc::ClientContext stdio_ctx, broker_ctx;
  auto stdio = ::plugin::GRPCStdio::NewStub(conn)->StreamStdio(&stdio_ctx, google::protobuf::Empty());
  auto broker = ::plugin::GRPCBroker::NewStub(conn)->StartStream(&broker_ctx);
  broker_ctx.TryCancel();
  (void)broker->Finish();
  stdio_ctx.TryCancel();
  (void)stdio->Finish();
}

// Once Shutdown is answered the agent has no call left on the connection and reads nothing
// from it, so the server must not need anything more from the agent to close. Whether it did
// depended on a race between the answer and the server's close, hence several rounds.
TEST(Serve, ShutdownClosesTheServerWithoutWaitingOutTheGrace) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    Child child(ExamplePlugin(), {}, AgentEnvironment());
    std::optional<std::string> line = child.ReadLine();
    ASSERT_TRUE(line);
    std::vector<std::string> f = Split(*line, '|');
    ASSERT_EQ(f.size(), 5u) << *line;
    auto conn = Dial(f[2], f[3]);
    ASSERT_TRUE(GRPCClient(proto::plugin::NewStub(conn)).Status());
    OpenAndCancelAuxiliaryStreams(conn);
    ASSERT_TRUE(CallShutdown(conn).ok());
    std::optional<int> exit = child.WaitExit(2000);
    ASSERT_TRUE(exit) << "still running 2 s after Shutdown";
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << *exit;
    std::string log = child.Stderr();
    EXPECT_EQ(log.find(kGraceWarning), std::string::npos) << log;
  }
}

TEST(Serve, ACallBeingAnsweredWhenShutdownArrivesStillGetsItsAnswer) {
  Child child(FixturePlugin(), {"answer-on-signal"}, AgentEnvironment());
  std::optional<std::string> line = child.ReadLine();
  ASSERT_TRUE(line);
  std::vector<std::string> f = Split(*line, '|');
  ASSERT_EQ(f.size(), 5u) << *line;
  auto conn = Dial(f[2], f[3]);
  grpc::ClientContext ctx;
  ctx.set_deadline(base::RealClock().Now() + std::chrono::seconds(30));
  auto reader = ::plugin::GRPCStdio::NewStub(conn)->StreamStdio(&ctx, google::protobuf::Empty());
  auto answering = std::async(std::launch::async, [conn] { return GRPCClient(proto::plugin::NewStub(conn)).Status(); });
  std::string printed;
  ::plugin::StdioData data;
  while (printed.find("status waiting\n") == std::string::npos && reader->Read(&data)) printed += data.data();
  ASSERT_EQ(printed, "status waiting\n");

  ASSERT_TRUE(CallShutdown(conn).ok());
  // The plugin keeps answering the call it is in after Shutdown was answered.
  ASSERT_FALSE(child.WaitExit(0)) << "exited with a call still being answered";
  ASSERT_EQ(::kill(child.pid(), SIGUSR1), 0);
  base::Result<PluginStatus> status = answering.get();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->name, "fixture");
  std::optional<int> exit = child.WaitExit(2000);
  ASSERT_TRUE(exit) << "still running 2 s after Shutdown";
  EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << *exit;
  std::string log = child.Stderr();
  EXPECT_EQ(log.find(kGraceWarning), std::string::npos) << log;
  (void)reader->Finish();
}

TEST(Serve, ListensOnTcpWithinThePortRange) {
  std::vector<std::string> env = PluginEnvironment({"PATH=/usr/bin:/bin"}, Handshake(), 20000, 20100);
  Child child(FixturePlugin(), {"tcp"}, env);
  std::optional<std::string> line = child.ReadLine();
  ASSERT_TRUE(line);
  std::vector<std::string> f = Split(*line, '|');
  ASSERT_EQ(f.size(), 5u) << *line;
  EXPECT_EQ(f[2], "tcp");
  ASSERT_TRUE(f[3].starts_with("127.0.0.1:")) << f[3];
  int port = std::stoi(f[3].substr(10));
  EXPECT_GE(port, 20000);
  EXPECT_LE(port, 20100);
  auto conn = Dial(f[2], f[3]);
  base::Result<PluginStatus> status = GRPCClient(proto::plugin::NewStub(conn)).Status();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->name, "fixture");
  ASSERT_TRUE(CallShutdown(conn).ok());
  EXPECT_TRUE(child.WaitExit(2000));
}

// A unix socket at `path`; listening when `listen`, otherwise bound and closed at once (what a
// killed plugin leaves). Returns the listening descriptor, or -1.
int MakeSocket(const std::string& path, bool listen) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  if (listen) {
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }
  ::close(fd);
  return -1;
}

void Age(const std::filesystem::path& p, std::chrono::seconds by) {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - by);
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::set<std::string> Entries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class StaleSocketFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    parent = std::filesystem::temp_directory_path() / ("stale-sockets-" + std::to_string(::getpid()));
    std::filesystem::remove_all(parent);
    std::filesystem::create_directories(parent);
  }
  void TearDown() override {
    if (live >= 0) ::close(live);
    std::filesystem::remove_all(parent);
  }
  // A plugin's folder with a socket in it, made `age` ago.
  std::filesystem::path Folder(const std::string& name, bool listening, std::chrono::seconds age) {
    const auto dir = parent / name;
    std::filesystem::create_directory(dir);
    const int fd = MakeSocket((dir / "plugin.sock").string(), listening);
    if (fd >= 0) live = fd;
    Age(dir, age);
    return dir;
  }
  std::filesystem::path parent;
  int live = -1;
};

TEST_F(StaleSocketFolders, OnlyOldFoldersOfThisUserThatNobodyListensOnGo) {
  using std::chrono::seconds;
  Folder("kelvane-plugin-dead01", false, seconds(120));
  Folder("kelvane-plugin-live01", true, seconds(120));
  Folder("kelvane-plugin-fresh1", false, seconds(5));  // a plugin may be about to listen
  Folder("other-dead01", false, seconds(120));
  // Killed between making its folder and its socket.
  std::filesystem::create_directory(parent / "kelvane-plugin-empty1");
  Age(parent / "kelvane-plugin-empty1", seconds(120));
  // Something else in the folder: the dead socket goes, the folder and the file stay.
  const auto extra = parent / "kelvane-plugin-extra1";
  std::filesystem::create_directory(extra);
  MakeSocket((extra / "plugin.sock").string(), false);
  std::ofstream(extra / "notes") << "keep";
  Age(extra, seconds(120));
  // Not a socket.
  const auto file = parent / "kelvane-plugin-file01";
  std::filesystem::create_directory(file);
  std::ofstream(file / "plugin.sock") << "not a socket";
  Age(file, seconds(120));
  // A link to a dead plugin's folder elsewhere: neither followed nor removed.
  const auto elsewhere = Folder("target", false, seconds(120));
  std::filesystem::create_directory_symlink(elsewhere, parent / "kelvane-plugin-link01");
  Age(parent / "kelvane-plugin-link01", seconds(120));
  // Another user's folder (in a shared /tmp anyone can make one).
  const bool root = ::geteuid() == 0;
  if (root) {
    const auto foreign = Folder("kelvane-plugin-other1", false, seconds(120));
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  RemoveStaleSocketFolders(parent.string(), base::RealClock());

  std::set<std::string> want = {"kelvane-plugin-live01", "kelvane-plugin-fresh1", "other-dead01",
                                "kelvane-plugin-extra1", "kelvane-plugin-file01", "kelvane-plugin-link01",
                                "target"};
  if (root) want.insert("kelvane-plugin-other1");
  EXPECT_EQ(Entries(parent), want);
  EXPECT_EQ(Entries(extra), std::set<std::string>{"notes"});
  EXPECT_EQ(Entries(elsewhere), std::set<std::string>{"plugin.sock"});
  EXPECT_EQ(Entries(parent / "kelvane-plugin-live01"), std::set<std::string>{"plugin.sock"});

  // A parent that is missing or a file is left alone.
  RemoveStaleSocketFolders((parent / "missing").string(), base::RealClock());
  RemoveStaleSocketFolders((extra / "notes").string(), base::RealClock());
}

TEST_F(StaleSocketFolders, AStartingPluginClearsWhatAKilledOneLeft) {
  Folder("kelvane-plugin-dead01", false, std::chrono::seconds(120));
  std::vector<std::string> env = PluginEnvironment({"PATH=/usr/bin:/bin", "TMPDIR=" + parent.string()}, Handshake());
  // A copy of its own: other tests' orphan clean-up ends every process of the same program.
  const auto bin = std::filesystem::temp_directory_path() / ("stale-sockets-bin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(FixturePlugin(), bin / "fixture", std::filesystem::copy_options::overwrite_existing);
  Child child((bin / "fixture").string(), {}, env);
  std::optional<std::string> line = child.ReadLine();
  std::filesystem::remove_all(bin);
  ASSERT_TRUE(line);
  std::vector<std::string> f = Split(*line, '|');
  ASSERT_GE(f.size(), 4u) << *line;
  // Only the new plugin's own folder is left.
  const std::set<std::string> left = Entries(parent);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(parent / *left.begin() / "plugin.sock", std::filesystem::path(f[3]));
  auto conn = Dial(f[2], f[3]);
  ASSERT_TRUE(CallShutdown(conn).ok());
  EXPECT_TRUE(child.WaitExit(2000));
}

}  // namespace
}  // namespace pluginkit
