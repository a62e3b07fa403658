#include "pluginhost/stdio.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>

#include "pluginkit/plugin.h"
#include "pluginkit/proto/grpc_stdio.grpc.pb.h"

namespace pluginhost {
namespace {

using base::LogLevel;

// A clock other than the real one (a test's) moves when its owner moves it, which no alarm
// of the library can wait for: a pause on it looks at the clock again this often.
constexpr std::chrono::milliseconds kOtherClockRecheck{10};

enum class Op { kStart, kRead, kPause, kFinish };

struct Tag {
  StdioStream::State* state;
  Op op;
};

// The one thread that receives every stdio stream of the process. It lives as long as the
// process, like its queue: a stream may be open until the process's last moment.
class StdioThread {
 public:
  static StdioThread& Get() {
    static StdioThread* thread = new StdioThread();
    return *thread;
  }
  grpc::CompletionQueue& Queue() { return queue_; }
  bool InThread() const { return std::this_thread::get_id() == id_; }

 private:
  StdioThread() {
    std::thread t([this] { Loop(); });
    id_ = t.get_id();
    t.detach();
  }
  void Loop();

  grpc::CompletionQueue queue_;
  std::thread::id id_;
};

}  // namespace

struct StdioStream::State {
  State(ByteSink o, ByteSink e, std::shared_ptr<base::LeveledLogger> l, LogRateLimiter lim, base::Clock& c)
      : out(std::move(o)), err(std::move(e)), log(std::move(l)), limiter(std::move(lim)), clock(c),
        real_clock(&c == &base::RealClock()) {}

  // Set at the start; then used by the stdio thread alone (one operation of the stream is in
  // flight at a time, and only the thread that takes its completion starts the next one).
  ByteSink out;
  ByteSink err;
  std::shared_ptr<base::LeveledLogger> log;
  LogRateLimiter limiter;
  base::Clock& clock;
  const bool real_clock;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientAsyncReader<plugin::StdioData>> reader;
  plugin::StdioData data;
  grpc::Status status;
  base::Clock::MonoTime window_start;
  size_t window_bytes = 0;
  bool any = false;
  // Held while an operation is in flight: the stream outlives its owner's handle until the
  // queue has given back its last operation.
  std::shared_ptr<State> self;
  Tag start_tag{this, Op::kStart};
  Tag read_tag{this, Op::kRead};
  Tag pause_tag{this, Op::kPause};
  Tag finish_tag{this, Op::kFinish};

  std::mutex mu;
  std::condition_variable cv;
  grpc::Alarm alarm;     // set and cancelled under mu
  bool closing = false;  // guarded by mu
  bool pausing = false;  // guarded by mu: the alarm is set
  bool done = false;     // guarded by mu: the stdio thread no longer touches the stream

  void NoteDropped() {
    if (uint64_t n = limiter.TakeDropped(); n > 0) {
      log->Log(LogLevel::kWarn, fmt::format("dropped {} stdio stream lines of the plugin over its rate limit", n));
    }
  }

  void Read() { reader->Read(&data, &read_tag); }

  void Received() {
    const size_t size = data.data().size();
    window_bytes += size + 64;  // a message costs something, however short
    any = true;
    if (data.channel() == plugin::StdioData::STDOUT || data.channel() == plugin::StdioData::STDERR) {
      const ByteSink& sink = data.channel() == plugin::StdioData::STDOUT ? out : err;
      if (sink) sink(data.data());
    } else if (limiter.Allow(size)) {
      NoteDropped();
      log->Log(LogLevel::kWarn, "unknown channel, dropping", {"channel", std::to_string(data.channel())});
    }
    if (window_bytes >= kReadBudget) {
      Pause();
    } else {
      Resume();
    }
  }

  // Past the read budget the next read waits for the end of the second (or the close).
  void Pause() {
    const auto left = window_start + std::chrono::seconds(1) - clock.Monotonic();
    {
      std::lock_guard lk(mu);
      if (left > base::Clock::Duration::zero() && !closing) {
        auto wait = real_clock ? left : std::min<base::Clock::Duration>(left, kOtherClockRecheck);
        alarm.Set(&StdioThread::Get().Queue(),
                  gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(wait.count(), GPR_TIMESPAN)),
                  &pause_tag);
        pausing = true;
        return;
      }
    }
    Resume();
  }

