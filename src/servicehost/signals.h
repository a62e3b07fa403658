// The stop signals (SIGTERM, SIGINT) that end a service run.
#pragma once

#include <memory>

#include "base/result.h"

namespace servicehost {

// Where Run learns that the process was told to stop.
class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // From now on SIGTERM and SIGINT are caught and queued instead of ending the process.
  virtual base::Status Arm() = 0;
  // Blocks until a stop signal is queued (possibly before the call) and returns its number.
  virtual base::Result<int> Wait() = 0;
  // Restores the signals' previous handling and forgets queued signals.
  virtual void Disarm() = 0;
};

// The process's real source. Signals are caught by a handler that writes them to a pipe
// (close-on-exec) holding up to three; the handler applies whichever thread the kernel picks,
// and children start with default handling, so nothing depends on per-thread signal masks.
std::shared_ptr<SignalSource> ProcessSignals();

}  // namespace servicehost
