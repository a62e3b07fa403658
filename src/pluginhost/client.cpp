#include "pluginhost/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>

#include "pluginkit/proto/grpc_broker.grpc.pb.h"
#include "pluginkit/proto/grpc_controller.grpc.pb.h"
#include "base/fileutil.h"
#include "base/goformat.h"
#include "base/log.h"
#include "base/plugin_env.h"
#include "base/settings.h"
#include "base/text_logger.h"
#include "pluginhost/guard.h"
#include "pluginhost/handshake.h"
#include "pluginhost/loop.h"
#include "pluginhost/peer.h"
#include "pluginhost/stdio.h"

namespace pluginhost {
namespace {

using base::LogLevel;

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Connects `fd` (non-blocking) to `sa` by `deadline`. A listener whose accept queue is full
// (a Unix socket says EAGAIN, a TCP one drops the handshake) is tried again until then: that
// is temporary; any other refusal is not.
int ConnectBy(int fd, const sockaddr* sa, socklen_t len, base::Clock& clock, base::Clock::MonoTime deadline) {
  for (;;) {
    if (::connect(fd, sa, len) == 0) return 0;
    int e = errno;
    if (e == EINTR) continue;
    auto left = [&] {
      return static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Monotonic()).count()));
    };
    if (e == EAGAIN) {
      if (left() == 0) return ETIMEDOUT;
      ::poll(nullptr, 0, std::min(left(), 20));
      continue;
    }
    if (e != EINPROGRESS) return e;
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      int ms = left();
      if (ms == 0) return ETIMEDOUT;
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return r == 0 ? ETIMEDOUT : errno;
      break;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return errno;
    return err;
  }
}

// Connects a stream socket to the announced address within kDialTimeout. Errors are never
// retried: a plugin that announced an address it does not serve is broken, not slow. A Unix
// socket is reached through its folder's descriptor, after its entry there was seen to be a
// socket of the plugin's user (not a link), so the path cannot be swapped between the check
// and the connect; the peer check that follows settles who listens on it.
base::Result<int> Dial(const std::string& network, const std::string& address, uid_t owner, base::Clock& clock) {
  auto fail = [&](int err) {
    return base::Fail(base::Error(fmt::format("dial {} {}: connect: {}", network, address, std::strerror(err)), err));
  };
  const auto deadline = clock.Monotonic() + PluginHostClient::kDialTimeout;
  if (network == "unix") {
    auto slash = address.rfind('/');
    if (address.empty() || address.front() != '/' || slash == address.size() - 1) return fail(EINVAL);
    std::string dir = slash == 0 ? "/" : address.substr(0, slash);
    std::string name = address.substr(slash + 1);
    int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail(errno);
    struct stat st{};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      ::close(dfd);
      return fail(e);
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != owner) {
      ::close(dfd);
      return fail(ECONNREFUSED);
    }
    std::string via = fmt::format("/proc/self/fd/{}/{}", dfd, name);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Without a process table to go through, the checked path is the best there is.
    const std::string& target = (via.size() < sizeof(sa.sun_path) && ::access(fmt::format("/proc/self/fd/{}", dfd).c_str(), F_OK) == 0)
                                    ? via
                                    : address;
    if (target.size() >= sizeof(sa.sun_path)) {
      ::close(dfd);
      return fail(ENAMETOOLONG);
    }
    std::memcpy(sa.sun_path, target.data(), target.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      int e = errno;
      ::close(dfd);
      return fail(e);
    }
    int e = ConnectBy(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, clock, deadline);
    ::close(dfd);
    if (e != 0) {
      ::close(fd);
      return fail(e);
    }
    return fd;
  }
  if (network == "tcp") {
    // `address` is the numeric "ip:port" or "[ip6]:port" the handshake resolved.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return fail(EINVAL);
    std::string host = address.substr(0, colon);
    int port = std::atoi(address.c_str() + colon + 1);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (host.size() > 2 && host.front() == '[') {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &sa->sin6_addr) != 1) return fail(EINVAL);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return fail(EINVAL);
      len = sizeof *sa;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(errno);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (int e = ConnectBy(fd, reinterpret_cast<sockaddr*>(&ss), len, clock, deadline); e != 0) {
      ::close(fd);
      return fail(e);
    }
    return fd;
  }
  return base::Fail(base::Errorf("dial {} {}: unknown network {}", network, address, network));
}

