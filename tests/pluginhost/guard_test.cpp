#include "pluginhost/guard.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

namespace pluginhost {
namespace {

using Time = FrameChecker::Time;

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload = {}) {
  std::string f;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

std::string Prefix(uint8_t flag, uint32_t len) {
  std::string p(1, static_cast<char>(flag));
  for (int shift : {24, 16, 8, 0}) p += static_cast<char>(len >> shift);
  return p;
}

const std::string kHeaders = std::string("\x88") + "\x00\x0c" "content-type" "\x10" "application/grpc";
const std::string kTrailers = std::string("\x00\x0bgrpc-status\x01" "0", 15);
constexpr uint8_t kEndStream = 1, kEndHeaders = 4, kPadded = 8, kPriority = 0x20;

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

TEST(FrameChecker, PassesAnswersAndRefusesEveryBreachAtItsFirstByteOverTheBound) {
  const std::string answer = Frame(4, 0, 0) + Frame(1, kEndHeaders, 1, kHeaders) +
                             Frame(0, 0, 1, Prefix(0, 3) + "abc") + Frame(1, kEndHeaders | kEndStream, 1, kTrailers);
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> breach;
  };
  const std::string literal_ab = std::string("\x00\x01" "a" "\x01" "b", 5);
  const std::vector<Case> cases = {
      {"an answer", answer, std::nullopt},
      {"a message split over frames, padded and with priority",
       Frame(1, kEndHeaders | kPadded | kPriority, 3, std::string("\x02\0\0\0\0\x10", 6) + kHeaders + "xx") +
           Frame(0, kPadded, 3, std::string("\x01", 1) + Prefix(0, 4) + "ab" + "p") + Frame(0, kEndStream, 3, "cd"),
       std::nullopt},
      {"a header block over CONTINUATION within the caps",
       Frame(1, 0, 1, "\x88") + Frame(9, 0, 1, Repeat(literal_ab, 10)) + Frame(9, kEndHeaders, 1), std::nullopt},
      {"a declared length over the limit", Frame(1, kEndHeaders, 1, kHeaders) + Frame(0, 0, 1, Prefix(0, (1 << 20) + 1)),
       "declared message of 1048577 bytes over the limit of 1048576"},
      {"a declared length of 4 GiB - 1", Frame(0, 0, 1, Prefix(0, 0xffffffffu)),
       "declared message of 4294967295 bytes over the limit of 1048576"},
      {"a compressed message", Frame(0, 0, 1, Prefix(1, 10)), "compressed message"},
      {"a second message's prefix is checked too", Frame(0, 0, 1, Prefix(0, 1) + "x" + Prefix(1, 1)),
       "compressed message"},
      {"too many headers over CONTINUATION", Frame(1, 0, 1, "\x88") + Frame(9, 0, 1, Repeat(literal_ab, 64)),
       "too many headers"},
      {"too many indexed headers", Frame(1, kEndHeaders, 1, Repeat("\x88", 65)), "too many headers"},
      {"too many headers in one large CONTINUATION frame",
       Frame(1, 0, 1, "\x88") + Frame(9, 0, 1, std::string(20000, '\xbe')), "too many headers"},
      {"a header block over its bytes", Frame(1, 0, 1, "\x88") + Frame(9, 0, 1, std::string(16 * 1024, '\x20')),
       "header block over 16384 bytes"},
      {"a long header string", Frame(1, kEndHeaders, 1, std::string("\x00\x01x\x7f\xff\x7f", 6)), "header string too long"},
      {"an endless HPACK integer", Frame(1, kEndHeaders, 1, std::string("\xff\xff\xff\xff\xff\xff", 6)),
       "HPACK integer too long"},
      {"a block ending inside a header", Frame(1, kEndHeaders, 1, std::string("\x00\x01", 2)),
       "header block ends inside a header"},
      {"a frame between HEADERS and CONTINUATION", Frame(1, 0, 1, "\x88") + Frame(6, 0, 0, "12345678"),
       "header block interrupted"},
      {"a server push", Frame(5, kEndHeaders, 1, std::string("\0\0\0\2", 4)), "server push"},
      {"a large control frame", Frame(4, 0, 0, std::string(16 * 1024 + 6, '\0')), "control frame of 16390 bytes"},
      {"a PING flood", Repeat(Frame(6, 0, 0, "12345678"), 1001), "control frame flood"},
      {"a flood of empty DATA frames", Repeat(Frame(0, 0, 1), 1001), "control frame flood"},
      {"padding longer than the frame", Frame(0, kPadded, 1, std::string("\x05x", 2)), "padding longer than the frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameChecker whole;
    EXPECT_EQ(whole.Feed(c.bytes, Time{}), c.breach);
    // The same verdict byte by byte: bounds hold however the reads split the stream.
    FrameChecker bytewise;
    std::optional<std::string> got;
    for (size_t i = 0; i < c.bytes.size() && !got; i++) got = bytewise.Feed(c.bytes.substr(i, 1), Time{});
    EXPECT_EQ(got, c.breach);
    if (c.breach) {
      EXPECT_EQ(whole.Feed(answer, Time{}), c.breach) << "a breach is final";
    }
  }
}

TEST(FrameChecker, ControlFramesAreARateNotACount) {
  GuardLimits limits;
  limits.control_burst = 10;
  limits.control_per_second = 10;
  FrameChecker checker(limits);
  const std::string ping = Frame(6, 0, 0, "12345678");
  Time t{};
  for (int second = 0; second < 5; second++) {
    EXPECT_EQ(checker.Feed(Repeat(ping, 10), t), std::nullopt) << second;
    t += std::chrono::seconds(1);
  }
  EXPECT_EQ(checker.Feed(Repeat(ping, 11), t), "control frame flood");
}

// The relay: bytes pass both ways; the first breach closes both ends and says why.
TEST(GuardConnection, RelaysBothWaysAndClosesOnTheFirstBreach) {
  int plugin[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plugin), 0);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> why;
  auto lib = GuardConnection(plugin[1], GuardLimits{}, [&](std::string_view w) {
    std::lock_guard lk(mu);
    why = std::string(w);
    cv.notify_all();
  });
  ASSERT_TRUE(lib.has_value());
  auto read_some = [](int fd, size_t want) {
    std::string got;
    while (got.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  const std::string good = Frame(4, 0, 0) + Frame(1, kEndHeaders, 1, kHeaders);
  ASSERT_EQ(::write(plugin[0], good.data(), good.size()), static_cast<ssize_t>(good.size()));
  EXPECT_EQ(read_some(*lib, good.size()), good);
  ASSERT_EQ(::write(*lib, "preface", 7), 7);
  EXPECT_EQ(read_some(plugin[0], 7), "preface");

  const std::string bad = Frame(0, 0, 1, Prefix(0, 0xffffffffu));
  ASSERT_EQ(::write(plugin[0], bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  EXPECT_EQ(read_some(*lib, 1), "") << "the library sees the end, not the hostile frame";
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return why.has_value(); }));
    EXPECT_EQ(*why, "declared message of 4294967295 bytes over the limit of 1048576");
  }
  EXPECT_EQ(read_some(plugin[0], 1), "");
  ::close(plugin[0]);
  ::close(*lib);
}

// A plugin that never reads what the agent sends is cut off once the bytes have waited for
// the stall bound.
TEST(GuardConnection, APluginThatStopsReadingIsCutOff) {
  int plugin[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plugin), 0);
  int small = 4096;
  ::setsockopt(plugin[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(plugin[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  GuardLimits limits;
  limits.write_stall = std::chrono::milliseconds(200);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> why;
  auto lib = GuardConnection(plugin[1], limits, [&](std::string_view w) {
    std::lock_guard lk(mu);
    why = std::string(w);
    cv.notify_all();
  });
  ASSERT_TRUE(lib.has_value());
  const std::string chunk(64 * 1024, 'x');
  // Fill everything between the library and the unread plugin socket.
  for (int i = 0; i < 64; i++) {
    pollfd p{*lib, POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0 || (p.revents & POLLOUT) == 0) break;
    if (::send(*lib, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <= 0) break;
  }
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return why.has_value(); }));
  EXPECT_EQ(*why, "the plugin read nothing for 200 ms");
  ::close(plugin[0]);
  ::close(*lib);
}

}  // namespace
}  // namespace pluginhost
