#include "servicehost/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/fileutil.h"

namespace servicehost {
namespace {

// The stop signals are queued through a pipe because a handler may only do async-signal-safe
// work; the pipe's ends are close-on-exec so no child inherits them.
int g_pipe[2] = {-1, -1};
// Signals written to the pipe and not yet read; the queue holds three and drops the rest.
std::atomic<int> g_queued{0};
constexpr int kQueueSize = 3;

void OnStopSignal(int sig) {
  int saved = errno;
  if (g_queued.fetch_add(1) < kQueueSize) {
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(g_pipe[1], &b, 1);
  } else {
    g_queued.fetch_sub(1);
  }
  errno = saved;
}

class ProcessSignalSource final : public SignalSource {
 public:
  base::Status Arm() override {
    std::lock_guard lk(mu_);
    if (armed_) return {};
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      return base::Fail(base::Errorf("signal pipe: {}", base::ErrnoText(errno)));
    }
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &sa, &old_term_) != 0 || ::sigaction(SIGINT, &sa, &old_int_) != 0) {
      return base::Fail(base::Errorf("sigaction: {}", base::ErrnoText(errno)));
    }
    armed_ = true;
    return {};
  }

  base::Result<int> Wait() override {
    while (true) {
      unsigned char b = 0;
      ssize_t n = ::read(g_pipe[0], &b, 1);
      if (n == 1) {
        g_queued.fetch_sub(1);
        return static_cast<int>(b);
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return base::Fail(base::Errorf("signal pipe: {}", base::ErrnoText(errno)));
      }
      pollfd p{g_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
        return base::Fail(base::Errorf("signal pipe: {}", base::ErrnoText(errno)));
      }
    }
  }

  void Disarm() override {
    std::lock_guard lk(mu_);
    if (!armed_) return;
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGINT, &old_int_, nullptr);
    unsigned char b;
    while (::read(g_pipe[0], &b, 1) == 1) g_queued.fetch_sub(1);
    armed_ = false;
  }

 private:
  std::mutex mu_;
  bool armed_ = false;  // guarded by mu_
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
};

}  // namespace

std::shared_ptr<SignalSource> ProcessSignals() {
  static auto source = std::make_shared<ProcessSignalSource>();
  return source;
}

}  // namespace servicehost