// The port of a resolved "ip:port" or "[ip6]:port".
int PortOf(const std::string& address) {
  auto colon = address.rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(address.c_str() + colon + 1);
}

}  // namespace

// The open protocol connection with its auxiliary streams.
struct Connection {
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext broker_ctx;
  std::unique_ptr<grpc::ClientReaderWriter<plugin::ConnInfo, plugin::ConnInfo>> broker;
  // Received on the process's stdio thread.
  std::unique_ptr<StdioStream> stdio;

  // Ends the auxiliary streams; returns once the stdio thread is done with this one (see
  // StdioStream::Close). Idempotent.
  void CloseStreams() {
    broker_ctx.TryCancel();
    if (broker) {
      (void)broker->Finish();
      broker.reset();
    }
    if (stdio) stdio->Close();
  }
  ~Connection() { CloseStreams(); }
};

struct PluginHostClient::State {
  PluginHostConfig config;
  base::Clock* clock = nullptr;
  std::shared_ptr<base::LeveledLogger> logger;
  std::vector<int> offered_versions;

  std::mutex connect_mu;  // serialises Connect (and the connection part of Kill)

  mutable std::mutex mu;
  std::condition_variable cv;
  // All guarded by mu.
  bool started = false;                           // Connect ran once
  std::optional<base::Error> connect_error;       // the first Connect's failure, returned again
  std::shared_ptr<Connection> conn;
  pid_t pid = -1;
  int pidfd = -1;
  bool has_process = false;
  std::string network, address, protocol;
  int app_version = 0;
  bool exited = false;
  bool done = false;
  bool killed = false;
  std::optional<std::string> first_line;          // the handshake line, once read
  // Process-tracking tasks: the standard-output and standard-error readers and the exit
  // watcher (or the reattach watcher), on the plugin host's loop thread (loop.h); where the
  // kernel offers no pidfd, the exit watcher of a launched child is `exit_task`. `tasks`
  // counts those still running, `readers` the two pipe readers among them.
  std::thread exit_task;
  int tasks = 0;
  int readers = 0;
  bool stdout_done = false;
  // Told once the exit has been seen, the drain window has passed and a pipe is still held
  // open (by a helper the plugin left behind): the readers stop and close their ends.
  int drain_stop = -1;
  std::vector<std::function<void()>> on_exit;  // run once, by whoever records the exit

  // Taken by the reaper around reaping the launched child, and by SignalChild around any
  // signal to its pid or group. Never taken together with mu.
  std::mutex reap_mu;
  pid_t child = -1;     // guarded by reap_mu: the launched child, -1 when there is none
  bool reaped = false;  // guarded by reap_mu
  int stop_event = -1;  // wakes the reattach watcher when the client is abandoned
  uid_t plugin_uid = 0;
  std::string proc_root;
  unsigned long long start_time = 0;  // of a reattached process: what proves its pid still names it
  // The plugin's log lines, of standard error and of the stdio stream alike, draw on this.
  std::optional<LogRateLimiter> limiter;

  ~State() {
    if (pidfd >= 0) ::close(pidfd);
    if (stop_event >= 0) ::close(stop_event);
    if (drain_stop >= 0) ::close(drain_stop);
  }

  void MarkExited() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lk(mu);
      exited = true;
      done = true;
      callbacks.swap(on_exit);
      cv.notify_all();
    }
    for (auto& f : callbacks) f();
  }

  // A tracking task ends; `reader` for the two pipe readers.
  void TaskEnded(bool reader) {
    std::lock_guard lk(mu);
    --tasks;
    if (reader) --readers;
    cv.notify_all();
  }
};