  void Paused() {
    bool closed;
    {
      std::lock_guard lk(mu);
      pausing = false;
      closed = closing;
    }
    if (!closed && clock.Monotonic() < window_start + std::chrono::seconds(1)) {
      Pause();  // the alarm came early for the clock (another clock, or a rounding)
      return;
    }
    Resume();
  }

  void Resume() {
    if (const auto now = clock.Monotonic(); now - window_start >= std::chrono::seconds(1)) {
      window_start = now;
      window_bytes = 0;
    }
    Read();
  }

  void Ended() {
    NoteDropped();
    reader->Finish(&status, &finish_tag);
  }

  void Finished() {
    auto code = status.error_code();
    // A plugin without the service says so on the first receive; a stream that ends because
    // the connection went (the plugin was stopped or killed) is an end like any other.
    bool closed;
    {
      std::lock_guard lk(mu);
      closed = closing;
    }
    if (code == grpc::StatusCode::UNIMPLEMENTED && !any && !closed) {
      log->Log(LogLevel::kWarn, "stdio service not available, stdout/stderr syncing unavailable");
    } else if (status.ok() || code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::CANCELLED ||
               code == grpc::StatusCode::UNIMPLEMENTED) {
      log->Log(LogLevel::kWarn, "received EOF, stopping recv loop",
               {"err", status.ok() ? "EOF" : pluginkit::RpcError(status).message()});
    } else {
      // A finished stream yields no more data; one error line instead of a loop of them.
      log->Log(LogLevel::kError, "error receiving data", {"err", pluginkit::RpcError(status).message()});
    }
  }

  void Step(Op op, bool ok) {
    switch (op) {
      case Op::kStart:
        if (ok) {
          Read();
        } else {
          Ended();
        }
        return;
      case Op::kRead:
        if (ok) {
          Received();
        } else {
          Ended();
        }
        return;
      case Op::kPause:
        Paused();
        return;
      case Op::kFinish: {
        Finished();
        // The last operation is back: the stream may go with its owner's handle.
        std::shared_ptr<State> keep = std::move(self);
        {
          std::lock_guard lk(mu);
          done = true;
          cv.notify_all();
        }
        return;
      }
    }
  }
};

namespace {

void StdioThread::Loop() {
  pthread_setname_np(pthread_self(), "plugin-stdio");
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) {
    auto* t = static_cast<Tag*>(tag);
    t->state->Step(t->op, ok);
  }
}

}  // namespace

std::unique_ptr<StdioStream> StdioStream::Open(const std::shared_ptr<grpc::Channel>& channel, ByteSink out,
                                               ByteSink err, std::shared_ptr<base::LeveledLogger> log,
                                               LogRateLimiter limiter, base::Clock& clock) {
  auto s = std::make_shared<State>(std::move(out), std::move(err), std::move(log), std::move(limiter), clock);
  s->window_start = clock.Monotonic();
  s->self = s;
  s->reader = plugin::GRPCStdio::NewStub(channel)->PrepareAsyncStreamStdio(&s->ctx, google::protobuf::Empty(),
                                                                          &StdioThread::Get().Queue());
  s->reader->StartCall(&s->start_tag);
  return std::unique_ptr<StdioStream>(new StdioStream(std::move(s)));
}

StdioStream::~StdioStream() { Close(); }

void StdioStream::Close() {
  State& s = *state_;
  {
    std::lock_guard lk(s.mu);
    if (s.done) return;
    s.closing = true;
    if (s.pausing) s.alarm.Cancel();
  }
  s.ctx.TryCancel();
  if (StdioThread::Get().InThread()) return;
  std::unique_lock lk(s.mu);
  if (!s.cv.wait_for(lk, kCloseWait, [&] { return s.done; })) {
    lk.unlock();
    s.log->Log(LogLevel::kWarn, "stdio stream still busy after its cancel, leaving it");
  }
}

}  // namespace pluginhost
