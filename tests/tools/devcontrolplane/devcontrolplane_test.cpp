// The development stand-in: signed reports from the instance-agent client are accepted and
// printed; unsigned, tampered and foreign-key requests are refused.
#include "devcontrolplane/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/veltra/instanceagent/client.h"
#include "agent/veltra/instanceagent/fake_provider.h"
#include "base/clock.h"
#include "base/fake_clock.h"
#include "sdk/common/sdktime.h"
#include "crypto/sign.h"
#include "sdk/common/fakes.h"
#include "sdk/common/mapping.h"

namespace devcontrolplane {
namespace {

using instanceagent::testing::FakeConfigurationProvider;
namespace fs = std::filesystem;

// The pair is generated on the first call and shared afterwards, as RSA generation is slow. It is
// a valid key, so requests signed with it are well formed and differ only in not matching the
// public key the server was given.
std::shared_ptr<const crypto::RsaKey> OtherKey() {
  static auto key = std::make_shared<const crypto::RsaKey>(*crypto::kvfips_GenerateRsaKey(2048));
  return key;
}

std::string PublicPem(const crypto::RsaKey& key) { return crypto::kvfips_RsaPublicKeyPem(key).value(); }

// The first plugin's message holds a real newline followed by text that could pass for another
// output line; the second leaves the message unset, so its printed entry must end at the status.
instanceagent::UpdateAgentPluginDetailsRequest Report() {
  instanceagent::UpdateAgentPluginDetailsRequest r;
  r.InstanceId = "vrn1.instance.dev";
  r.AvailabilityDomain = "AD-1";
  r.CompartmentId = "vrn1.compartment.dev";
  r.Details.Plugins = std::vector<instanceagent::Plugin>{
      {"vcn", "1.2.0", "RUNNING", std::nullopt, "fine\nforged line"},
      {"osms", "0.1", "STOPPED", std::nullopt, std::nullopt},
  };
  return r;
}

// A thread-safe copy of what the server printed.
class Output : public std::stringbuf {
 public:
  // Returns a copy made under the lock, so a test can search it while the server thread goes on
  // printing.
  std::string Text() {
    std::lock_guard lk(mu_);
    return str();
  }

 protected:
  // Stream inserters for strings pass their characters through here, on whichever thread the
  // server prints from, so this takes the same mutex as Text().
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lk(mu_);
    return std::stringbuf::xsputn(s, n);
  }

