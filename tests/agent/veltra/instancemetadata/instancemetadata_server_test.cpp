// The metadata client over the real transport against a fake metadata service on a loopback
// port: what goes on the wire, the fallback, the cache, and a service that misbehaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/veltra/instancemetadata/fakes.h"
#include "agent/veltra/instancemetadata/instancemetadata.h"
#include "base/clock.h"
#include "base/fake_clock.h"

namespace instancemetadata {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedCapture;

constexpr char kMarker[] = "marker-word-on-the-wire";

struct Seen {
  std::string method;
  std::string path;
  httplib::Headers headers;
};

// How the fake service answers one path.
enum class Mode { kServe, kNotFound, kError, kHang, kDrip, kRedirect, kTooMuch };

class FakeMetadataService {
 public:
  FakeMetadataService() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    server_.Get(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket listens already; wait until the accept loop runs so that stop() reaches it.
    const auto deadline = base::RealClock().Monotonic() + std::chrono::seconds(30);
    while (!server_.is_running() && base::RealClock().Monotonic() < deadline) {
      base::RealClock().SleepFor(std::chrono::milliseconds(1));
    }
  }
  ~FakeMetadataService() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& path, Mode mode, std::string body = "") {
    std::lock_guard lk(mu_);
    modes_[path] = {mode, std::move(body)};
  }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::size_t Count() { return Requests().size(); }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::pair<Mode, std::string> m{Mode::kNotFound, ""};
    {
      std::lock_guard lk(mu_);
      seen_.push_back({req.method, req.path, req.headers});
      if (auto it = modes_.find(req.path); it != modes_.end()) m = it->second;
    }
    switch (m.first) {
      case Mode::kServe:
        res.set_content(m.second, "application/json");
        return;
      case Mode::kNotFound:
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      case Mode::kError:
        res.status = 500;
        res.set_content("error", "text/plain");
        return;
      case Mode::kHang: {
        // Holds the answer until the service is torn down (at most a minute).
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(60), [&] { return released_; });
        res.set_content(m.second, "application/json");
        return;
      }
      case Mode::kDrip:
        // A byte every 200 ms, far longer than any client should listen.
        res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
          if (offset > 300) return false;
          std::unique_lock lk(mu_);
          if (cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return released_; })) return false;
          lk.unlock();
          return sink.write(" ", 1);
        });
        return;
      case Mode::kRedirect:
        res.set_redirect("/elsewhere/");
        return;
      case Mode::kTooMuch:
        res.set_content(std::string(kMaxDocumentBytes + 1, ' '), "application/json");
        return;
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;                                   // guarded by mu_
  std::map<std::string, std::pair<Mode, std::string>> modes_;  // guarded by mu_
  std::vector<Seen> seen_;                                  // guarded by mu_
};

std::string Doc(const std::string& shape) { return R"({"id":"i1","shape":")" + shape + R"("})"; }

constexpr char kV2[] = "/hux/v2/instance/";
constexpr char kV1[] = "/hux/v1/instance/";

class ServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> Make(base::Clock& clock) {
    Options o;
    o.base_url = service.BaseURL();
    o.bearer_value = kMarker;
    o.clock = &clock;
    o.selfheal_program = "/nonexistent/selfheal";
    return NewClient(o);  // the production transport: no proxy, 10 s, 1 MiB
  }
  std::string Header(const Seen& s, const std::string& name) {
    auto it = s.headers.find(name);
    return it == s.headers.end() ? "<none>" : it->second;
  }

  ScopedCapture log;
  FakeMetadataService service;
  base::FakeClock clock;
};

TEST_F(ServerTest, Version2NotFoundFallsBackToVersion1WithoutTheMarkerAndCaches) {
  service.Set(kV1, Mode::kServe, Doc("VM.One"));
  auto c = Make(clock);
  EXPECT_EQ(c->GetShape(), "VM.One");
  auto seen = service.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, kV2);
  EXPECT_EQ(Header(seen[0], "Authorization"), std::string("Bearer ") + kMarker);
  EXPECT_EQ(seen[1].path, kV1);
  EXPECT_EQ(Header(seen[1], "Authorization"), "<none>");
  EXPECT_THAT(log.sink->Lines(),
              ElementsAre("failed to get metadata from " + service.BaseURL() + kV2 + " , status 404 Not Found",
                          "fetched metadata from " + service.BaseURL() + kV1 + " , status 200 OK"));

  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(c->GetShape(), "VM.One");
  EXPECT_EQ(service.Count(), 2u);
  service.Set(kV2, Mode::kServe, Doc("VM.Two"));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(c->GetShape(), "VM.Two");
  EXPECT_EQ(service.Count(), 3u);

  // A failing service: the stale document, no error, and the next call asks again.
  service.Set(kV2, Mode::kError);
  service.Set(kV1, Mode::kError);
  clock.Advance(std::chrono::seconds(60));
  auto md = c->Get();
  ASSERT_TRUE(md.has_value()) << md.error().message();
  EXPECT_EQ((*md)->Shape, "VM.Two");
  EXPECT_EQ(c->GetShape(), "VM.Two");
  EXPECT_EQ(service.Count(), 7u);
  EXPECT_THAT(log.sink->All(), Not(HasSubstr(kMarker)));
}

