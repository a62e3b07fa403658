/*
 * Turns the line a plugin announces itself with into a checked Handshake. ParseHandshakeLine trims
 * and splits the text, then tests the fields from left to right and returns the first error it
 * meets. A TCP address goes through ResolveTCPAddress, which accepts only hosts that pass
 * IsNumericLoopback and rewrites the address in numeric form. A unix path is copied unexamined;
 * CheckPluginSocket is the separate step that inspects it on disk. The functions share no state.
 */
#include "pluginhost/handshake.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fileutil.h"
#include "base/goformat.h"

namespace pluginhost {
namespace {

// Unlike std::isspace, this ignores the locale and is defined for negative char values, which
// matters because the bytes come from another process.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at '|' into at most `n` fields; the last field keeps any further separators.
std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n) {
  // The views point into the caller's text, which must outlive them. There is at least one field,
  // even for empty input.
  std::vector<std::string_view> out;
  // Stops one short of `n` so that the push after the loop supplies the last field: with n = 6, at
  // most five are cut here.
  while (out.size() + 1 < n) {
    auto pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    out.push_back(s.substr(0, pos));
    s.remove_prefix(pos + 1);
  }
  out.push_back(s);
  return out;
}

}  // namespace

// Accepts an optional sign followed by ASCII digits only; blanks, an empty text or a lone sign are
// invalid syntax.
base::Result<long long> ParseDecimal(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Errorf("strconv.Atoi: parsing {}: {}", base::Quote(text), why));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("invalid syntax");
  }
  // Accumulate as a negative number so the most negative value fits.
  long long value = 0;
  constexpr long long kMin = std::numeric_limits<long long>::min();
  for (char c : digits) {
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates towards
    // zero, which gives the exact lower bound: after -922337203685477580 a digit 8 still fits and
    // yields the minimum, while 9 makes the bound -922337203685477579 and fails.
    if (value < (kMin + d) / 10) return fail("value out of range");
    value = value * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is out
    // of range.
    if (value == kMin) return fail("value out of range");
    value = -value;
  }
  return value;
}

base::Result<std::string> ResolveTCPAddress(std::string_view hostport) {
  std::string host;
  std::string port;
  // Brackets keep the colons of an IPv6 host apart from the port separator: "[::1]:10000" gives
  // host "::1" and port "10000".
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) {
      return base::Fail(base::Errorf("address {}: missing ']' in address", hostport));
    }
    host = std::string(hostport.substr(1, close - 1));
    std::string_view rest = hostport.substr(close + 1);
    if (rest.empty() || rest.front() != ':') {
      return base::Fail(base::Errorf("address {}: missing port in address", hostport));
    }
    port = std::string(rest.substr(1));
  } else {
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Fail(base::Errorf("address {}: missing port in address", hostport));
    }
    host = std::string(hostport.substr(0, colon));
    // The split was at the last colon, so one left in the host means an unbracketed IPv6 address
    // such as "::1:80", which is ambiguous.
    if (host.find(':') != std::string::npos) {
      return base::Fail(base::Errorf("address {}: too many colons in address", hostport));
    }
    port = std::string(hostport.substr(colon + 1));
  }
  // The resolver would take a number past 65535 and keep its low 16 bits (99999 dials 34463,
  // 65536 dials 0); a port is checked before anything is looked up or dialled.
  const bool numeric = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Anything else must be a service name. The resolver would read "+99999", " 80" or "-1" as
  // numbers (wrapped to 16 bits) and stop at a NUL byte ("0\0x" dials port 0), so such texts
  // never reach it.
  const auto service_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  };
  // An empty port counts as numeric, because all_of holds for an empty range, so port[0] is never
  // read from an empty string here.
  if (!numeric && (!((port[0] >= 'a' && port[0] <= 'z') || (port[0] >= 'A' && port[0] <= 'Z')) ||
                   !std::all_of(port.begin(), port.end(), service_char))) {
    return base::Fail(base::Errorf("lookup tcp/{}: unknown port", base::Quote(port)));
  }
  if (host.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("lookup {}: no such host", base::Quote(host)));
  }
  // Names, "localhost" included, and an empty host fail here, before the resolver is called.
  if (!IsNumericLoopback(host)) {
    return base::Fail(base::Errorf("plugin address {} is not a numeric loopback address", base::Quote(hostport)));
  }
  if (numeric) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Catches the empty port let through above, and numbers too large for unsigned long, which
    // from_chars reports through `ec`.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return base::Fail(base::Errorf("address {}: invalid port {}, must be 1-65535", hostport, base::Quote(port)));
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The host must already be an address, so no name lookup takes place; a service name as port is
  // still translated.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return base::Fail(base::Errorf("lookup {}: {}", host.empty() ? port : host, gai_strerror(rc)));
  }
  char ip[INET6_ADDRSTRLEN] = {};
  // Rebuilt from the binary address, so different spellings come out alike:
  // "[0:0:0:0:0:0:0:1]:10000" becomes "[::1]:10000".
  std::string out;
  if (res->ai_family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(res->ai_addr);
    inet_ntop(AF_INET6, &sa->sin6_addr, ip, sizeof ip);
    out = fmt::format("[{}]:{}", ip, ntohs(sa->sin6_port));
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
    out = fmt::format("{}:{}", ip, ntohs(sa->sin_port));
  }
  freeaddrinfo(res);
  return out;
}

