// The plugin contract as both sides see it: the abstract plugin with its three operations,
// the gRPC adapters on either side of the wire, the plugin-kind descriptor and the table of
// kinds the agent and every plugin share.
#pragma once

#include <atomic>
#include <chrono>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/server_builder.h>

#include "pluginkit/proto/plugin_stubs.h"
#include "base/result.h"

namespace pluginkit {

// What a plugin reports about itself. `status` is compared ignoring case with "notStarted",
// "starting", "running", "stopped" and "error"; `messages` are joined with blanks for display.
struct PluginStatus {
  std::string name;
  std::string version;
  std::string status;
  std::vector<std::string> messages;

  bool operator==(const PluginStatus&) const = default;
};

// The plugin's three operations as the agent sees them. An error result stands for "false (or
// empty values) together with the error". Implementations may be called from any thread.
class KelvanePlugin {
 public:
  virtual ~KelvanePlugin() = default;

  // Returns whether the plugin started.
  virtual base::Result<bool> Start() = 0;
  // Returns whether the plugin stopped.
  virtual base::Result<bool> Stop() = 0;
  virtual base::Result<PluginStatus> Status() = 0;
};

// KelvanePlugin over a "proto.plugin" stub bound to the plugin's connection. Every call sends
// an Empty request with no deadline. A failed call yields the call's error (see RpcError).
class GRPCClient : public KelvanePlugin {
 public:
  explicit GRPCClient(std::unique_ptr<proto::PluginClient> client);
  // A client with a fresh stub on `conn`.
  static std::shared_ptr<GRPCClient> ForChannel(std::shared_ptr<grpc::ChannelInterface> conn);

  base::Result<bool> Start() override;
  base::Result<bool> Stop() override;
  base::Result<PluginStatus> Status() override;

  // Gives every later call a deadline of `timeout` from its start (zero: none, the default).
  // A call that runs out fails with "call timed out after T: <the call's error>".
  void SetCallTimeout(std::chrono::nanoseconds timeout) { timeout_ns_ = timeout.count(); }

 private:
  // Arms the deadline on `ctx` when one is set; wraps a call's error that ran out of time.
  void arm(grpc::ClientContext& ctx) const;
  base::Error callError(const grpc::Status& s) const;

  std::unique_ptr<proto::PluginClient> client_;
  std::atomic<int64_t> timeout_ns_{0};
};

// "proto.plugin" served by a KelvanePlugin implementation. An error returned by the
// implementation is sent as the call's status (code UNKNOWN, the error's text).
class GRPCServer : public proto::PluginServer {
 public:
  explicit GRPCServer(std::shared_ptr<KelvanePlugin> impl) : impl_(std::move(impl)) {}

  grpc::Status Start(grpc::ServerContext* ctx, const proto::Empty* req, proto::StartResponse* resp) override;
  grpc::Status Stop(grpc::ServerContext* ctx, const proto::Empty* req, proto::StopResponse* resp) override;
  grpc::Status Status(grpc::ServerContext* ctx, const proto::Empty* req, proto::StatusResponse* resp) override;

  const std::shared_ptr<KelvanePlugin>& Impl() const { return impl_; }

 private:
  std::shared_ptr<KelvanePlugin> impl_;
};

// A kind of plugin offered over gRPC: what it registers on the plugin's server, and what the
// agent builds on a connection to it.
class PluginKind {
 public:
  virtual ~PluginKind() = default;

  // Plugin side: registers the kind's services on the server being built. The kind keeps the
  // services alive for as long as it lives, which must outlast the server.
  virtual base::Status RegisterServer(grpc::ServerBuilder& server) = 0;
  // Agent side: the plugin interface over an open connection.
  virtual base::Result<std::shared_ptr<KelvanePlugin>> NewClient(std::shared_ptr<grpc::ChannelInterface> conn) = 0;
};

// The plugin-kind descriptor of KelvanePlugin. `impl` is set only on the plugin side.
class KelvaneGRPCPlugin : public PluginKind {
 public:
  explicit KelvaneGRPCPlugin(std::shared_ptr<KelvanePlugin> impl = nullptr) : impl_(std::move(impl)) {}

  // Registers "proto.plugin" served by a GRPCServer around the implementation. Fails when
  // the descriptor has no implementation or was already registered on a server.
  base::Status RegisterServer(grpc::ServerBuilder& server) override;
  // A GRPCClient on `conn`.
  base::Result<std::shared_ptr<KelvanePlugin>> NewClient(std::shared_ptr<grpc::ChannelInterface> conn) override;

  const std::shared_ptr<KelvanePlugin>& Impl() const { return impl_; }

 private:
  std::shared_ptr<KelvanePlugin> impl_;
  std::unique_ptr<GRPCServer> server_;
};

// Plugin kinds by name.
using PluginSet = std::map<std::string, std::shared_ptr<PluginKind>, std::less<>>;

// The key under which the agent dispenses its KelvanePlugin.
inline constexpr std::string_view kAgentPluginKey = "AgentPlugin";

// The table both sides use: one entry, "AgentPlugin", a KelvaneGRPCPlugin without `impl`.
PluginSet AgentPluginSet();

// A failed call as an error: text "rpc error: code = <Code> desc = <message>", code() the
// numeric gRPC status code, kind kRpcErrorKind.
base::Error RpcError(const grpc::Status& status);
inline constexpr std::string_view kRpcErrorKind = "rpc";
// Go-style name of a gRPC status code ("Unavailable", "Unimplemented", "Canceled", ...).
std::string_view CodeName(grpc::StatusCode code);

}  // namespace pluginkit