namespace {

using State = PluginHostClient::State;

// Sends `sig` to the plugin's process: through its pidfd, or, where the kernel offers none, by
// pid while that pid is proven to be the process's: the launched child as long as it is
// unreaped (its zombie pins the pid), a reattached process while its start time is unchanged.
void SignalProcess(State& s, int pidfd, pid_t pid, int sig) {
  if (pidfd >= 0) {
    (void)SignalPidfd(pidfd, sig);
    return;
  }
  {
    std::lock_guard reap(s.reap_mu);
    if (s.child > 0) {
      if (!s.reaped) ::kill(s.child, sig);
      return;
    }
  }
  auto id = ReadProcessIdentity(s.proc_root, pid);
  if (pid > 1 && s.start_time != 0 && id && id->start_time == s.start_time) ::kill(pid, sig);
}

// Reaps the exited child `pid` under the lock signallers take (a signal sent under that lock
// reaches this child or its zombie, never a successor of its pid) and logs its end.
void ReapChild(State& s, const std::string& path, pid_t pid) {
  std::optional<std::string> err;
  {
    std::lock_guard reap(s.reap_mu);
    err = WaitChild(pid);
    s.reaped = true;
  }
  std::vector<std::string> kvs = {"path", path, "pid", std::to_string(pid)};
  if (err) {
    kvs.push_back("error");
    kvs.push_back(*err);
  }
  s.logger->Log(LogLevel::kDebug, "plugin process exited", kvs);
}

// Whether a reader paused for its read budget is still paused at `now`; lowers `wake` to its
// resume time while it is.
bool Paused(const LineReader& reader, Watch::Time now, Watch::Time& wake) {
  auto at = reader.resume_at();
  if (!at || *at <= now) return false;
  wake = std::min(wake, *at);
  return true;
}

bool Due(const LineReader& reader, Watch::Time now) {
  auto at = reader.resume_at();
  return at && *at <= now;
}

// A launched child's output pipes and, where the kernel offers pidfds, its exit, served on
// the plugin host's loop thread. Standard output: its first line (or the first 64 KiB of one)
// is the handshake; the rest is discarded for as long as the child keeps the pipe open, so it
// never blocks on a full pipe. Standard error goes to the plugin's logger. The exit is the
// process's own news, not its pipes': a helper the plugin started may keep them open for
// ever, so after the exit the pipes get a bounded time to drain what is left, then they are
// closed. Without pidfds a thread of the client waits for the exit (WatchLaunched) and tells
// this watch to close the pipes through `drain_stop`.
class ChildWatch final : public Watch {
 public:
  ChildWatch(std::shared_ptr<State> s, int out_fd, int err_fd, std::string path, pid_t pid, int pidfd)
      : s_(std::move(s)),
        path_(std::move(path)),
        pid_(pid),
        out_(out_fd),
        err_(err_fd),
        pidfd_(pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1),
        // Without a pidfd of our own (none, or the copy failed) the client's thread watches.
        watch_exit_(pidfd_ >= 0),
        log_(s_->logger->Named(BaseName(path_))),
        limiter_(s_->limiter->Share()),
        out_reader_(NonBlocking(out_fd), kMaxLine, -1, kReadBudget),
        err_forwarder_(NonBlocking(err_fd), *log_, s_->config.stderr_sink, -1, &limiter_, kReadBudget) {}

  ~ChildWatch() override {
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // Whether this watch waits for the exit itself (the caller starts no exit thread).
  bool WatchesExit() const { return watch_exit_; }

  size_t Arm(pollfd* fds, Time now, Time& wake) override {
    fds[0] = pollfd{out_ >= 0 && !Paused(out_reader_, now, wake) ? out_ : -1, POLLIN, 0};
    fds[1] = pollfd{err_ >= 0 && !Paused(err_forwarder_.reader(), now, wake) ? err_ : -1, POLLIN, 0};
    fds[2] = pollfd{watch_exit_ && !exited_ ? pidfd_ : -1, POLLIN, 0};
    fds[3] = pollfd{!watch_exit_ && (out_ >= 0 || err_ >= 0) ? s_->drain_stop : -1, POLLIN, 0};
    if (exited_ && (out_ >= 0 || err_ >= 0)) wake = std::min(wake, drain_by_);
    return 4;
  }

  bool Serve(const pollfd* fds, Time now) override {
    if (out_ >= 0 && (fds[0].revents != 0 || Due(out_reader_, now))) PumpStdout();
    if (err_ >= 0 && (fds[1].revents != 0 || Due(err_forwarder_.reader(), now))) PumpStderr();
    if (fds[3].revents != 0) StopReaders();
    if (watch_exit_ && !exited_ && fds[2].revents != 0) Reap(now);
    if (exited_ && (out_ >= 0 || err_ >= 0) && now >= drain_by_) {
      s_->logger->Log(LogLevel::kDebug, "plugin output still held open after its exit, closing it",
                      {"path", path_, "pid", std::to_string(pid_)});
      StopReaders();
    }
    if (out_ >= 0 || err_ >= 0) return true;
    if (!watch_exit_) return false;
    if (!exited_) return true;
    s_->TaskEnded(false);
    return false;
  }

 private:
  static int NonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
  }

