/*
 * Holds the handshake parser and the socket check to exact verdicts and error texts. Tables of
 * lines go through ParseHandshakeLine with a set of offered versions and protocols, and the result
 * is compared by its fields or its message. A Unix socket path is judged separately by
 * CheckPluginSocket, against real folders and sockets that a fixture builds with chosen modes and
 * owners and removes afterwards. Giving files to another user needs root, so those cases depend on
 * the process running as root. The decimal parser is tested on its own at the ends of the 64-bit
 * range.
 */
#include "pluginhost/handshake.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace pluginhost {
namespace {

// Refusal texts quote these two lists, as in "Client versions: [1]" and "Supported: [grpc]", so a
// new entry here changes the expected strings too.
const std::vector<int> kOffered = {1};
const std::vector<std::string> kGRPC = {"grpc"};

struct Refusal {
  std::string line;
  std::string error;
};

// Messages are compared whole, so the table fixes wording, quoting and escaping as well as the
// verdict. The number of fields matters: three fields read as a failed start, four give the
// protocol "legacy", and a fifth that is present but empty is reported as "".
TEST(HandshakeLine, RefusalsComeWithTheirExactTextInCheckOrder) {
  // Lines with an embedded NUL are built with an explicit length, since a plain literal would be
  // cut at the first NUL. The length covers the whole line: 8 characters of "1|1|tcp|", 7 of
  // "[::0]:0", two NULs, "x" and 5 of "|grpc" make 23. Editing such a line means counting again.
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
    // This check is fatal because error() may be read only when no value is held; a wrongly
    // accepted line ends the test here.
    ASSERT_FALSE(h.has_value()) << c.line;
    EXPECT_EQ(h.error().message(), c.error) << c.line;
  }
}

// Addresses must come back as written, brackets included, while blanks and line ends around the
// whole line must not reach the first or last field: " \t1|" still reads as core version 1 and
// "grpc \r\n" as "grpc".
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
      {"1|1|tcp|127.0.0.2:12345|grpc", "tcp", "127.0.0.2:12345"},
      {"1|1|tcp|[::ffff:127.0.0.1]:12345|grpc", "tcp", "[::ffff:127.0.0.1]:12345"},
      {"1|1|tcp|127.0.0.1:65535|grpc", "tcp", "127.0.0.1:65535"},
      {"1|1|tcp|127.0.0.1:1|grpc", "tcp", "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    auto h = ParseHandshakeLine(c.line, kOffered, kGRPC);
    // The text after << is evaluated only when the check fails, so error() is not touched for an
    // accepted line.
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

// A plugin points the root agent only at its own machine, and by number: no other address,
// and no name that a resolver (or a planted hosts file) would turn into one.
TEST(HandshakeLine, TCPAddressMustBeANumericLoopbackAddress) {
  for (const std::string addr : {"10.77.0.1:7000", "localhost:12345", "8.8.8.8:53", "0.0.0.0:12345", "[::]:12345",
                                 "[fe80::1]:12345", "[::ffff:10.0.0.1]:12345", ":12345", "0x7f000001:12345", "2130706433:12345"}) {
    auto h = ParseHandshakeLine("1|1|tcp|" + addr + "|grpc", kOffered, kGRPC);
    ASSERT_FALSE(h.has_value()) << addr;
    EXPECT_EQ(h.error().message(), "plugin address \"" + addr + "\" is not a numeric loopback address") << addr;
  }
}

// Real sockets, folders and owners: the plugin's user is root (uid 0) or nobody.
class PluginSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/khsock.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // getpwnam returns a pointer to storage that later lookups may overwrite, so the uid is copied
    // out at once.
    struct passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    nobody_ = pw->pw_uid;
  }
  void TearDown() override {
    // Closing a Unix socket leaves its file behind; the remove_all that follows is what clears it.
    for (int fd : fds_) ::close(fd);
    std::filesystem::remove_all(root_);
  }
  // A folder with `mode` and `owner`, and a listening socket in it owned by `sock_owner`.
  std::string Socket(const std::string& folder, mode_t mode, uid_t owner, uid_t sock_owner) {
    const std::string d = root_ + "/" + folder;
    std::filesystem::create_directories(d);
    // The mode is set by chmod after creation because the umask would otherwise strip bits such as
    // the write bits of 0777.
    EXPECT_EQ(::chmod(d.c_str(), mode), 0);
    // A group of -1 leaves the group as it is.
    EXPECT_EQ(::chown(d.c_str(), owner, static_cast<gid_t>(-1)), 0);
    const std::string path = d + "/p.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The zeroed struct supplies the terminating NUL. Paths must stay below the 108 bytes of
    // sun_path on Linux; with folder names of up to 10 characters they reach 18 + 11 + 7 = 36.
    std::memcpy(sa.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
    EXPECT_EQ(::listen(fd, 1), 0);
    // bind creates the file under the test's own user, so the owner can be changed only after it.
    EXPECT_EQ(::lchown(path.c_str(), sock_owner, static_cast<gid_t>(-1)), 0);
    fds_.push_back(fd);
    return path;
  }
  std::string root_;
  uid_t nobody_ = 0;
  std::vector<int> fds_;
};

