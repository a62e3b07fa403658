// The transport guard's check of the HTTP/2 bytes a plugin sends: any input is judged without
// a crash, and the verdict does not depend on how the bytes were split into reads.
#include <chrono>

#include "fuzz_util.h"
#include "pluginhost/guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the read size of the second pass; small limits reach every bound.
  const size_t step = 1 + data[0] % 23;
  const std::string_view bytes = fuzz::Text(data + 1, size - 1);
  pluginhost::GuardLimits limits;
  limits.max_message_bytes = 4096;
  limits.max_header_block_bytes = 512;
  limits.max_headers = 16;
  limits.max_control_frame_bytes = 256;
  limits.control_burst = 32;
  limits.control_per_second = 1;
  limits.max_streams = 8;
  const auto t0 = std::chrono::steady_clock::time_point{};

  pluginhost::FrameChecker whole(limits);
  const auto verdict = whole.Feed(bytes, t0);
  pluginhost::FrameChecker split(limits);
  std::optional<std::string> pieces;
  for (size_t at = 0; at < bytes.size() && !pieces; at += step) pieces = split.Feed(bytes.substr(at, step), t0);
  FUZZ_CHECK(verdict == pieces, "the verdict does not depend on how the bytes are split");
  if (verdict) {
    FUZZ_CHECK(!verdict->empty(), "a breach says why");
    FUZZ_CHECK(whole.Feed("x", t0) == verdict, "a breach is final");
  }
  return 0;
}