  void PumpStdout() {
    std::string line;
    bool more = false;
    for (;;) {
      const auto outcome = out_reader_.Next(line, more);
      if (outcome == LineReader::Outcome::kWait) return;
      if (outcome != LineReader::Outcome::kLine) break;
      if (first_) {
        first_ = false;
        std::lock_guard lk(s_->mu);
        s_->first_line = std::move(line);
        s_->cv.notify_all();
      }
    }
    ::close(out_);
    out_ = -1;
    {
      std::lock_guard lk(s_->mu);
      s_->stdout_done = true;
    }
    s_->TaskEnded(true);
  }

  void PumpStderr() {
    if (err_forwarder_.Pump()) return;
    ::close(err_);
    err_ = -1;
    s_->TaskEnded(true);
  }

  // What the readers hold still goes out; what the pipes hold no longer counts.
  void StopReaders() {
    if (out_ >= 0) {
      out_reader_.Stop();
      PumpStdout();
    }
    if (err_ >= 0) {
      err_forwarder_.reader().Stop();
      PumpStderr();
    }
  }

  // The pidfd said the child has exited.
  void Reap(Time now) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    // Not yet (or interrupted): the pidfd says so again. Only a child that is no longer ours
    // to wait for (ECHILD) counts as ended without its zombie.
    if (r == 0 && info.si_pid == 0) return;
    if (r != 0 && errno != ECHILD) return;
    ReapChild(*s_, path_, pid_);
    exited_ = true;
    drain_by_ = now + s_->config.drain_window;
    ::close(pidfd_);
    pidfd_ = -1;
    s_->MarkExited();
  }

  std::shared_ptr<State> s_;
  std::string path_;
  pid_t pid_;
  int out_, err_, pidfd_;
  bool watch_exit_;
  std::shared_ptr<base::LeveledLogger> log_;
  LogRateLimiter limiter_;
  LineReader out_reader_;
  StderrForwarder err_forwarder_;
  bool first_ = true;
  bool exited_ = false;
  Time drain_by_{};
};

// The process the agent reconnected to: its pidfd on the loop thread, or, where the kernel
// offers none, a look once a second for its pid and start time. Ends without a word when the
// client is abandoned (`stop_event`): nobody waits for this process any more.
class ReattachWatch final : public Watch {
 public:
  ReattachWatch(std::shared_ptr<State> s, int pidfd, pid_t pid)
      : s_(std::move(s)), pidfd_(pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1), pid_(pid) {}
  ~ReattachWatch() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  size_t Arm(pollfd* fds, Time now, Time& wake) override {
    fds[0] = pollfd{pidfd_, POLLIN, 0};
    fds[1] = pollfd{s_->stop_event, POLLIN, 0};
    if (pidfd_ < 0) {
      if (next_look_ == Time{}) next_look_ = now + std::chrono::seconds(1);
      wake = std::min(wake, next_look_);
    }
    return 2;
  }

  bool Serve(const pollfd* fds, Time now) override {
    if (fds[1].revents != 0) return false;
    bool ended = fds[0].revents != 0;
    if (pidfd_ < 0 && now >= next_look_) {
      next_look_ = now + std::chrono::seconds(1);
      auto id = ReadProcessIdentity(s_->proc_root, pid_);
      ended = !id || id->start_time != s_->start_time || id->Ended();
    }
    if (!ended) return true;
    s_->logger->Log(LogLevel::kDebug, "reattached plugin process exited");
    s_->MarkExited();
    s_->TaskEnded(false);
    return false;
  }

 private:
  std::shared_ptr<State> s_;
  int pidfd_;
  pid_t pid_;
  Time next_look_{};
};

