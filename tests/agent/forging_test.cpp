// Outside text that reaches the log cannot start a line: each route by which a plugin, a
// record file, the metadata or an HTTP peer could hand the agent a line break, a carriage
// return or a terminal escape leaves exactly one line, starting with the agent's own prefix.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/instance.h"
#include "agent/identity.h"
#include "agent/reattach.h"
#include "agent/rules.h"
#include "agent/veltra/instancemetadata/instancemetadata.h"
#include "base/log.h"
#include "base/settings.h"
#include "net/http.h"
#include "sdk/common/client.h"
#include "sdk/common/log.h"
#include "sdk/common/signer.h"

#include <nlohmann/json.hpp>

namespace agent {
namespace {

// What a hostile peer puts into a text: a line of its own with the agent's look, a bare
// carriage return, terminal escapes, a line separator and a bidi override.
const std::string kForged =
    "x\n2026/12/15 09:00:00.000000 agent.cpp:99: forged\r2026/12/15 09:00:00.000000 agent.cpp:99: forged\x1b[2J"
    "\x1b]0;owned\x07\xe2\x80\xa8\xe2\x80\xae";

// Everything written to a log, byte for byte.
struct RawSink : base::LogSink {
  base::Status Write(std::string_view line) override {
    std::lock_guard lk(mu);
    text += line;
    return {};
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// The lines of `text` that mention "forged", after checking that every line starts with
// `prefix` and that no raw control is left anywhere.
std::vector<std::string> ForgedLines(const std::string& text, const RE2& prefix) {
  std::vector<std::string> out;
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    EXPECT_TRUE(RE2::PartialMatch(line, prefix)) << "a line not of the agent's own: " << line;
    for (char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << "raw control in: " << line;
    EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos) << line;
    if (line.find("forged") != std::string::npos) out.push_back(line);
  }
  return out;
}

class ForgingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/forging-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    base::Settings s;
    s.reattach_dir = dir + "/reattach";
    std::filesystem::create_directories(s.reattach_dir);
    base::SetSettings(s);
    base::log::SetLongPrefix(true);
    base::log::SetSink(sink);
  }
  void TearDown() override {
    base::log::SetSink(nullptr);
    base::log::SetLongPrefix(false);
    base::SetSettings(base::Settings{});
    std::filesystem::remove_all(dir);
  }

  std::vector<std::string> Lines() { return ForgedLines(sink->Text(), kAgentPrefix); }

  // The standard log's long prefix: date, time with microseconds, source file and line.
  const RE2 kAgentPrefix{R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [A-Za-z0-9_.-]+\.(cpp|h):\d+: )"};
  std::string dir;
  std::shared_ptr<RawSink> sink = std::make_shared<RawSink>();
};

// 1. The socket path a plugin announced, saved as its reattach record.
TEST_F(ForgingTest, ASocketPathFromTheHandshake) {
  pluginkit::ReattachRecord r;
  r.protocol = "grpc";
  r.network = "unix";
  r.address = "/run/p.sock" + kForged;
  r.pid = 4242;
  saveReattachConfig("patchkeeper", r);
  EXPECT_EQ(Lines().size(), 1u) << sink->Text();
}

// 2. A reattach record file's address, read back when the next agent reattaches.
TEST_F(ForgingTest, AnAddressFromAReattachRecordFile) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  cacheReattachConfig c;
  c.Protocol = "grpc";
  c.Pid = child;
  c.Addr = cacheAddr{"unix", "/run/p.sock" + kForged};
  // A record that proves its process, so the agent gets as far as its address.
  auto id = RecordProcess(child);
  ASSERT_TRUE(id.has_value());
  c.StartTime = id->start_time;
  c.Uid = id->uid;
  c.BootId = id->boot_id;
  std::ofstream(reattachConfigPath("patchkeeper")) << encodeReattachConfig(c);
  PluginConfig config;
  config.Exec = dir + "/patchkeeper";
  (void)reattachPlugin("patchkeeper", config);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty()) << sink->Text();
  for (const auto& l : lines) EXPECT_NE(l.find("\\n2026/12/15"), std::string::npos) << l;
}

