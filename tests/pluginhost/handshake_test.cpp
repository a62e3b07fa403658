#include "pluginhost/handshake.h"

#include <gtest/gtest.h>

namespace pluginhost {
namespace {

const std::vector<int> kOffered = {1};
const std::vector<std::string> kGRPC = {"grpc"};

struct Refusal {
  std::string line;
  std::string error;
};

TEST(HandshakeLine, RefusalsComeWithTheirExactTextInCheckOrder) {
  const std::vector<Refusal> cases = {
      {"1|1|unix", "Failed to start plugin: 1|1|unix\n\nPlease ensure all prerequisites for this plugin are met."},
      {"  garbage \n", "Failed to start plugin: garbage\n\nPlease ensure all prerequisites for this plugin are met."},
      {"", "Failed to start plugin: \n\nPlease ensure all prerequisites for this plugin are met."},
      {"x|1|unix|/p|grpc", "Error parsing core protocol version: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"|1|unix|/p|grpc", "Error parsing core protocol version: strconv.Atoi: parsing \"\": invalid syntax"},
      {"99999999999999999999|1|unix|/p|grpc",
       "Error parsing core protocol version: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"2|1|unix|/p|grpc",
       "Incompatible core API version with plugin. Plugin version: 2, Core version: 1\n\n"
       "Please report this to the plugin author."},
      // The core check comes first even when everything after it is wrong too.
      {"+02|x|pipe|/p|nope",
       "Incompatible core API version with plugin. Plugin version: +02, Core version: 1\n\n"
       "Please report this to the plugin author."},
      {"1|x|unix|/p|grpc", "Error parsing protocol version \"x\": strconv.Atoi: parsing \"x\": invalid syntax"},
      {"1|2|unix|/p|grpc", "Incompatible API version with plugin. Plugin version: 2, Client versions: [1]"},
      {"1|1|pipe|/p|grpc", "Unknown address type: /p"},
      {"1|1|tcp|no-port|grpc", "address no-port: missing port in address"},
      // Ports outside 1-65535 are refused, not wrapped round to another port.
      {"1|1|tcp|127.0.0.1:99999|grpc", "address 127.0.0.1:99999: invalid port \"99999\", must be 1-65535"},
      {"1|1|tcp|127.0.0.1:65536|grpc", "address 127.0.0.1:65536: invalid port \"65536\", must be 1-65535"},
      {"1|1|tcp|[::1]:0|grpc", "address [::1]:0: invalid port \"0\", must be 1-65535"},
      {"1|1|tcp|127.0.0.1:|grpc", "address 127.0.0.1:: invalid port \"\", must be 1-65535"},
      {"1|1|tcp|127.0.0.1:99999999999999999999999|grpc",
       "address 127.0.0.1:99999999999999999999999: invalid port \"99999999999999999999999\", must be 1-65535"},
      // Texts the resolver would read as another port: a NUL ends its port at "0", a sign or
      // a blank lets a wrapped number through.
      {std::string("1|1|tcp|[::0]:0\0\0x|grpc", 23),
       "lookup tcp/\"0\\x00\\x00x\": unknown port"},
      {"1|1|tcp|127.0.0.1:+99999|grpc", "lookup tcp/\"+99999\": unknown port"},
      {"1|1|tcp|127.0.0.1:-1|grpc", "lookup tcp/\"-1\": unknown port"},
      {"1|1|tcp|127.0.0.1: 80|grpc", "lookup tcp/\" 80\": unknown port"},
      {std::string("1|1|tcp|127.0.0.1\0.evil:80|grpc", 31), "lookup \"127.0.0.1\\x00.evil\": no such host"},
      {"1|1|unix|/p", "Unsupported plugin protocol \"legacy\". Supported: [grpc]"},
      {"1|1|unix|/p|", "Unsupported plugin protocol \"\". Supported: [grpc]"},
      {"1|1|unix|/p|netrpc", "Unsupported plugin protocol \"netrpc\". Supported: [grpc]"},
  };
  for (const auto& c : cases) {
    auto h = ParseHandshakeLine(c.line, kOffered, kGRPC);
    ASSERT_FALSE(h.has_value()) << c.line;
    EXPECT_EQ(h.error().message(), c.error) << c.line;
  }
}

TEST(HandshakeLine, AcceptedLines) {
  struct Case {
    std::string line;
    std::string network, address;
  };
  const std::vector<Case> cases = {
      {"1|1|unix|/tmp/a.sock|grpc", "unix", "/tmp/a.sock"},
      {" \t1|1|unix|/tmp/a.sock|grpc \r\n", "unix", "/tmp/a.sock"},
      // A sixth field (a certificate) is ignored, and a seventh separator stays inside it.
      {"1|1|unix|/tmp/a.sock|grpc|CERT|more", "unix", "/tmp/a.sock"},
      {"1|1|tcp|127.0.0.1:12345|grpc", "tcp", "127.0.0.1:12345"},
      {"1|1|tcp|[::1]:12345|grpc", "tcp", "[::1]:12345"},
      {"1|1|tcp|localhost:12345|grpc", "tcp", ""},  // resolved; either family is fine
      {"1|1|tcp|127.0.0.1:65535|grpc", "tcp", "127.0.0.1:65535"},
      {"1|1|tcp|127.0.0.1:1|grpc", "tcp", "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    auto h = ParseHandshakeLine(c.line, kOffered, kGRPC);
    ASSERT_TRUE(h.has_value()) << c.line << ": " << h.error().message();
    EXPECT_EQ(h->network, c.network);
    if (!c.address.empty()) {
      EXPECT_EQ(h->address, c.address);
    }
    EXPECT_TRUE(h->address.ends_with(c.address.empty() ? ":12345" : c.address) || c.network == "unix") << h->address;
    EXPECT_EQ(h->protocol, "grpc");
    EXPECT_EQ(h->app_version, 1);
  }
}

TEST(HandshakeLine, NegotiatedVersionIsOneOfTheOffered) {
  auto h = ParseHandshakeLine("1|3|unix|/p|grpc", {1, 3}, kGRPC);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->app_version, 3);
  auto refused = ParseHandshakeLine("1|2|unix|/p|grpc", {1, 3}, kGRPC);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Incompatible API version with plugin. Plugin version: 2, Client versions: [1 3]");
}

TEST(ParseDecimal, SignsAndLimits) {
  EXPECT_EQ(ParseDecimal("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseDecimal("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(ParseDecimal("+7").value(), 7);
  EXPECT_FALSE(ParseDecimal("9223372036854775808").has_value());
  EXPECT_FALSE(ParseDecimal(" 1").has_value());
  EXPECT_FALSE(ParseDecimal("1_0").has_value());
  EXPECT_FALSE(ParseDecimal("-").has_value());
}

}  // namespace
}  // namespace pluginhost
