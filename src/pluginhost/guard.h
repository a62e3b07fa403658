// The transport guard between the RPC library and a plugin's socket. The library buffers a
// whole declared message before it applies its receive limit, inflates compressed messages
// whole and keeps every header it is sent; so a plugin's bytes reach it only through this
// guard, which reads the HTTP/2 frames the plugin sends and closes the connection on the first
// one that breaks a bound: a declared message length over the limit, a compressed message, a
// header block over its byte or header cap (across CONTINUATION frames), a flood of control
// frames, a server push, a malformed frame. What it holds in each direction is bounded, and a
// plugin that stops reading what the agent sends is cut off after a stall bound.
//
//   auto lib_fd = GuardConnection(plugin_fd, limits, [](std::string_view why) { ... });
//   channel = grpc::CreateCustomInsecureChannelFromFd(target, *lib_fd, args);
//
// The plugin host's one loop thread (loop.h) relays every guarded connection of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace pluginhost {

struct GuardLimits {
  // Largest gRPC message a plugin may declare (its 5-byte prefix), and so send.
  uint32_t max_message_bytes = 1 << 20;
  // Bytes of one header block (HEADERS and its CONTINUATION frames), and headers in it.
  size_t max_header_block_bytes = 16 * 1024;
  size_t max_headers = 64;
  // Payload of a frame other than DATA, HEADERS and CONTINUATION.
  size_t max_control_frame_bytes = 16 * 1024;
  // Frames that carry no message bytes (PING, SETTINGS, WINDOW_UPDATE, RST_STREAM, PRIORITY,
  // unknown types, empty DATA): `control_burst` at once, then `control_per_second`.
  double control_burst = 1000;
  double control_per_second = 100;
  // Streams with message state at once (the agent opens a handful).
  size_t max_streams = 256;
  // Bytes held in each direction.
  size_t buffer_bytes = 64 * 1024;
  // How long bytes for the plugin may wait unread before the connection is closed.
  std::chrono::milliseconds write_stall{10000};
};

// Checks the byte stream a plugin sends on an HTTP/2 connection (the server's side: no client
// preface). Incremental: bytes may arrive split anywhere. Not thread-safe.
class FrameChecker {
 public:
  using Time = std::chrono::steady_clock::time_point;
  explicit FrameChecker(GuardLimits limits = {});

  // Checks `bytes`, the next ones of the stream, at time `now` (which refills the control
  // budget). Returns why the stream must be closed, or nothing while it is within bounds.
  // After a breach every later call repeats it.
  std::optional<std::string> Feed(std::string_view bytes, Time now);

 private:
  enum class Phase { kHeader, kPadLength, kPriority, kFragment, kData, kSkip };
  struct Message {
    uint8_t prefix[5] = {};
    uint8_t have = 0;        // prefix bytes seen
    uint64_t remaining = 0;  // message bytes still to come after a complete prefix
  };
  // HPACK structure walker: counts the headers of a block without decoding them.
  enum class Hpack { kStart, kInt, kStrLen, kStr };

  std::optional<std::string> Breach(std::string why);
  std::optional<std::string> StartFrame(Time now);
  std::optional<std::string> EndFrame();
  std::optional<std::string> DataBytes(const uint8_t* p, size_t n);
  std::optional<std::string> HpackBytes(const uint8_t* p, size_t n);
  bool TakeControlToken(Time now);

  GuardLimits limits_;
  std::optional<std::string> breach_;

  uint8_t header_[9] = {};
  size_t header_have_ = 0;
  uint32_t length_ = 0;
  uint8_t type_ = 0;
  uint8_t flags_ = 0;
  uint32_t stream_ = 0;
  Phase phase_ = Phase::kHeader;
  uint32_t left_ = 0;      // payload bytes of the frame still to come
  uint32_t pad_ = 0;       // padding at the frame's end
  uint32_t body_left_ = 0; // payload bytes before the padding
  uint32_t priority_left_ = 0;

  // Header block state.
  bool in_block_ = false;      // a HEADERS frame without END_HEADERS was seen
  uint32_t block_stream_ = 0;
  bool block_ends_stream_ = false;
  size_t block_bytes_ = 0;
  size_t block_headers_ = 0;
  Hpack hpack_ = Hpack::kStart;
  int int_bytes_ = 0;          // continuation bytes of the current HPACK integer
  uint64_t int_value_ = 0;
  bool int_is_strlen_ = false; // the integer is a string length
  int strings_left_ = 0;       // strings the current representation still has
  uint64_t str_left_ = 0;

  std::unordered_map<uint32_t, Message> messages_;

  double tokens_;
  Time refilled_{};
  bool started_ = false;
};

// Hands `plugin_fd` (connected, owned from here on) to the plugin host's loop thread and returns
// the descriptor the library is to use in its place (owned by the caller, who gives it to the
// library). `on_close` runs on the loop thread, once, with the reason when the guard closes
// the connection for a breach; it must be short. Fails when no socket pair can be made.
base::Result<int> GuardConnection(int plugin_fd, const GuardLimits& limits,
                                  std::function<void(std::string_view why)> on_close);

}  // namespace pluginhost