// 4. The instance's shape from the metadata, in the shape rule's lines.
TEST_F(ForgingTest, AShapeFromTheMetadata) {
  const std::string md = dir + "/md.json";
  std::ofstream(md) << nlohmann::json{{"shape", "VM.Standard" + kForged}}.dump();
  instancemetadata::Options o;
  o.metadata_file = md;
  instancemetadata::Client client(o);
  RuleContext ctx;
  ctx.metadata = &client;
  ctx.marker_dir = dir;
  PluginConfig entry;
  entry.DisableByShape = {"^VM\\.Standard"};
  ResetDisabledCacheForTest();
  EXPECT_TRUE(isPluginDisabled("p", entry, ctx).disabled);
  ResetDisabledCacheForTest();
  entry.DisableByShape = {"^BM\\."};
  EXPECT_FALSE(isPluginDisabled("q", entry, ctx).disabled);
  EXPECT_EQ(Lines().size(), 2u) << sink->Text();  // one line for each rule
  ResetDisabledCacheForTest();
}

// A TCP listener on 127.0.0.1 that answers every request with `answer` and closes.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe(stop_) != 0) {
      ADD_FAILURE() << "server set-up failed";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) return;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          pollfd p{c, POLLIN, 0};
          if (::poll(&p, 1, 5000) <= 0) break;
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        (void)!::write(c, answer_.data(), answer_.size());
        ::close(c);
      }
    });
  }
  ~OneAnswerServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

// 5. An HTTP reason phrase, as the metadata client logs the answer (through the real transport:
// a reason phrase cannot hold a line feed, but a carriage return and escapes it can).
TEST_F(ForgingTest, AnHTTPReasonPhrase) {
  const std::string reason = "OK\rforged 2026/12/15 09:00:00.000000 agent.cpp:99: x\x1b[2J\xe2\x80\xae";
  OneAnswerServer server("HTTP/1.1 200 " + reason + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  instancemetadata::Options o;
  o.base_url = server.url();
  auto client = instancemetadata::NewClient(o);
  ASSERT_TRUE(client->Get().has_value());
  EXPECT_EQ(Lines().size(), 1u) << sink->Text();
}

// 6. A control-plane answer's headers in the diagnostic logger's response dump.
TEST_F(ForgingTest, HeadersInTheResponseDump) {
  struct Dispatcher : net::HTTPRequestDispatcher {
    base::Result<net::Response> Do(const net::Request&) override {
      net::Response r;
      r.status = 404;
      r.status_line = "HTTP/1.1 404 Not Found";
      r.headers.Add("hux-request-id", "r1" + kForged);
      r.headers.Add("X-Forged" + kForged, "v");
      r.body = R"({"code":"NotAuthorizedOrNotFound","message":"m"})";
      return r;
    }
  };
  std::mutex mu;
  std::string diag;
  common::DiagnosticConfig config;
  config.level = common::infoLogging;
  common::SetDiagnosticLogger(config, [&](std::string_view line) {
    std::lock_guard lk(mu);
    diag += line;
  });
  struct NoSigner : common::HTTPRequestSigner {
    base::Status Sign(net::Request&) const override { return {}; }
  };
  common::BaseClient client;
  client.HTTPClient = std::make_shared<Dispatcher>();
  client.Signer = std::make_shared<NoSigner>();
  client.UserAgent = "test";
  client.Host = "https://example.invalid";
  auto request = net::NewRequest("GET", "https://example.invalid/x");
  ASSERT_TRUE(request.has_value());
  (void)client.Call(common::Context{}, *request);
  common::SetDiagnosticLogger(common::DiagnosticConfig{});
  const RE2 diag_prefix(R"(^(INFO|DEBUG|VERBOSE) \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [A-Za-z0-9_.-]+:\d+: )");
  const auto lines = ForgedLines(diag, diag_prefix);
  ASSERT_EQ(lines.size(), 1u) << diag;
  EXPECT_TRUE(lines[0].find("Dump Response") != std::string::npos) << lines[0];
}

}  // namespace
}  // namespace agent
