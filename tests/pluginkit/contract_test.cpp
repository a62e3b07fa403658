// The contract adapters through a real gRPC server on a Unix socket: what the agent's
// GRPCClient gets back for what a plugin's implementation returns.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include "pluginkit/handshake.h"
#include "pluginkit/plugin.h"
#include "base/fake_clock.h"
#include "example_plugin.h"

namespace pluginkit {
namespace {

// Drops what it is given, for plugins that need a logger in tests that don't look at the log.
// Named returns a fresh instance because there is no state to share.
class NullLogger : public base::LeveledLogger {
 public:
  std::string Name() const override { return ""; }
  std::shared_ptr<base::LeveledLogger> Named(std::string_view) const override { return std::make_shared<NullLogger>(); }
  bool Enabled(base::LogLevel) const override { return false; }
  void Log(base::LogLevel, std::string_view, const std::vector<std::string>&, const std::source_location&) override {}
};

// Answers whatever the test put in its fields.
class ScriptedPlugin : public KelvanePlugin {
 public:
  // The defaults make an untouched plugin succeed in its three calls, so a test sets only the
  // results it cares about.
  base::Result<bool> start = true;
  base::Result<bool> stop = true;
  base::Result<PluginStatus> status = PluginStatus{};

  base::Result<bool> Start() override { return start; }
  base::Result<bool> Stop() override { return stop; }
  base::Result<PluginStatus> Status() override { return status; }
};

// A plugin kind served on a Unix socket in a short private folder, and the agent's client.
class Served {
 public:
  // The order matters: the folder must exist before the server binds its socket there, and the
  // service must be registered before BuildAndStart. The client comes from the agent's own plugin
  // table, so calls take the same path as in the agent.
  explicit Served(std::shared_ptr<KelvanePlugin> impl) : kind_(std::move(impl)) {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/kvsh-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string uri = "unix:" + dir_ + "/p.sock";
    grpc::ServerBuilder builder;
    builder.AddListeningPort(uri, grpc::InsecureServerCredentials());
    EXPECT_TRUE(kind_.RegisterServer(builder));
    server_ = builder.BuildAndStart();
    EXPECT_NE(server_, nullptr);
    PluginSet set = AgentPluginSet();
    auto client = set.at(std::string(kAgentPluginKey))->NewClient(grpc::CreateChannel(uri, grpc::InsecureChannelCredentials()));
    EXPECT_TRUE(client);
    client_ = *client;
  }
  ~Served() {
    // Stops the server before its socket folder is deleted.
    Shutdown();
    std::filesystem::remove_all(dir_);
  }
  void Shutdown() {
    // The check lets a test call Shutdown early and the destructor call it again.
    if (server_) server_->Shutdown();
    server_.reset();
  }
  KelvanePlugin& client() { return *client_; }

 private:
  std::string dir_;
  // Holds the service that `server_` uses, so it is declared first and destroyed after it.
  KelvaneGRPCPlugin kind_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<KelvanePlugin> client_;
};

TEST(Contract, ExamplePluginStateMachineOverTheWire) {
  base::FakeClock clock;  // 2024-05-01T10:20:30Z
  Served served(std::make_shared<example::ExamplePlugin>(clock, std::make_shared<NullLogger>()));
  KelvanePlugin& p = served.client();

  // The ASSERT inside returns from this lambda only; the test goes on with its next step after a
  // failure.
  auto expect_status = [&](const char* status, std::vector<std::string> messages) {
    base::Result<PluginStatus> s = p.Status();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, (PluginStatus{"example", "1.0.0", status, messages}));
  };