bool IsNumericLoopback(std::string_view text) {
  std::string host(text);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find('\0') != std::string::npos) return false;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

base::Status CheckPluginSocket(const std::string& path, uid_t owner) {
  const std::string q = base::Quote(path);
  if (path.empty() || path.front() != '/') return base::Fail(base::Errorf("plugin socket {} is not an absolute path", q));
  struct stat st{};
  // lstat does not follow a symbolic link in the last component, so a link to a socket is refused
  // as not being a socket.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", path, errno));
  if (!S_ISSOCK(st.st_mode)) return base::Fail(base::Errorf("plugin socket {} is not a socket", q));
  if (st.st_uid != owner) {
    return base::Fail(base::Errorf("plugin socket {} is owned by uid {}, not by the plugin's user (uid {})", q,
                                   st.st_uid, owner));
  }
  std::string dir = path.substr(0, path.rfind('/'));
  // A socket directly under the root, such as "/p.sock", leaves an empty prefix.
  if (dir.empty()) dir = "/";
  struct stat dst{};
  if (::stat(dir.c_str(), &dst) != 0) return base::Fail(base::SysError("stat", dir, errno));
  // Whoever can write the folder can replace the socket, so its owner must be the plugin's user or
  // root. Mode 0755 passes; 0775 and 1777 do not, as the sticky bit earns no exception.
  if ((dst.st_uid != owner && dst.st_uid != 0) || (dst.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(base::Errorf("plugin socket {} lies in folder {}, which users other than the plugin's can write",
                                   q, base::Quote(dir)));
  }
  return {};
}

base::Result<Handshake> ParseHandshakeLine(std::string_view raw, const std::vector<int>& offered_versions,
                                           const std::vector<std::string>& allowed_protocols) {
  // Trimming first keeps a line ending out of the last field, where it would spoil the comparison
  // of the protocol.
  std::string_view line = Trim(raw);
  auto parts = SplitN(line, '|', 6);
  if (parts.size() < 4) {
    return base::Fail(base::Errorf(
        "Failed to start plugin: {}\n\nPlease ensure all prerequisites for this plugin are met.", line));
  }

  auto core = ParseDecimal(parts[0]);
  if (!core) return base::Fail(base::Errorf("Error parsing core protocol version: {}", core.error()));
  if (*core != kCoreProtocolVersion) {
    return base::Fail(base::Errorf(
        "Incompatible core API version with plugin. Plugin version: {}, Core version: {}\n\n"
        "Please report this to the plugin author.",
        parts[0], kCoreProtocolVersion));
  }

  auto app = ParseDecimal(parts[1]);
  if (!app) {
    return base::Fail(base::Errorf("Error parsing protocol version {}: {}", base::Quote(parts[1]), app.error()));
  }
  // Compared as long long, before the narrowing below: 4294967297 cannot pass for version 1, and a
  // value that matches is known to fit an int.
  if (std::find(offered_versions.begin(), offered_versions.end(), *app) == offered_versions.end()) {
    return base::Fail(base::Errorf("Incompatible API version with plugin. Plugin version: {}, Client versions: [{}]",
                                   *app, fmt::join(offered_versions, " ")));
  }

  Handshake h;
  h.app_version = static_cast<int>(*app);
  h.network = std::string(parts[2]);
  if (h.network == "unix") {
    h.address = std::string(parts[3]);
  } else if (h.network == "tcp") {
    auto resolved = ResolveTCPAddress(parts[3]);
    if (!resolved) return base::Fail(resolved.error());
    h.address = std::move(*resolved);
  } else {
    return base::Fail(base::Errorf("Unknown address type: {}", parts[3]));
  }

  // A line of four fields names no protocol and counts as the legacy one, which must itself be in
  // the list. An empty list matches nothing here.
  h.protocol = parts.size() > 4 ? std::string(parts[4]) : std::string(kLegacyProtocol);
  if (std::find(allowed_protocols.begin(), allowed_protocols.end(), h.protocol) == allowed_protocols.end()) {
    return base::Fail(base::Errorf("Unsupported plugin protocol {}. Supported: {}", base::Quote(h.protocol),
                                   base::FormatList(allowed_protocols)));
  }
  // A sixth field (a server certificate) only answers a client certificate, which the agent
  // never offers; it is ignored.
  return h;
}

}  // namespace pluginhost
