#include "pluginkit/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/support/time.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "pluginkit/proto/grpc_broker.grpc.pb.h"
#include "pluginkit/proto/grpc_controller.grpc.pb.h"
#include "pluginkit/proto/grpc_stdio.grpc.pb.h"
#include "pluginkit/handshake.h"
#include "pluginkit/logline.h"
#include "pluginkit/rpc_runtime.h"
#include "base/fileutil.h"

namespace pluginkit {

const char* const kNotLaunchedByAgentMessage =
    "This program is a Kelvane plugin. It is launched and driven by the Kelvane agent and is not meant\n"
    "to be run directly: start or restart the agent, which loads its configured plugins by itself.\n";

namespace {

class JSONLogger : public base::LeveledLogger {
 public:
  JSONLogger(int fd, std::string name, base::Clock& clock) : fd_(fd), name_(std::move(name)), clock_(clock) {}

  std::string Name() const override { return name_; }
  std::shared_ptr<base::LeveledLogger> Named(std::string_view sub) const override {
    return std::make_shared<JSONLogger>(fd_, name_.empty() ? std::string(sub) : fmt::format("{}.{}", name_, sub),
                                        clock_);
  }
  bool Enabled(base::LogLevel) const override { return true; }
  void Log(base::LogLevel level, std::string_view message, const std::vector<std::string>& kvs,
           const std::source_location&) override {
    std::vector<std::string> pairs;
    if (!name_.empty()) pairs = {"@module", name_};
    pairs.insert(pairs.end(), kvs.begin(), kvs.end());
    std::string line = FormatJSONLine(level, message, clock_.Now(), pairs);
    line += '\n';
    // One write per line keeps lines of concurrent writers whole.
    std::lock_guard lk(Mutex());
    (void)base::WriteAll(fd_, line);
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mu;
    return mu;
  }
  int fd_;
  std::string name_;
  base::Clock& clock_;
};

// Fires once: Shutdown from the agent or SIGTERM. The serving thread then marks the moment
// the server has begun to close.
class ShutdownSignal {
 public:
  void Fire() {
    std::lock_guard lk(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return fired_; });
  }
  void MarkClosing() {
    std::lock_guard lk(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  // Whether the server began to close within `limit`.
  bool WaitClosing(base::Clock& clock, base::Clock::Duration limit) {
    std::unique_lock lk(mu_);
    return clock.WaitFor(cv_, lk, limit, [&] { return closing_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;    // guarded by mu_
  bool closing_ = false;  // guarded by mu_
};

class ControllerService final : public ::plugin::GRPCController::Service {
 public:
  ControllerService(ShutdownSignal& signal, bool honour, std::shared_ptr<base::LeveledLogger> log,
                    base::Clock& clock)
      : signal_(signal), honour_(honour), log_(std::move(log)), clock_(clock) {}

  grpc::Status Shutdown(grpc::ServerContext*, const ::plugin::Empty*, ::plugin::Empty*) override {
    log_->Log(base::LogLevel::kDebug, "shutdown requested");
    if (!honour_) return grpc::Status::OK;
    signal_.Fire();
    // Answer only once the server has begun to close. Closing, the server tells the agent to
    // go away and pings it, and the connection ends only when the agent answers the ping.
    // The agent reads its connection only while it waits for a call: sent ahead of this
    // answer, the ping is answered at once; sent after it, the ping may reach an agent with
    // no call left, which reads nothing, and the server waits out its whole grace period.
    if (!signal_.WaitClosing(clock_, kCloseStartLimit)) {
      log_->Log(base::LogLevel::kWarn, "answering shutdown before the server began to close");
    }
    return grpc::Status::OK;
  }

 private:
  // The server begins to close right after the signal; this only bounds a stalled process.
  static constexpr std::chrono::seconds kCloseStartLimit{1};
  ShutdownSignal& signal_;
  bool honour_;
  std::shared_ptr<base::LeveledLogger> log_;
  base::Clock& clock_;
};

// Hands what the plugin writes on standard output after the handshake to the agent's stdio
// stream. Chunks wait in a bounded queue while no stream is open; the oldest are dropped.
class StdioService final : public ::plugin::GRPCStdio::Service {
 public:
  explicit StdioService(base::Clock& clock) : clock_(clock) {}

  grpc::Status StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                           grpc::ServerWriter<::plugin::StdioData>* writer) override {
    std::unique_lock lk(mu_);
    while (true) {
      // Bounded waits so a stream whose agent went away is noticed and its thread freed.
      clock_.WaitFor(cv_, lk, std::chrono::milliseconds(250), [&] { return !queue_.empty() || closed_; });
      if (closed_ || ctx->IsCancelled()) return grpc::Status::OK;
      while (!queue_.empty()) {
        ::plugin::StdioData data = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= data.data().size();
        lk.unlock();
        bool ok = writer->Write(data);
        lk.lock();
        if (!ok) return grpc::Status::OK;
      }
    }
  }

  void Push(::plugin::StdioData::Channel channel, std::string data) {
    std::lock_guard lk(mu_);
    queued_bytes_ += data.size();
    ::plugin::StdioData d;
    d.set_channel(channel);
    d.set_data(std::move(data));
    queue_.push_back(std::move(d));
    while (queued_bytes_ > kMaxQueued && !queue_.empty()) {
      queued_bytes_ -= queue_.front().data().size();
      queue_.pop_front();
    }
    cv_.notify_all();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  static constexpr size_t kMaxQueued = 1 << 20;
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<::plugin::StdioData> queue_;  // guarded by mu_
  size_t queued_bytes_ = 0;                // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
};

// The agent opens the broker stream but brokers nothing: read until it closes the stream.
class BrokerService final : public ::plugin::GRPCBroker::Service {
 public:
  grpc::Status StartStream(grpc::ServerContext*,
                           grpc::ServerReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo>* stream) override {
    ::plugin::ConnInfo info;
    while (stream->Read(&info)) {
    }
    return grpc::Status::OK;
  }
};

std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool Offered(std::string_view list, int version) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (ParseInt(item) == version) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// First port of the range that is free on 127.0.0.1 right now.
std::optional<int> FreePort(int min_port, int max_port) {
  for (int port = min_port; port <= max_port; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return std::nullopt;
}

// Blocks SIGTERM in every thread created from here on, and turns its delivery into a
// shutdown. The waiting thread lives as long as the process.
void WatchSigterm(std::shared_ptr<ShutdownSignal> signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, signal] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    signal->Fire();
  }).detach();
}

}  // namespace

std::shared_ptr<base::LeveledLogger> PluginLogger(int fd, std::string name) {
  return std::make_shared<JSONLogger>(fd, std::move(name), base::RealClock());
}

void RemoveStaleSocketFolders(const std::string& parent, base::Clock& clock) {
  constexpr std::string_view kPrefix = "kelvane-plugin-";
  constexpr auto kSettle = std::chrono::minutes(1);
  const auto settled_before = std::chrono::system_clock::to_time_t(clock.Now() - kSettle);
  base::ForEachEntry(parent, [&](int pfd, std::string_view name) {
    if (!name.starts_with(kPrefix)) return;
    const std::string n(name);
    struct stat st {};
    // Only real folders of this user: in a shared /tmp anyone may make a look-alike or a link.
    if (::fstatat(pfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      return;
    }
    // The folder's time moves when its socket is made.
    if (st.st_mtime >= settled_before) return;
    const std::string sock = parent + "/" + n + "/plugin.sock";
    sockaddr_un addr{};
    if (sock.size() >= sizeof addr.sun_path) return;
    struct stat ss {};
    if (::lstat(sock.c_str(), &ss) == 0) {
      if (!S_ISSOCK(ss.st_mode)) return;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return;
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
      const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      const int err = errno;
      ::close(fd);
      // Refused: nobody listens. Anything else (accepted, a full backlog) means it may be alive.
      if (rc == 0 || err != ECONNREFUSED) return;
      if (::unlink(sock.c_str()) != 0) return;
    } else if (errno != ENOENT) {
      return;
    }
    // Only an empty folder goes: whatever else someone put there stays.
    (void)::unlinkat(pfd, n.c_str(), AT_REMOVEDIR);
  });
}

int Serve(std::shared_ptr<KelvanePlugin> impl, ServeOptions o) {
  StopLockOrderChecks();
  base::Clock& clock = o.clock != nullptr ? *o.clock : base::RealClock();
  const base::Settings settings = o.settings.value_or(base::GetSettings());
  auto getenv = o.getenv ? o.getenv : [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::nullopt : std::optional<std::string>(v);
  };
  std::shared_ptr<base::LeveledLogger> log = std::make_shared<JSONLogger>(o.stderr_fd, "", clock);

  std::optional<std::string> cookie = getenv(settings.plugin_cookie_key);
  if (!cookie || *cookie != settings.plugin_cookie_value) {
    (void)base::WriteAll(o.stderr_fd, kNotLaunchedByAgentMessage);
    return 1;
  }

  const int version = kAppProtocolVersion;
  if (std::optional<std::string> offered = getenv(std::string(kEnvProtocolVersions)); offered && !Offered(*offered, version)) {
    log->Log(base::LogLevel::kWarn, "the agent does not offer this plugin's protocol version",
             {"offered", *offered, "version", std::to_string(version)});
  }

  // A plugin that outlives its agent (reattach) must not die writing to a closed pipe.
  ::signal(SIGPIPE, SIG_IGN);
  // Shared with threads that outlive this call (they end with the process).
  auto shutdown = std::make_shared<ShutdownSignal>();
  WatchSigterm(shutdown);

  std::string network, address, listen_uri;
  std::filesystem::path socket_dir;
  if (o.tcp) {
    int min_port = getenv(std::string(kEnvMinPort)).and_then(ParseInt).value_or(kMinPort);
    int max_port = getenv(std::string(kEnvMaxPort)).and_then(ParseInt).value_or(kMaxPort);
    std::optional<int> port = FreePort(min_port, max_port);
    if (!port) {
      log->Log(base::LogLevel::kError, "no free port in range",
               {"min", std::to_string(min_port), "max", std::to_string(max_port)});
      return 1;
    }
    network = "tcp";
    address = fmt::format("127.0.0.1:{}", *port);
    listen_uri = address;
  } else {
    std::string parent = o.socket_parent;
    if (parent.empty()) parent = getenv("TMPDIR").value_or("");
    if (parent.empty()) parent = "/tmp";
    RemoveStaleSocketFolders(parent, clock);
    std::string tmpl = parent + "/kelvane-plugin-XXXXXX";
    // mkdtemp makes the folder with mode 0700: only this user reaches the socket.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      log->Log(base::LogLevel::kError, "cannot create the socket folder", {"folder", parent, "error", strerror(errno)});
      return 1;
    }
    socket_dir = tmpl;
    network = "unix";
    address = (socket_dir / "plugin.sock").string();
    listen_uri = "unix:" + address;
  }

  KelvaneGRPCPlugin kind(impl);
  ControllerService controller(*shutdown, o.honour_shutdown, log, clock);
  auto stdio = std::make_shared<StdioService>(clock);
  BrokerService broker;

  grpc::ServerBuilder builder;
  builder.AddListeningPort(listen_uri, grpc::InsecureServerCredentials());
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  // The server pings once at its close and must have no other ping of its own in flight then:
  // pings go one at a time, and a close ping held back behind a bandwidth probe would leave
  // after the Shutdown answer (see ControllerService::Shutdown). Probing a local socket's
  // bandwidth gains nothing.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  if (base::Status s = kind.RegisterServer(builder); !s) {
    log->Log(base::LogLevel::kError, "cannot register the plugin service", {"error", s.error().message()});
    return 1;
  }
  builder.RegisterService(&controller);
  if (o.stdio_service) builder.RegisterService(stdio.get());
  if (o.broker_service) builder.RegisterService(&broker);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  auto remove_dir = [&] {
    if (socket_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(socket_dir, ec);
  };
  if (server == nullptr) {
    log->Log(base::LogLevel::kError, "cannot listen", {"network", network, "address", address});
    remove_dir();
    return 1;
  }
  log->Log(base::LogLevel::kDebug, "plugin address", {"network", network, "address", address});

  (void)base::WriteAll(o.stdout_fd, HandshakeLine(version, network, address) + "\n");

  // From here on, what the plugin prints on standard output travels on the stdio stream.
  if (o.stdio_service) {
    int p[2];
    bool redirected = false;
    if (::pipe2(p, O_CLOEXEC) == 0) {
      redirected = ::dup2(p[1], o.stdout_fd) >= 0;
      ::close(p[1]);
      if (!redirected) ::close(p[0]);
    }
    if (redirected) {
      // Reads for the life of the process; the pipe ends only when the process does.
      std::thread([fd = p[0], stdio] {
        std::string buf(32 * 1024, '\0');
        while (true) {
          ssize_t n = ::read(fd, buf.data(), buf.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          stdio->Push(::plugin::StdioData::STDOUT, buf.substr(0, static_cast<size_t>(n)));
        }
      }).detach();
    }
  }

  shutdown->Wait();
  log->Log(base::LogLevel::kDebug, "plugin shutting down");
  // A call that never returns must not keep the process past the two seconds the agent gives.
  std::thread([&clock, socket_dir, limit = o.exit_limit] {
    clock.SleepFor(limit);
    std::error_code ec;
    if (!socket_dir.empty()) std::filesystem::remove_all(socket_dir, ec);
    ::_exit(0);
  }).detach();
  stdio->Close();
  // Begin the close before the Shutdown call is answered (see ControllerService::Shutdown):
  // from here no new call is taken and the agent is told to go away.
  grpc_completion_queue* closed = grpc_completion_queue_create_for_next(nullptr);
  grpc_server_shutdown_and_notify(server->c_server(), closed, nullptr);
  shutdown->MarkClosing();
  // Calls still being answered get the grace period to finish; then whatever is still open is
  // cancelled (Shutdown with a past deadline cancels; after a clean close it just returns).
  gpr_timespec grace = grpc::TimePoint<base::Clock::WallTime>(clock.Now() + o.shutdown_grace).raw_time();
  if (grpc_completion_queue_next(closed, grace, nullptr).type != GRPC_OP_COMPLETE) {
    log->Log(base::LogLevel::kWarn, "server still open after the grace period, cancelling its calls");
  }
  server->Shutdown(clock.Now());
  server->Wait();
  grpc_completion_queue_shutdown(closed);
  while (grpc_completion_queue_next(closed, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr).type != GRPC_QUEUE_SHUTDOWN) {
  }
  grpc_completion_queue_destroy(closed);
  remove_dir();
  return 0;
}

}  // namespace pluginkit