// Where the kernel offers no pidfd: waits for the child's exit in a thread of its own, then
// gives the pipes (on the loop, ChildWatch) their bounded time to drain.
void WatchLaunched(std::shared_ptr<State> s, std::string path, pid_t pid) {
  // Wait for the exit without reaping, then reap under the lock signallers take: a signal
  // sent under that lock reaches this child or its zombie, never a successor of its pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ReapChild(*s, path, pid);
  s->MarkExited();

  bool drained;
  {
    std::unique_lock lk(s->mu);
    drained = s->clock->WaitFor(s->cv, lk, s->config.drain_window, [&] { return s->readers == 0; });
  }
  if (!drained) {
    s->logger->Log(LogLevel::kDebug, "plugin output still held open after its exit, closing it",
                   {"path", path, "pid", std::to_string(pid)});
    uint64_t one = 1;
    (void)!::write(s->drain_stop, &one, sizeof one);
  }
  s->TaskEnded(false);
}

base::Status Launch(const std::shared_ptr<State>& s) {
  const Command& cmd = *s->config.command;
  std::vector<std::string> env = pluginkit::WithoutAgentSettings(pluginkit::CurrentEnvironment(), s->config.handshake);
  base::ApplyExtraPluginEnvironment(env);
  // The command's own entries replace the agent's of the same name (a child's getenv takes
  // the first).
  for (const std::string& entry : cmd.env) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  env = pluginkit::PluginEnvironment(env, s->config.handshake, s->config.min_port, s->config.max_port);

  s->logger->Log(LogLevel::kDebug, "starting plugin", {"path", cmd.LogPath(), "args", base::FormatList(cmd.Argv())});
  auto proc = Spawn(cmd, env);
  if (!proc) return base::Fail(proc.error());
  if (s->config.on_launched) s->config.on_launched(proc->pid);
  s->logger->Log(LogLevel::kDebug, "plugin started", {"path", cmd.LogPath(), "pid", std::to_string(proc->pid)});

  {
    std::lock_guard reap(s->reap_mu);
    s->child = proc->pid;
  }
  std::unique_lock lk(s->mu);
  s->pid = proc->pid;
  s->pidfd = proc->pidfd;
  s->has_process = true;
  s->tasks = 3;
  s->readers = 2;
  auto watch = std::make_unique<ChildWatch>(s, proc->stdout_fd, proc->stderr_fd, cmd.LogPath(), proc->pid, proc->pidfd);
  if (!watch->WatchesExit()) {
    s->drain_stop = ::eventfd(0, EFD_CLOEXEC);
    s->exit_task = std::thread(WatchLaunched, s, cmd.LogPath(), proc->pid);
  }
  WatchOnLoop(std::move(watch));

  auto kill_child = [&] {
    const int pidfd = s->pidfd;
    lk.unlock();
    SignalProcess(*s, pidfd, proc->pid, SIGKILL);
  };
  base::Clock::Duration timeout = s->config.start_timeout;
  // An exit counts once standard output is read to its end (or given up on after the drain
  // window), so a line printed just before the exit is still taken.
  bool ready = s->clock->WaitFor(s->cv, lk, timeout,
                                 [&] { return s->first_line.has_value() || (s->exited && s->stdout_done); });
  if (!s->first_line) {
    kill_child();
    return base::Fail(ready ? "plugin exited before we could connect" : "timeout while waiting for plugin to start");
  }
  auto h = ParseHandshakeLine(*s->first_line, s->offered_versions, s->config.allowed_protocols);
  if (h && h->network == "unix") {
    if (auto ok = CheckPluginSocket(h->address, s->plugin_uid); !ok) h = base::Fail(ok.error());
  }
  if (const int port = h && h->network == "tcp" ? PortOf(h->address) : 0;
      h && h->network == "tcp" && (port < s->config.min_port || port > s->config.max_port)) {
    h = base::Fail(base::Errorf("plugin announced port {}, outside the plugin port range {}-{}", port,
                                s->config.min_port, s->config.max_port));
  }
  if (!h) {
    kill_child();
    return base::Fail(h.error());
  }
  s->network = h->network;
  s->address = h->address;
  s->protocol = h->protocol;
  s->app_version = h->app_version;
  lk.unlock();
  s->logger->Log(LogLevel::kDebug, "using plugin", {"version", std::to_string(h->app_version)});
  return {};
}