  expect_status("notStarted", {});
  // A plain false, not an error: the comparison would fail if the result held an error.
  EXPECT_EQ(p.Stop(), false) << "nothing to stop before the first start";
  EXPECT_EQ(p.Start(), true);
  expect_status("running", {"running since 2024-05-01T10:20:30Z"});
  clock.Advance(std::chrono::minutes(5));
  EXPECT_EQ(p.Start(), true) << "a second start leaves the plugin running";
  // The clock is five minutes on, yet the time stays 10:20:30, because a start while running does
  // not reset it.
  expect_status("running", {"running since 2024-05-01T10:20:30Z"});
  EXPECT_EQ(p.Stop(), true);
  // The start time 10:20:30 plus the five minutes gives 10:25:30.
  expect_status("stopped", {"stopped since 2024-05-01T10:25:30Z"});
  // Unlike the Stop before the first start, stopping a plugin that has already stopped gives true.
  EXPECT_EQ(p.Stop(), true);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(p.Start(), true);
  expect_status("running", {"running since 2024-05-01T10:25:31Z"});
}

TEST(Contract, ResultsAndErrorsReachTheAgent) {
  // The test keeps its own pointer to the object that the server calls, so it can change the
  // answers between calls. The calls block until answered, so no call is running while a field is
  // written.
  auto impl = std::make_shared<ScriptedPlugin>();
  Served served(impl);
  KelvanePlugin& p = served.client();

  impl->start = false;
  impl->stop = base::Fail("cannot stop: busy");
  impl->status = PluginStatus{"n", "v", "error", {"a", "b c"}};
  EXPECT_EQ(p.Start(), false) << "false without an error arrives as false";
  base::Result<bool> stop = p.Stop();
  ASSERT_FALSE(stop);
  // The plugin's bare text comes back with the gRPC code in front, and the same code is available
  // as a number through code().
  EXPECT_EQ(stop.error().message(), "rpc error: code = Unknown desc = cannot stop: busy");
  EXPECT_EQ(stop.error().code(), static_cast<int>(grpc::StatusCode::UNKNOWN));
  EXPECT_EQ(p.Status(), (PluginStatus{"n", "v", "error", {"a", "b c"}}));

  impl->start = base::Fail("start failed");
  impl->status = base::Fail("no status");
  base::Result<bool> start = p.Start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "rpc error: code = Unknown desc = start failed");
  base::Result<PluginStatus> status = p.Status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "rpc error: code = Unknown desc = no status");
}

TEST(Contract, CallsFailWhenThePluginIsGone) {
  Served served(std::make_shared<ScriptedPlugin>());
  // Proves that the connection worked, so the failure below comes from the shutdown and not from a
  // bad setup.
  ASSERT_TRUE(served.client().Status());
  served.Shutdown();
  base::Result<PluginStatus> status = served.client().Status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  EXPECT_TRUE(status.error().Is(kRpcErrorKind));
  // Only the prefix is compared, as the text after it comes from the gRPC library.
  EXPECT_TRUE(status.error().message().starts_with("rpc error: code = Unavailable desc = ")) << status.error().message();
}

TEST(Contract, KindRegistersOnlyAnImplementationAndOnlyOnce) {
  grpc::ServerBuilder builder;
  EXPECT_FALSE(AgentPluginSet().at("AgentPlugin")->RegisterServer(builder)) << "the agent's table has no implementation";
  KelvaneGRPCPlugin kind(std::make_shared<ScriptedPlugin>());
  EXPECT_TRUE(kind.RegisterServer(builder));
  grpc::ServerBuilder second;
  EXPECT_FALSE(kind.RegisterServer(second)) << "the first server still uses the service";
}

TEST(Handshake, PluginEnvironmentAppendsFourEntries) {
  base::Settings settings;
  settings.plugin_cookie_value = "11111111-2222-3333-4444-555555555555";
  HandshakeConfig hs = Handshake(settings);
  // The caller's entries stay first and in their order. No ports are passed, so the defaults 10000
  // and 25000 show up.
  EXPECT_EQ(PluginEnvironment({"PATH=/bin", "HOME=/root"}, hs),
            (std::vector<std::string>{"PATH=/bin", "HOME=/root",
                                      "KELVANE_PLUGIN_COOKIE=11111111-2222-3333-4444-555555555555",
                                      "PLUGIN_MIN_PORT=10000", "PLUGIN_MAX_PORT=25000", "PLUGIN_PROTOCOL_VERSIONS=1"}));
  // Five fields joined by '|', with the socket path as the fourth.
  EXPECT_EQ(HandshakeLine(1, "unix", "/tmp/x/plugin.sock"), "1|1|unix|/tmp/x/plugin.sock|grpc");
  EXPECT_EQ(AllowedProtocols(), std::vector<std::string>{"grpc"});
}


}  // namespace
}  // namespace pluginkit
