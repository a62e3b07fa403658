#include "pluginhost/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace pluginhost {
namespace {

class Loop {
 public:
  static Loop& Get() {
    // Lives as long as the process: connections may be guarded, and children watched, until
    // its last moment.
    static Loop* loop = new Loop();
    return *loop;
  }

  void Add(std::unique_ptr<Watch> w) {
    {
      std::lock_guard lk(mu_);
      pending_.push_back(std::move(w));
    }
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  Loop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { std::thread([this] { Run(); }).detach(); }

  void Run() {
    struct Entry {
      std::unique_ptr<Watch> watch;
      size_t first = 0;  // its first slot in `fds`
      size_t count = 0;
    };
    std::vector<Entry> watches;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        for (auto& w : pending_) watches.push_back(Entry{std::move(w)});
        pending_.clear();
      }
      const auto now = base::RealClock().Monotonic();
      auto wake = Watch::Time::max();
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      for (auto& e : watches) {
        e.first = fds.size();
        fds.resize(e.first + Watch::kMaxFds, pollfd{-1, 0, 0});
        e.count = std::min(e.watch->Arm(fds.data() + e.first, now, wake), Watch::kMaxFds);
        fds.resize(e.first + e.count);
      }
      int timeout = -1;
      if (wake != Watch::Time::max()) {
        // Rounded up, so a watch is never served a moment before the time it asked for.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        // Nothing the kernel should say here (it would be a bug of ours): the watches are still
        // served for their times, without spinning.
        ::poll(nullptr, 0, 10);
      }
      if (fds[0].revents != 0) {
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
      }
      const auto after = base::RealClock().Monotonic();
      std::erase_if(watches, [&](Entry& e) { return !e.watch->Serve(fds.data() + e.first, after); });
    }
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Watch>> pending_;  // guarded by mu_
  int wake_;
};

}  // namespace

void WatchOnLoop(std::unique_ptr<Watch> w) { Loop::Get().Add(std::move(w)); }

}  // namespace pluginhost
