// The process's one thread for the descriptors the plugin host watches: every transport guard,
// every plugin's output pipes and its exit (its pidfd). A plugin costs the agent descriptors,
// not threads, so the agent's thread count does not grow with its plugins.
//
//   class Mine final : public pluginhost::Watch { ... };
//   pluginhost::WatchOnLoop(std::make_unique<Mine>(...));
//
// What a watch does when it is served runs on that thread, between the polls of all the
// others: it must be short (a read, a few log lines, a callback that only notes something).
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace pluginhost {

class Watch {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr size_t kMaxFds = 4;

  virtual ~Watch() = default;
  // Fills in up to kMaxFds descriptors to poll (fd -1 for none) and returns how many slots it
  // used (the same number every time); lowers `wake` to the time it must be served by, events
  // or not.
  virtual size_t Arm(pollfd* fds, Time now, Time& wake) = 0;
  // Called after every poll with what the poll said of the slots Arm filled. Returns false
  // once the watch is finished; it is then destroyed on the loop thread.
  virtual bool Serve(const pollfd* fds, Time now) = 0;
};

// Hands `w` to the loop thread (started on first use; it lives as long as the process).
void WatchOnLoop(std::unique_ptr<Watch> w);

}  // namespace pluginhost