TEST_F(PluginSocketTest, OnlyTheUsersOwnSocketInAFolderNobodyElseWrites) {
  const std::string root_own = Socket("root0700", 0700, 0, 0);
  const std::string nobody_own = Socket("nobody0700", 0700, nobody_, nobody_);
  // A folder owned by root is accepted for nobody's socket, since mode 0755 lets no other user
  // write there.
  const std::string nobody_in_root = Socket("root0755", 0755, 0, nobody_);
  const std::string in_open = Socket("open0777", 0777, 0, 0);
  // The sticky bit does not rescue a world-writable folder, even though it limits who may delete
  // entries.
  const std::string in_sticky = Socket("sticky1777", 01777, 0, nobody_);
  // Group write alone is enough for a refusal, even when folder and socket both belong to the
  // plugin's user.
  const std::string in_group = Socket("group0770", 0770, nobody_, nobody_);
  const std::string regular = root_ + "/root0700/file";
  std::ofstream(regular) << "x";
  const std::string link = root_ + "/root0700/link.sock";
  // The target would pass on its own, so this case shows that the link itself is examined and not
  // followed.
  std::filesystem::create_symlink(root_own, link);
  struct Case {
    std::string path;
    uid_t owner;
    std::string error;  // empty: accepted
  };
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  const std::vector<Case> cases = {
      {root_own, 0, ""},
      {nobody_own, nobody_, ""},
      {nobody_in_root, nobody_, ""},
      // A plugin run as nobody pointing the root agent at root's socket in a root-only folder.
      {root_own, nobody_, "plugin socket " + q(root_own) + " is owned by uid 0, not by the plugin's user (uid " +
                              std::to_string(nobody_) + ")"},
      {nobody_own, 0, "plugin socket " + q(nobody_own) + " is owned by uid " + std::to_string(nobody_) +
                          ", not by the plugin's user (uid 0)"},
      {in_open, 0, "plugin socket " + q(in_open) + " lies in folder " + q(root_ + "/open0777") +
                       ", which users other than the plugin's can write"},
      {in_sticky, nobody_, "plugin socket " + q(in_sticky) + " lies in folder " + q(root_ + "/sticky1777") +
                               ", which users other than the plugin's can write"},
      {in_group, nobody_, "plugin socket " + q(in_group) + " lies in folder " + q(root_ + "/group0770") +
                              ", which users other than the plugin's can write"},
      {regular, 0, "plugin socket " + q(regular) + " is not a socket"},
      {link, 0, "plugin socket " + q(link) + " is not a socket"},
      {"p.sock", 0, "plugin socket \"p.sock\" is not an absolute path"},
      {root_ + "/none.sock", 0, "lstat " + root_ + "/none.sock: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto ok = CheckPluginSocket(c.path, c.owner);
    // An empty expected error marks an accepted path, so the two branches check opposite outcomes.
    if (c.error.empty()) {
      EXPECT_TRUE(ok.has_value()) << c.path << ": " << ok.error().message();
    } else {
      ASSERT_FALSE(ok.has_value()) << c.path << " as uid " << c.owner;
      EXPECT_EQ(ok.error().message(), c.error);
    }
  }
}

TEST(HandshakeLine, NegotiatedVersionIsOneOfTheOffered) {
  auto h = ParseHandshakeLine("1|3|unix|/p|grpc", {1, 3}, kGRPC);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->app_version, 3);
  // 2 lies between the offered 1 and 3 but is not in the list, which shows that versions are
  // matched one by one and not as a range.
  auto refused = ParseHandshakeLine("1|2|unix|/p|grpc", {1, 3}, kGRPC);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Incompatible API version with plugin. Plugin version: 2, Client versions: [1 3]");
}

TEST(ParseDecimal, SignsAndLimits) {
  // Both ends of the 64-bit range must parse, and one past the maximum must fail instead of
  // wrapping to a negative number. Blanks, digit separators and a lone sign are refused too.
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