base::Status Reattach(const std::shared_ptr<State>& s) {
  const pluginkit::ReattachRecord& r = *s->config.reattach;
  int pidfd = OpenPidfd(r.pid);
  const bool no_pidfds = pidfd < 0 && PidfdsUnavailable(errno);
  // The record may have outlived a reboot, or have been planted, and the pid may now name an
  // unrelated process: only the process the record describes is put down, or adopted.
  const std::string& root = s->proc_root;
  const auto before = ReadProcessIdentity(root, r.pid);
  const bool proven = (pidfd >= 0 || no_pidfds) && before &&
                      RecordedProcessRunsCommand(root, RecordedProcess{r.pid, r.start_time, r.uid}, s->config.command);
  auto drop = [&](std::string_view why) {
    s->logger->Log(LogLevel::kDebug, std::string(why), {"pid", std::to_string(r.pid)});
    if (pidfd >= 0) ::close(pidfd);
    return base::Fail("Reattachment process not found");
  };
  if (!proven) return drop("not adopting recorded pid: it is not the recorded plugin process");
  s->start_time = before->start_time;
  // A socket that is not the plugin user's is not dialled: the proven process does not answer.
  base::Result<int> test = base::Fail("not dialled");
  base::Status ok = r.network == "unix" ? CheckPluginSocket(r.address, s->plugin_uid) : base::Status{};
  if (const int port = PortOf(r.address); ok && r.network == "tcp" && (port < s->config.min_port || port > s->config.max_port)) {
    ok = base::Fail(base::Errorf("port {} is outside the plugin port range {}-{}", port, s->config.min_port, s->config.max_port));
  }
  if (!ok) {
    s->logger->Log(LogLevel::kDebug, "not dialling recorded address", {"error", ok.error().message()});
  } else {
    test = Dial(r.network, r.address, s->plugin_uid, *s->clock);
  }
  if (!test) {
    SignalProcess(*s, pidfd, r.pid, SIGKILL);
    if (pidfd >= 0) ::close(pidfd);
    return base::Fail("Reattachment process not found");
  }
  ::close(*test);

  std::lock_guard lk(s->mu);
  s->stop_event = ::eventfd(0, EFD_CLOEXEC);
  s->pid = r.pid;
  s->pidfd = pidfd;
  s->has_process = true;
  s->network = r.network;
  s->address = r.address;
  s->protocol = r.protocol;
  s->tasks = 1;
  WatchOnLoop(std::make_unique<ReattachWatch>(s, pidfd, r.pid));
  return {};
}

base::Result<std::shared_ptr<Connection>> OpenConnection(const std::shared_ptr<State>& s) {
  std::string network, address;
  {
    std::lock_guard lk(s->mu);
    network = s->network;
    address = s->address;
  }
  auto fd = Dial(network, address, s->plugin_uid, *s->clock);
  if (!fd) return base::Fail(fd.error());
  pid_t process = -1;
  {
    std::lock_guard lk(s->mu);
    process = s->pid;
  }
  if (auto ok = CheckPeer(*fd, network, PeerRule{process, s->plugin_uid, s->proc_root}); !ok) {
    ::close(*fd);
    return base::Fail(ok.error());
  }
  // A plugin's answers are a few short texts; anything larger is refused by the guard before
  // the library sees it (the library would buffer a whole declared message before its own
  // limit applies), so no plugin can make the agent allocate at will.
  GuardLimits limits;
  limits.max_message_bytes = static_cast<uint32_t>(s->config.max_receive_bytes);
  auto guard_log = s->logger;
  auto lib_fd = GuardConnection(*fd, limits, [guard_log](std::string_view why) {
    guard_log->Log(LogLevel::kWarn, "closed the plugin's connection", {"reason", std::string(why)});
  });
  if (!lib_fd) return base::Fail(lib_fd.error());
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(static_cast<int>(s->config.max_receive_bytes));
  args.SetMaxSendMessageSize(static_cast<int>(s->config.max_receive_bytes));
  // The library's windows stay at their floor: a stream the agent reads slowly (the stdio
  // stream past its read budget) holds back the plugin instead of filling the agent's memory.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
  auto c = std::make_shared<Connection>();
  c->channel = grpc::CreateCustomInsecureChannelFromFd(network + ":" + address, *lib_fd, args);

  // The agent never brokers connections; the stream is held open because plugins expect it,
  // and its failure is of no consequence.
  c->broker = plugin::GRPCBroker::NewStub(c->channel)->StartStream(&c->broker_ctx);

  // Its messages are the plugin's lines: they draw on the plugin's log rate like its
  // standard-error lines, and its reads on the plugin's read budget.
  c->stdio = StdioStream::Open(c->channel, s->config.synced_stdout, s->config.synced_stderr, s->logger->Named("stdio"),
                               s->limiter->Share(), *s->clock);
  return c;
}

}  // namespace

