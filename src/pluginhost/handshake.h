// The agent side of the handshake line: the one line a plugin prints on standard output to say
// where it listens. Every check runs in a fixed order and fails with the exact text the plugin
// author sees in the agent log.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pluginhost {

// Protocol name assumed when the line carries no fifth field. The agent never allows it.
inline constexpr std::string_view kLegacyProtocol = "legacy";
inline constexpr int kCoreProtocolVersion = 1;

struct Handshake {
  int app_version = 0;   // negotiated application protocol version
  std::string network;   // "unix" or "tcp"
  std::string address;   // socket path, or resolved "ip:port" ("[ip6]:port") for tcp
  std::string protocol;  // announced protocol, e.g. "grpc"
};

// Parses and checks one handshake line. `offered_versions` are the application protocol
// versions the agent offered; `allowed_protocols` the protocol names it accepts.
base::Result<Handshake> ParseHandshakeLine(std::string_view line, const std::vector<int>& offered_versions,
                                           const std::vector<std::string>& allowed_protocols);

// Decimal integer in the grammar and with the error texts of the agent's peers
// ("strconv.Atoi: parsing \"x\": invalid syntax"). Exposed for tests.
base::Result<long long> ParseDecimal(std::string_view text);

// Checks "host:port" and gives it back as a numeric "ip:port" (IPv6 in brackets). The host
// must be a numeric loopback address: a plugin must not point the agent at another machine,
// and a name would be looked up.
base::Result<std::string> ResolveTCPAddress(std::string_view hostport);

// Whether `host` is a numeric loopback address: 127.0.0.0/8, ::1 or ::ffff:127.x.y.z, IPv6
// with or without brackets. Names (even "localhost") are not.
bool IsNumericLoopback(std::string_view host);

// Checks, before anything is dialled, the Unix socket a plugin announced: an absolute path to
// a socket owned by `owner` (the plugin's user), in a folder owned by that user or root that
// nobody else can write, so no other user can have put it there or swap it.
base::Status CheckPluginSocket(const std::string& path, uid_t owner);

}  // namespace pluginhost
