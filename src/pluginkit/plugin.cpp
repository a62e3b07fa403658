/*
 * Carries the plugin's three operations over gRPC in both directions. GRPCClient turns a method
 * call into an RPC and a failed status into a base::Error; GRPCServer receives the RPC, calls the
 * implementation and turns its error back into a status. KelvaneGRPCPlugin ties the two together:
 * RegisterServer needs an implementation and works once per object, while NewClient needs only a
 * connection. The call timeout is the client's one changeable setting and is atomic, so it can be
 * set while other threads make calls.
 */
#include "pluginkit/plugin.h"

#include <fmt/format.h>
#include <grpc/support/time.h>
#include <grpcpp/client_context.h>

#include "base/goformat.h"

namespace pluginkit {

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // The status may hold a number outside the enum, which ends up as "Unknown" below.
    default: break;
  }
  return "Unknown";
}

base::Error RpcError(const grpc::Status& status) {
  // The number is kept beside the text, so a caller can test code() without parsing the message.
  base::Error e(fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message()),
                static_cast<int>(status.error_code()));
  e.WithKind(std::string(kRpcErrorKind));
  return e;
}

namespace {

// Only the text crosses the wire; the error's own code and kind do not. An implementation error
// "disk full" reaches a GRPCClient caller as "rpc error: code = Unknown desc = disk full".
grpc::Status ToStatus(const base::Error& e) { return grpc::Status(grpc::StatusCode::UNKNOWN, e.message()); }

}  // namespace

GRPCClient::GRPCClient(std::unique_ptr<proto::PluginClient> client) : client_(std::move(client)) {}

void GRPCClient::arm(grpc::ClientContext& ctx) const {
  const int64_t ns = timeout_ns_.load();
  // Zero means no limit. Armed as a deadline, it would have expired before the call began.
  if (ns <= 0) return;
  // gRPC's own monotonic clock: the deadline is the transport's, not ours to wait on.
  ctx.set_deadline(gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(ns, GPR_TIMESPAN)));
}

base::Error GRPCClient::callError(const grpc::Status& s) const {
  base::Error e = RpcError(s);
  // Without a timeout of our own, a DEADLINE_EXCEEDED status did not come from arm(), so it is
  // passed on without the timeout text.
  if (s.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED || timeout_ns_.load() <= 0) return e;
  return base::Wrap(fmt::format("call timed out after {}", base::FormatDuration(std::chrono::nanoseconds(timeout_ns_.load()))), e);
}

std::shared_ptr<GRPCClient> GRPCClient::ForChannel(std::shared_ptr<grpc::ChannelInterface> conn) {
  return std::make_shared<GRPCClient>(proto::plugin::NewStub(std::move(conn)));
}

base::Result<bool> GRPCClient::Start() {
  grpc::ClientContext ctx;
  arm(ctx);
  proto::StartResponse resp;
  // The response is read only after an ok status. A plugin answering success = false is not a
  // failed call: it comes back as the value false, not as an error.
  if (grpc::Status s = client_->Start(&ctx, proto::Empty(), &resp); !s.ok()) return base::Fail(callError(s));
  return resp.success();
}

base::Result<bool> GRPCClient::Stop() {
  grpc::ClientContext ctx;
  arm(ctx);
  proto::StopResponse resp;
  if (grpc::Status s = client_->Stop(&ctx, proto::Empty(), &resp); !s.ok()) return base::Fail(callError(s));
  return resp.success();
}

base::Result<PluginStatus> GRPCClient::Status() {
  grpc::ClientContext ctx;
  arm(ctx);
  proto::StatusResponse resp;
  if (grpc::Status s = client_->Status(&ctx, proto::Empty(), &resp); !s.ok()) return base::Fail(callError(s));
  // The messages are copied out of resp, which ends with this call.
  return PluginStatus{resp.name(), resp.version(), resp.status(), {resp.messages().begin(), resp.messages().end()}};
}

grpc::Status GRPCServer::Start(grpc::ServerContext*, const proto::Empty*, proto::StartResponse* resp) {
  base::Result<bool> r = impl_->Start();
  // On an error resp stays unfilled, since the client gets the status instead.
  if (!r) return ToStatus(r.error());
  resp->set_success(*r);
  return grpc::Status::OK;
}

grpc::Status GRPCServer::Stop(grpc::ServerContext*, const proto::Empty*, proto::StopResponse* resp) {
  base::Result<bool> r = impl_->Stop();
  if (!r) return ToStatus(r.error());
  resp->set_success(*r);
  return grpc::Status::OK;
}

grpc::Status GRPCServer::Status(grpc::ServerContext*, const proto::Empty*, proto::StatusResponse* resp) {
  base::Result<PluginStatus> r = impl_->Status();
  if (!r) return ToStatus(r.error());
  resp->set_name(r->name);
  resp->set_version(r->version);
  resp->set_status(r->status);
  for (const std::string& m : r->messages) resp->add_messages(m);
  return grpc::Status::OK;
}

base::Status KelvaneGRPCPlugin::RegisterServer(grpc::ServerBuilder& server) {
  if (impl_ == nullptr) return base::Fail("plugin kind has no implementation to serve");
  // The first server may still be using the service object.
  if (server_ != nullptr) return base::Fail("plugin kind is already registered on a server");
  // The service shares ownership of the implementation, so impl_ stays set and Impl() keeps
  // working.
  server_ = std::make_unique<GRPCServer>(impl_);
  // The builder takes a plain pointer and no ownership, so server_ holds the service and this
  // object must outlive the server built from it. server_ is not reset afterwards, so a second
  // registration fails even when the first server is gone.
  server.RegisterService(server_.get());
  return {};
}

base::Result<std::shared_ptr<KelvanePlugin>> KelvaneGRPCPlugin::NewClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return GRPCClient::ForChannel(std::move(conn));
}

PluginSet AgentPluginSet() {
  PluginSet set;
  // Made without an implementation, this entry can create clients, but its RegisterServer fails.
  set.emplace(std::string(kAgentPluginKey), std::make_shared<KelvaneGRPCPlugin>());
  return set;
}

}  // namespace pluginkit