PluginHostClient::PluginHostClient(PluginHostConfig config) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.config = std::move(config);
  s.clock = s.config.clock != nullptr ? s.config.clock : &base::RealClock();
  if (!s.config.logger) {
    s.config.logger = std::make_shared<base::TextLogger>("plugin", LogLevel::kTrace, base::StderrSink(), nullptr);
  }
  s.logger = s.config.logger;
  if (s.config.start_timeout <= base::Clock::Duration::zero()) s.config.start_timeout = kDefaultStartTimeout;
  if (s.config.min_port == 0) s.config.min_port = pluginkit::kMinPort;
  if (s.config.max_port == 0) s.config.max_port = pluginkit::kMaxPort;
  if (s.config.allowed_protocols.empty()) s.config.allowed_protocols = {std::string(kLegacyProtocol)};
  if (s.config.drain_window <= base::Clock::Duration::zero()) s.config.drain_window = kDrainWindow;
  if (s.config.max_receive_bytes == 0) s.config.max_receive_bytes = kMaxReceiveBytes;
  s.offered_versions = {s.config.handshake.protocol_version};
  s.plugin_uid = s.config.plugin_uid.value_or(::geteuid());
  s.proc_root = s.config.proc_root.empty() ? base::GetSettings().proc_root : s.config.proc_root;
  s.limiter.emplace(s.config.stderr_limit, *s.clock);
}

PluginHostClient::~PluginHostClient() {
  State& s = *state_;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lk(s.mu);
    conn = std::move(s.conn);
    if (s.stop_event >= 0) {
      uint64_t one = 1;
      (void)!::write(s.stop_event, &one, sizeof one);
    }
    // The tracking tasks hold the state and end with the process (they reap it); nobody is
    // left to join them.
    if (s.exit_task.joinable()) s.exit_task.detach();
  }
  if (conn) conn->CloseStreams();
}

base::Result<std::shared_ptr<grpc::Channel>> PluginHostClient::Connect() {
  const auto& s = state_;
  std::lock_guard connect_lk(s->connect_mu);
  {
    std::lock_guard lk(s->mu);
    if (s->conn) return s->conn->channel;
    if (s->connect_error) return base::Fail(*s->connect_error);
    if (s->started) return base::Fail("plugin client was killed");
    s->started = true;
  }
  auto fail = [&](base::Error e) {
    std::lock_guard lk(s->mu);
    s->connect_error = e;
    return base::Fail(std::move(e));
  };
  if (s->config.reattach) {
    if (auto st = Reattach(s); !st) return fail(st.error());
  } else if (s->config.command) {
    if (auto st = Launch(s); !st) return fail(st.error());
  } else {
    return fail(base::Error("no command or reattach record to start the plugin from"));
  }
  auto c = OpenConnection(s);
  if (!c) return fail(c.error());
  std::lock_guard lk(s->mu);
  s->conn = *c;
  return s->conn->channel;
}

base::Result<std::shared_ptr<pluginkit::KelvanePlugin>> PluginHostClient::Dispense(std::string_view kind) {
  auto conn = Connect();
  if (!conn) return base::Fail(conn.error());
  auto it = state_->config.plugins.find(kind);
  if (it == state_->config.plugins.end()) return base::Fail(base::Errorf("unknown plugin type: {}", kind));
  return it->second->NewClient(*conn);
}

bool PluginHostClient::Exited() const {
  std::lock_guard lk(state_->mu);
  return state_->exited;
}

bool PluginHostClient::Killed() const {
  std::lock_guard lk(state_->mu);
  return state_->killed;
}

pid_t PluginHostClient::Pid() const {
  std::lock_guard lk(state_->mu);
  return state_->has_process ? state_->pid : -1;
}

std::optional<pluginkit::ReattachRecord> PluginHostClient::ReattachConfig() const {
  std::lock_guard lk(state_->mu);
  if (state_->config.reattach) return state_->config.reattach;
  if (!state_->conn) return std::nullopt;
  return pluginkit::ReattachRecord{state_->protocol, state_->network, state_->address, state_->pid};
}