TEST_F(ServerTest, ProxyVariablesAreIgnored) {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(v, "http://127.0.0.1:1", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  service.Set(kV2, Mode::kServe, Doc("VM.Direct"));
  EXPECT_EQ(Make(clock)->GetShape(), "VM.Direct");
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  EXPECT_EQ(service.Count(), 1u);
}

TEST_F(ServerTest, RedirectIsNotFollowed) {
  service.Set(kV2, Mode::kRedirect);
  service.Set("/elsewhere/", Mode::kServe, Doc("VM.Elsewhere"));
  service.Set(kV1, Mode::kServe, Doc("VM.One"));
  EXPECT_EQ(Make(clock)->GetShape(), "VM.One");
  auto seen = service.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, kV2);
  EXPECT_EQ(seen[1].path, kV1);
  EXPECT_EQ(log.sink->Lines()[0], "failed to get metadata from " + service.BaseURL() + kV2 + " , status 302 Found");
}

TEST_F(ServerTest, OversizedAnswerFailsTheRefreshAndKeepsTheCache) {
  service.Set(kV2, Mode::kServe, Doc("VM.One"));
  auto c = Make(clock);
  EXPECT_EQ(c->GetShape(), "VM.One");
  service.Set(kV2, Mode::kTooMuch);
  service.Set(kV1, Mode::kTooMuch);
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(c->GetShape(), "VM.One");
  EXPECT_EQ(service.Count(), 3u);
}

TEST_F(ServerTest, FileModeSendsNothing) {
  char tmpl[] = "/tmp/imds-file-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(tmpl) << Doc("VM.File");
  Options o;
  o.base_url = service.BaseURL();
  o.metadata_file = tmpl;
  o.clock = &clock;
  auto c = NewClient(o);
  EXPECT_EQ(c->GetShape(), "VM.File");
  EXPECT_EQ(c->GetShape(), "VM.File");
  ::unlink(tmpl);
  EXPECT_EQ(service.Count(), 0u);
}

// Each attempt is cut off by the 10-second limit on the whole exchange, so a hanging or
// dripping version 2 costs at most that before version 1 is asked.
TEST_F(ServerTest, HangingOrDrippingServiceIsCutOffAfterTenSeconds) {
  for (Mode mode : {Mode::kHang, Mode::kDrip}) {
    SCOPED_TRACE(mode == Mode::kHang ? "hang" : "drip");
    FakeMetadataService slow;
    slow.Set(kV2, mode, Doc("VM.Slow"));
    slow.Set(kV1, Mode::kServe, Doc("VM.One"));
    Options o;
    o.base_url = slow.BaseURL();
    o.bearer_value = kMarker;
    o.clock = &clock;
    auto c = NewClient(o);
    const auto start = base::RealClock().Monotonic();
    EXPECT_EQ(c->GetShape(), "VM.One");
    const auto took = base::RealClock().Monotonic() - start;
    EXPECT_GE(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(slow.Count(), 2u);
  }
}

// Both versions dripping a byte at a time: within a pass the first getter costs two cut-off
// attempts and every getter after it answers at once from the remembered failure.
TEST_F(ServerTest, ADrippingServiceCostsOneTryPerPassNotOnePerGetter) {
  FakeMetadataService slow;
  slow.Set(kV2, Mode::kDrip, Doc("VM.Slow"));
  slow.Set(kV1, Mode::kDrip, Doc("VM.Slow"));
  Options o;
  o.base_url = slow.BaseURL();
  o.bearer_value = kMarker;
  o.clock = &clock;
  auto c = NewClient(o);
  c->BeginPass();
  const auto start = base::RealClock().Monotonic();
  for (int plugin = 0; plugin < 4; ++plugin) {
    EXPECT_EQ(c->GetMonitoringState(), DesiredState::Unknown);
    EXPECT_EQ(c->GetPluginState("hostvitals"), DesiredState::Unknown);
    EXPECT_EQ(c->GetShape(), "");
  }
  c->EndPass();
  EXPECT_EQ(slow.Count(), 2u);
  // The figure, for the record (not asserted: it is the transport's two 10 s limits).
  std::printf("a pass's metadata against a dripping service took %.1f s\n",
              std::chrono::duration<double>(base::RealClock().Monotonic() - start).count());
}

}  // namespace
}  // namespace instancemetadata