 private:
  std::mutex mu_;
};

// Runs a real server on its own thread for each test, with TestKey's public half as the accepted
// key and the printed output captured in memory.
class DevControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // Port 0 lets the system pick a free port; Client() asks the server which one it got.
    o.port = 0;
    o.public_key_pem = PublicPem(*common::testing::TestKey());
    o.out = &out_stream_;
    server_ = std::make_unique<Server>(std::move(o));
    // Binding happens on the test thread before Serve starts, so a failure is reported here and
    // port() can be read without waiting for the other thread.
    ASSERT_TRUE(server_->Bind().has_value());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    // Stop has to come before join: Serve runs until it is told to stop, and join would otherwise
    // wait for ever.
    server_->Stop();
    thread_.join();
  }
  // The key given here signs the client's requests, so passing anything but TestKey produces
  // signatures the server cannot verify.
  std::shared_ptr<instanceagent::PluginClient> Client(std::shared_ptr<const crypto::RsaKey> key) {
    auto c = instanceagent::NewPluginClientWithConfigurationProvider(std::make_shared<FakeConfigurationProvider>(key));
    EXPECT_TRUE(c.has_value());
    (*c)->Host = fmt::format("http://127.0.0.1:{}", server_->port());
    return *c;
  }

  // The server keeps a raw pointer to out_stream_, which in turn writes to out_buf_. Members are
  // destroyed in reverse order, so declaring both before server_ keeps them alive until it is
  // gone.
  Output out_buf_;
  std::ostream out_stream_{&out_buf_};
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(DevControlPlaneTest, SignedReportIsAcceptedAndPrinted) {
  auto client = Client(common::testing::TestKey());
  auto out = client->UpdateAgentPluginDetails(common::Context{}, Report());
  ASSERT_TRUE(out.ok()) << out.Error->message();
  EXPECT_EQ(out.Response.RawResponse->status, 204);
  // The output is read as soon as the response arrives, so the test relies on the server printing
  // a report before answering it.
  const std::string text = out_buf_.Text();
  // In the raw strings \n is a backslash and an n, the escaped form of the newline in the message;
  // the only real newline is the one ending the line.
  EXPECT_NE(text.find(R"(report instance="vrn1.instance.dev" availabilityDomain="AD-1" compartmentId="vrn1.compartment.dev" )"
                      R"(plugins=2: name="vcn" version="1.2.0" status="RUNNING" message="fine\nforged line"; )"
                      R"(name="osms" version="0.1" status="STOPPED")" "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;  // the message cannot add lines

  // The two read operations answer minimally.
  instanceagent::ListInstanceAgentPluginsRequest list;
  list.InstanceagentId = "ia";
  list.CompartmentId = "c";
  auto listed = client->ListInstanceAgentPlugins(common::Context{}, list);
  ASSERT_TRUE(listed.ok()) << listed.Error->message();
  EXPECT_TRUE(listed.Response.Items.empty());
  instanceagent::GetInstanceAgentPluginRequest get;
  get.InstanceagentId = "ia";
  get.CompartmentId = "c";
  // This plugin was reported a moment ago and still gets 404, just as the list above is empty:
  // reports are printed, not made readable through these operations.
  get.PluginName = "vcn";
  auto got = client->GetInstanceAgentPlugin(common::Context{}, get);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.Response.RawResponse->status, 404);
}

TEST_F(DevControlPlaneTest, ForeignKeyIsRefused) {
  auto out = Client(OtherKey())->UpdateAgentPluginDetails(common::Context{}, Report());
  ASSERT_FALSE(out.ok());
  ASSERT_TRUE(out.ServiceError.has_value());
  EXPECT_EQ(out.ServiceError->StatusCode, 401);
  EXPECT_EQ(out.ServiceError->Code, "NotAuthenticated");
  EXPECT_NE(out.ServiceError->Message.find("does not verify"), std::string::npos) << out.ServiceError->Message;
  const std::string text = out_buf_.Text();
  EXPECT_NE(text.find(R"(refused PUT "/20180530/instanceagent/plugin/vrn1.instance.dev?availabilityDomain=AD-1&)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("report "), std::string::npos);
}

// Requests changed after signing, checked without sockets.
TEST(DevControlPlaneHandle, TamperedRequestsAreRefused) {
  auto provider = std::make_shared<FakeConfigurationProvider>(common::testing::TestKey());
  auto signer = common::DefaultRequestSigner(provider);
  // Builds a fresh request for each case, so one change cannot leak into the next. Target, scheme
  // and host are set before Sign because the signature depends on the target and host, as the
  // cases below show.
  auto signed_report = [&] {
    net::Request r = common::MakeDefaultHTTPRequest("PUT", "/instanceagent/plugin/{instanceId}");
    EXPECT_TRUE(Report().HTTPRequest(r).has_value());
    r.target = "/20180530" + r.target;
    r.scheme = "http";
    r.host = "127.0.0.1:19000";
    EXPECT_TRUE(signer->Sign(r).has_value());
    return r;
  };
  Options o;
  o.public_key_pem = PublicPem(*common::testing::TestKey());
  std::mutex mu;
  // The untouched request must pass first; otherwise the 401s below could come from something
  // other than the change.
  ASSERT_EQ(Handle(o, signed_report(), mu).status, 204);

  struct Case {
    const char* name;
    std::function<void(net::Request&)> change;
    const char* reason;
  };
  // Each reason pins down which check refuses the request. Flipping one bit of the body leaves the
  // old digest header in place, so the digest comparison fails before the signature matters.
  for (const Case& c : std::vector<Case>{
           {"body", [](net::Request& r) { r.body[r.body.size() / 2] ^= 1; }, "X-Content-SHA256 does not match"},
           {"body and digest",
            [](net::Request& r) {
              // Length and digest are recomputed to fit the new body, so the digest check passes.
              // Both headers are covered by the signature, which is what gives the swap away.
              r.body = R"({"plugins":[]})";
              r.headers.Set("Content-Length", std::to_string(r.body.size()));
              r.headers.Set("X-Content-SHA256", crypto::kvfips_Base64Encode(crypto::kvfips_Sha256(r.body)));
            },
            "does not verify"},
           {"instance", [](net::Request& r) { r.target.replace(r.target.find("dev?"), 3, "de2"); }, "does not verify"},
           {"host", [](net::Request& r) { r.host = "127.0.0.1:19001"; }, "does not verify"},
           {"unsigned", [](net::Request& r) { r.headers.Del("Authorization"); }, "not signed"},
           {"headers list without body",
            [](net::Request& r) {
              std::string a = *r.headers.Get("Authorization");
              // The 45 characters removed are the three names, each with its leading space: 15 +
              // 13 + 17. The expected reason shows that the missing coverage is reported rather
              // than a failed signature.
              a.replace(a.find(" content-length content-type x-content-sha256"), 45, "");
              r.headers.Set("Authorization", a);
            },
            "does not cover content-length"},
       }) {
    net::Request r = signed_report();
    c.change(r);
    Answer a = Handle(o, r, mu);
    EXPECT_EQ(a.status, 401) << c.name;
    EXPECT_NE(a.body.find(R"({"code":"NotAuthenticated","message":")"), std::string::npos) << c.name << a.body;
    EXPECT_NE(a.body.find(c.reason), std::string::npos) << c.name << a.body;
  }
}

// A captured report is accepted within five minutes of its Date and refused after, and so is
// one dated too far ahead.
TEST(DevControlPlaneHandle, ReplaysOutsideTheSkewAreRefused) {
  base::FakeClock clock(base::RealClock().Now());
  auto signer = common::DefaultRequestSigner(std::make_shared<FakeConfigurationProvider>(common::testing::TestKey()));
  net::Request r = common::MakeDefaultHTTPRequest("PUT", "/instanceagent/plugin/{instanceId}", clock);
  ASSERT_TRUE(Report().HTTPRequest(r).has_value());
  r.target = "/20180530" + r.target;
  r.scheme = "http";
  r.host = "127.0.0.1:19000";
  ASSERT_TRUE(signer->Sign(r).has_value());
  std::ostringstream printed;
  Options o;
  o.public_key_pem = PublicPem(*common::testing::TestKey());
  o.out = &printed;
  std::mutex mu;
  // Offsets are measured from the header itself, which holds whole seconds, so the five-minute
  // case lands exactly on the limit.
  const std::string date = *r.headers.Get("Date");
  struct Case {
    base::Duration offset;  // of the stand-in's clock from the request's Date
    int status;
  };
  for (const Case& c : std::vector<Case>{{std::chrono::minutes(4), 204},
                                         {std::chrono::minutes(5), 204},
                                         {std::chrono::minutes(7), 401},
                                         {-std::chrono::minutes(6), 401}}) {
    SCOPED_TRACE(base::FormatDuration(c.offset));
    base::FakeClock at(*common::ParseHeaderTime("date", date) + c.offset);
    o.clock = &at;
    Answer a = Handle(o, r, mu);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 401) {
      // The message quotes the date, and those quotes are escaped in the raw body, so it is parsed
      // before comparing.
      const std::string message = nlohmann::json::parse(a.body).value("message", "");
      EXPECT_TRUE(message.starts_with("the Date header \"" + date + "\" is more than 5m0s away from the stand-in's clock"))
          << message;
    }
  }
  EXPECT_NE(printed.str().find("refused PUT \"/20180530/instanceagent/plugin/vrn1.instance.dev?"), std::string::npos);
  // The clock option still points at the last iteration's `at`, which no longer exists, so it
  // needs a live clock before Handle runs again.
  o.clock = &clock;
  r.headers.Del("Date");
  EXPECT_NE(Handle(o, r, mu).body.find("does not verify"), std::string::npos) << "the Date is signed";
}

// A private key PEM yields its public half, a public one comes back unchanged, and other text
// gives no value.
TEST(DevControlPlaneHandle, PublicKeyFromEitherPem) {
  const auto& key = *common::testing::TestKey();
  EXPECT_EQ(LoadPublicKeyPem(crypto::kvfips_RsaPrivateKeyPkcs1Pem(key).value()).value(), PublicPem(key));
  EXPECT_EQ(LoadPublicKeyPem(PublicPem(key)).value(), PublicPem(key));
  EXPECT_FALSE(LoadPublicKeyPem("not a key").has_value());
}

// Reads lines from a pipe until one holds `needle` or the generous deadline passes.
std::string ReadUntil(int fd, std::string& buffer, std::string_view needle) {
  const auto deadline = base::RealClock().Monotonic() + std::chrono::seconds(60);
  while (buffer.find(needle) == std::string::npos && base::RealClock().Monotonic() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waking at least once a second lets the loop recheck its deadline even when the child prints
    // nothing; a timeout or an interrupted poll simply tries again.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // Zero means every write end is closed, as when the child has exited. The text so far is
    // returned without the needle, so callers must check for it.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return buffer;
}

TEST(DevControlPlaneProgram, ServesSignedReportsUntilTerminated) {
  const char* build = std::getenv("KELVANE_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const fs::path program = fs::path(build) / "bin" / "kelvane-dev-controlplane";
  ASSERT_TRUE(fs::exists(program));
  // The process id keeps concurrent runs out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / fmt::format("devcp-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path key_file = dir / "dev_key.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it.
  std::ofstream(key_file) << crypto::kvfips_RsaPrivateKeyPkcs1Pem(*common::testing::TestKey()).value();

  int out[2];
  // Close-on-exec drops both original descriptors in the child, while the copy dup2 makes on
  // descriptor 1 survives the exec and becomes the program's standard output.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(program.c_str(), program.c_str(), "--port", "0", "--public-key", key_file.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string buffer;
  // The program's first line doubles as the ready signal and carries the port chosen for it.
  ReadUntil(out[0], buffer, "\n");
  const size_t at = buffer.find("listening on http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << buffer;
  const std::string host = buffer.substr(at + 13, buffer.find('\n', at) - at - 13);

  auto client = instanceagent::NewPluginClientWithConfigurationProvider(
      std::make_shared<FakeConfigurationProvider>(common::testing::TestKey()));
  ASSERT_TRUE(client.has_value());
  (*client)->Host = host;
  auto sent = (*client)->UpdateAgentPluginDetails(common::Context{}, Report());
  EXPECT_TRUE(sent.ok()) << sent.Error->message();
  // Waiting for the last plugin's name, not the start of the line, means the report has been read
  // at least that far.
  EXPECT_NE(ReadUntil(out[0], buffer, "osms").find(R"(report instance="vrn1.instance.dev")"), std::string::npos) << buffer;

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED is false for a process killed by a signal, so the program has to catch SIGTERM and
  // exit with 0 by itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(out[0]);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace devcontrolplane