void PluginHostClient::OnExit(std::function<void()> callback) {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->exited) {
      state_->on_exit.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

namespace {

// Whether a live (not zombie) process of the process table at `proc_root` is in group `pgid`.
bool LiveMemberOf(const std::string& proc_root, pid_t pgid) {
  bool found = false;
  base::ForEachEntry(proc_root, [&](int, std::string_view name) {
    if (found || name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) return;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) return;
    auto id = ReadProcessIdentity(proc_root, pid);
    found = id && id->pgrp == pgid && !id->Ended();
  });
  return found;
}

// Whether the process group `pgid` still has live members although its leader has been
// reaped. While any member remains, the kernel keeps the number allocated, so no new process
// can have it as its pid: a process under that pid means the group is gone and the number
// reused.
bool GroupOutlivesLeader(const std::string& proc_root, pid_t pgid) {
  if (::kill(pgid, 0) == 0 || errno != ESRCH) return false;
  return LiveMemberOf(proc_root, pgid);
}

}  // namespace

bool PluginHostClient::SignalChild(const std::function<void(pid_t pid)>& signal, SignalTarget target) {
  std::lock_guard reap(state_->reap_mu);
  if (state_->child <= 0) return false;
  if (state_->reaped) {
    // The pid alone is free for reuse now; the group it led may live on in the plugin's
    // helpers, and only a signal to the group can reach them.
    const bool own_group = state_->config.command && state_->config.command->new_process_group;
    if (target != SignalTarget::kGroup || !own_group || !GroupOutlivesLeader(state_->proc_root, state_->child)) {
      return false;
    }
  }
  signal(state_->child);
  return true;
}

void PluginHostClient::Kill() {
  const auto& s = state_;
  bool has_address = false;
  {
    std::lock_guard lk(s->mu);
    if (!s->has_process) return;
    has_address = !s->address.empty();
  }

  bool graceful = false;
  if (has_address) {
    auto conn = Connect();
    if (!conn) {
      s->logger->Log(LogLevel::kError, "client", {"error", conn.error().message()});
    } else {
      std::shared_ptr<Connection> c;
      {
        std::lock_guard lk(s->mu);
        c = std::move(s->conn);
      }
      c->CloseStreams();
      // The answer does not matter; the bound keeps a plugin that never answers from
      // holding the kill up.
      grpc::ClientContext ctx;
      ctx.set_deadline(gpr_time_from_seconds(kGracefulExitWindow.count(), GPR_TIMESPAN));
      plugin::Empty req, resp;
      (void)plugin::GRPCController::NewStub(c->channel)->Shutdown(&ctx, req, &resp);
      graceful = true;
    }
  }

  std::unique_lock lk(s->mu);
  bool exited = graceful && s->clock->WaitFor(s->cv, lk, kGracefulExitWindow, [&] { return s->done; });
  if (exited) {
    lk.unlock();
    s->logger->Log(LogLevel::kDebug, "plugin exited");
  } else {
    int pidfd = s->pidfd;
    pid_t pid = s->pid;
    lk.unlock();
    s->logger->Log(LogLevel::kWarn, "plugin failed to exit gracefully");
    SignalProcess(*s, pidfd, pid, SIGKILL);
    lk.lock();
    s->killed = true;
    lk.unlock();
  }

  // The tasks end once the process has ended and its pipes are drained (for at most the
  // drain window). A process that even SIGKILL does not end within the bound (stuck in the
  // kernel) is left to its watcher: the kill returns all the same.
  std::thread ex;
  bool ended;
  {
    std::unique_lock g(s->mu);
    ended = s->clock->WaitFor(s->cv, g, s->config.drain_window + kReapWindow, [&] { return s->tasks == 0; });
    ex = std::move(s->exit_task);
  }
  if (ex.joinable()) {
    if (ended) {
      ex.join();
    } else {
      ex.detach();
    }
  }
  if (!ended) s->logger->Log(LogLevel::kWarn, "plugin process did not end after SIGKILL, leaving its watcher");
  std::lock_guard g(s->mu);
  if (s->pidfd >= 0) ::close(s->pidfd);
  s->pidfd = -1;
  s->has_process = false;
}

}  // namespace pluginhost
