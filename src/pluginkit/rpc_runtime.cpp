/*
 * Runs the RPC library's closures and timers on one worker thread and answers its network requests
 * with an error. Run puts closures in a queue and RunAfter puts them in a map ordered by deadline;
 * either call starts the worker if needed and wakes it. Loop takes one task at a time under the
 * mutex and runs it with the mutex released. The refusing calls for connections and name lookups
 * go through Run too, so their callbacks arrive on the worker. UseOneThreadEventEngine only
 * installs a factory, so it has to precede the library's first use of its default engine.
 */
#include "pluginkit/rpc_runtime.h"

#include <absl/status/status.h>
#include <absl/status/statusor.h>
#include <absl/synchronization/mutex.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pluginkit {

void StopLockOrderChecks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

namespace {

namespace ee = grpc_event_engine::experimental;

constexpr const char* kNoNetwork = "this process's event engine has no network side";

// Name lookups fail (asynchronously, as the interface asks) on the engine's thread.
class NoResolver final : public ee::EventEngine::DNSResolver {
 public:
  explicit NoResolver(ee::EventEngine& engine) : engine_(engine) {}
  LookupTaskHandle LookupHostname(LookupHostnameCallback on_resolve, absl::string_view, absl::string_view,
                                  ee::EventEngine::Duration) override {
    engine_.Run([cb = std::move(on_resolve)]() mutable { cb(absl::UnimplementedError(kNoNetwork)); });
    // No lookup is left to cancel: the callback is already queued and will get its error, which is
    // why CancelLookup answers false.
    return {{0, 0}};
  }
  LookupTaskHandle LookupSRV(LookupSRVCallback on_resolve, absl::string_view, ee::EventEngine::Duration) override {
    engine_.Run([cb = std::move(on_resolve)]() mutable { cb(absl::UnimplementedError(kNoNetwork)); });
    return {{0, 0}};
  }
  LookupTaskHandle LookupTXT(LookupTXTCallback on_resolve, absl::string_view, ee::EventEngine::Duration) override {
    engine_.Run([cb = std::move(on_resolve)]() mutable { cb(absl::UnimplementedError(kNoNetwork)); });
    return {{0, 0}};
  }
  bool CancelLookup(LookupTaskHandle) override { return false; }

 private:
  ee::EventEngine& engine_;
};

class OneThreadEventEngine final : public ee::EventEngine {
 public:
  explicit OneThreadEventEngine(base::Clock& clock) : clock_(clock) {}

  // Takes the thread handle out under the lock but joins without it, since Loop needs mu_ to see
  // stop_ and leave. Closures still queued and timers not yet due are dropped without being run.
  ~OneThreadEventEngine() override {
    std::thread worker;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      worker = std::move(worker_);
    }
    cv_.notify_all();
    if (!worker.joinable()) return;
    // The last reference may go from a task on the worker itself.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }

  // True only on this engine's own worker; the worker of another engine has a different pointer in
  // current_.
  bool IsWorkerThread() override { return current_ == this; }

  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override {
    return std::make_unique<NoResolver>(*this);
  }

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>,
                                                           const ee::EndpointConfig&,
                                                           std::unique_ptr<ee::MemoryAllocatorFactory>) override {
    // The refusal is returned directly here, while Connect reports its own through the callback.
    return absl::UnimplementedError(kNoNetwork);
  }

  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress&, const ee::EndpointConfig&,
                           ee::MemoryAllocator, Duration) override {
    Run([cb = std::move(on_connect)]() mutable { cb(absl::UnimplementedError(kNoNetwork)); });
    return {{0, 0}};
  }
  bool CancelConnect(ConnectionHandle) override { return false; }

  void Run(Closure* closure) override {
    // Only the pointer is captured, so the Closure must stay alive until it has run.
    Run([closure] { closure->Run(); });
  }
  void Run(absl::AnyInvocable<void()> closure) override {
    {
      std::lock_guard lk(mu_);
      ready_.push_back(std::move(closure));
      StartLocked();
    }
    cv_.notify_one();
  }

  TaskHandle RunAfter(Duration when, Closure* closure) override {
    return RunAfter(when, [closure] { closure->Run(); });
  }
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override {
    // A negative delay counts as zero: -5 ms gives a timer that is due at once.
    const base::Clock::MonoTime at = base::SaturatingAdd(clock_.Monotonic(), std::max(when, Duration::zero()));
    TaskHandle handle;
    {
      std::lock_guard lk(mu_);
      // Ids start at 1, so no timer handle equals the {0, 0} of refused calls. The id also breaks
      // ties: timers with equal deadlines run in the order they were set.
      const uint64_t id = ++last_id_;
      timers_.emplace(Key{at, id}, std::move(closure));
      deadlines_.emplace(id, at);
      // Makes a sleeping worker look again. If it sleeps towards a timer 10 s away and one due in
      // 2 s is added, the changed number ends the wait; otherwise the new timer would run 8 s
      // late.
      ++generation_;
      StartLocked();
      handle = {{static_cast<intptr_t>(id), reinterpret_cast<intptr_t>(this)}};
    }
    cv_.notify_one();
    return handle;
  }

  bool Cancel(TaskHandle handle) override {
    if (handle.keys[1] != reinterpret_cast<intptr_t>(this)) return false;
    // Destroying a closure can run code that calls back into this engine, and mu_ is not
    // recursive.
    absl::AnyInvocable<void()> dropped;  // destroyed after the lock is released
    std::lock_guard lk(mu_);
    const auto id = static_cast<uint64_t>(handle.keys[0]);
    auto d = deadlines_.find(id);
    if (d == deadlines_.end()) return false;  // already run (or running), or cancelled
    // Both maps gain and lose a timer under the same lock, so an id found in deadlines_ has its
    // entry here.
    auto t = timers_.find(Key{d->second, id});
    dropped = std::move(t->second);
    timers_.erase(t);
    deadlines_.erase(d);
    return true;
  }

 private:
  using Key = std::pair<base::Clock::MonoTime, uint64_t>;  // deadline, then order of arrival

  // Call with mu_ held. A new worker blocks on mu_ in Loop until the caller lets go; once stop_ is
  // set none is started.
  void StartLocked() {
    if (!worker_.joinable() && !stop_) worker_ = std::thread([this] { Loop(); });
  }

  void Loop() {
    current_ = this;
    std::unique_lock lk(mu_);
    while (!stop_) {
      absl::AnyInvocable<void()> task;
      // Queued closures go first: a due timer waits until ready_ is empty.
      if (!ready_.empty()) {
        task = std::move(ready_.front());
        ready_.pop_front();
      } else if (!timers_.empty() && timers_.begin()->first.first <= clock_.Monotonic()) {
        auto first = timers_.begin();
        // Forgetting the id before the task runs is what makes Cancel return false for a timer
        // that has begun.
        deadlines_.erase(first->first.second);
        task = std::move(first->second);
        timers_.erase(first);
      } else if (!timers_.empty()) {
        const base::Clock::MonoTime at = timers_.begin()->first.first;
        const uint64_t seen = generation_;
        // Cancel does not wake this wait. If the awaited timer is cancelled, the worker wakes at
        // the old deadline, finds nothing due and chooses again.
        clock_.WaitUntil(cv_, lk, at, [&] { return stop_ || !ready_.empty() || generation_ != seen; });
        continue;
      } else {
        cv_.wait(lk, [&] { return stop_ || !ready_.empty() || !timers_.empty(); });
        continue;
      }
      // Tasks run unlocked so that they can call Run, RunAfter and Cancel themselves.
      lk.unlock();
      task();
      task = nullptr;  // whatever the task held goes before the next one runs
      lk.lock();
    }
  }

  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<absl::AnyInvocable<void()>> ready_;                    // guarded by mu_
  std::map<Key, absl::AnyInvocable<void()>> timers_;                // guarded by mu_
  std::unordered_map<uint64_t, base::Clock::MonoTime> deadlines_;   // guarded by mu_: id to key
  uint64_t last_id_ = 0;                                            // guarded by mu_
  uint64_t generation_ = 0;                                         // guarded by mu_: bumped per timer set
  bool stop_ = false;                                               // guarded by mu_
  std::thread worker_;                                              // guarded by mu_
  static thread_local OneThreadEventEngine* current_;
};

thread_local OneThreadEventEngine* OneThreadEventEngine::current_ = nullptr;

}  // namespace

std::unique_ptr<ee::EventEngine> NewOneThreadEventEngine(base::Clock& clock) {
  return std::make_unique<OneThreadEventEngine>(clock);
}

void UseOneThreadEventEngine() {
  ee::SetEventEngineFactory([] { return NewOneThreadEventEngine(base::RealClock()); });
}

}  // namespace pluginkit
