// The stdio stream of a plugin connection: the plugin's standard output and error as the
// plugin's side sends them, one message a write. Every connection's stream of the process is
// received by one thread, which drives them all on one completion queue of the RPC library;
// a stream costs no thread of its own.
//
//   auto stdio = StdioStream::Open(channel, out, err, log, limiter->Share(), clock);
//   ...
//   stdio->Close();  // before the connection goes
#pragma once

#include <chrono>
#include <memory>

#include <grpcpp/channel.h>

#include "base/clock.h"
#include "base/leveled_log.h"
#include "pluginhost/output.h"

namespace pluginhost {

class StdioStream {
 public:
  // How long Close waits for the stdio thread to let go of the stream. The cancel completes
  // the stream's pending operation at once; only a sink that blocks could hold it longer.
  static constexpr std::chrono::seconds kCloseWait{10};

  // Starts the stream on `channel` (the call has been started when this returns) and receives
  // it on the stdio thread. The stdout and stderr channels' data go to `out` and `err` (unset
  // discards); a message of another channel is a plugin's line like its standard-error lines:
  // it draws on `limiter` and is logged as "unknown channel, dropping" while the rate allows.
  // Past kReadBudget bytes a second (on `clock`) the next read waits until the second is up,
  // so the stream's flow control holds the plugin back. The end is logged on `log`. Sinks and
  // log calls run on the stdio thread, shared by every plugin: they must be short.
  static std::unique_ptr<StdioStream> Open(const std::shared_ptr<grpc::Channel>& channel, ByteSink out, ByteSink err,
                                           std::shared_ptr<base::LeveledLogger> log, LogRateLimiter limiter,
                                           base::Clock& clock);

  // Closes the stream (Close).
  ~StdioStream();
  StdioStream(const StdioStream&) = delete;
  StdioStream& operator=(const StdioStream&) = delete;

  // Cancels the stream and waits (at most kCloseWait) until the stdio thread has logged its
  // end and no longer calls the sinks. Idempotent. From the stdio thread itself (a sink that
  // closes its own connection) it cancels without waiting.
  void Close();

  struct State;

 private:
  explicit StdioStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pluginhost
