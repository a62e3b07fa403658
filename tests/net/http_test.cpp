#include "net/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

namespace net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A TCP listener on 127.0.0.1 that records every request byte for byte and answers each with
// the next canned answer; with no answer left it keeps the connection open without a word.
class RawServer {
 public:
  explicit RawServer(std::vector<std::string> answers = {}) : answers_(std::move(answers)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe(stop_pipe_) != 0) {
      ADD_FAILURE() << "raw server setup failed";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    char c = 'x';
    (void)!::write(stop_pipe_[1], &c, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  // Waits for `fd` to be readable; false when the server is stopping.
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  void Serve() {
    while (WaitReadable(listen_fd_)) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu_);
        ++connections_;
      }
      ServeConnection(fd);
      ::close(fd);
    }
  }

  void ServeConnection(int fd) {
    std::string buffer;
    char chunk[65536];
    while (true) {
      size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!WaitReadable(fd)) return;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, size_t(n));
      }
      size_t length = 0;
      std::istringstream lines(buffer.substr(0, head_end));
      for (std::string line; std::getline(lines, line);) {
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = std::stoul(line.substr(15));
      }
      size_t total = head_end + 4 + length;
      while (buffer.size() < total) {
        if (!WaitReadable(fd)) return;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, size_t(n));
      }
      std::string answer;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(buffer.substr(0, total));
        if (next_answer_ < answers_.size()) answer = answers_[next_answer_++];
      }
      buffer.erase(0, total);
      if (answer.empty()) {
        WaitReadable(stop_pipe_[0]);  // hang until the test ends
        return;
      }
      for (size_t sent = 0; sent < answer.size();) {
        ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += size_t(n);
      }
    }
  }

  std::vector<std::string> answers_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  size_t next_answer_ = 0;             // guarded by mu_
  int connections_ = 0;                // guarded by mu_
};

std::string Answer(std::string_view body, std::string_view status = "200 OK") {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n\r\n{}", status, body.size(), body);
}

Request Make(std::string method, const std::string& host, std::string target) {
  Request r;
  r.method = std::move(method);
  r.host = host;
  r.target = std::move(target);
  return r;
}

TEST(NewRequestTest, SplitsAbsoluteURLsAndRefusesTheRest) {
  struct Case {
    std::string url, scheme, host, target;
  };
  for (const Case& c : std::vector<Case>{
           {"http://169.254.169.254/hux/v2/instance/", "http", "169.254.169.254", "/hux/v2/instance/"},
           {"HTTPS://auth.example.com:8443/v1/x509?a=b&c=%2F", "https", "auth.example.com:8443", "/v1/x509?a=b&c=%2F"},
           {"http://[::1]:8080", "http", "[::1]:8080", "/"},
           {"http://host?q=1", "http", "host", "/?q=1"},
           {"http://h/a/../b//c", "http", "h", "/a/../b//c"},
       }) {
    auto r = NewRequest("GET", c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error().message();
    EXPECT_EQ(r->scheme, c.scheme) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->target, c.target) << c.url;
    EXPECT_EQ(r->method, "GET");
  }
  for (std::string url : {"http://user:secretpw@host/", "http://host/a#frag", "http:///path", "ftp://host/",
                          "host/path", "http://ho_st/", "http://host name/", "http://host:0/", "http://host:99999/",
                          "http://host:/", "http://[::1/", "http://a:b:c/", "http://host/a b"}) {
    auto r = NewRequest("GET", url);
    EXPECT_FALSE(r) << url;
    if (!r) {
      EXPECT_THAT(r.error().message(), Not(HasSubstr("secretpw")));
    }
  }
  EXPECT_FALSE(NewRequest("GET /x HTTP/1.1\r\n", "http://host/"));
}

TEST(HeadersTest, CaseInsensitiveFieldsKeepTheirOrder) {
  Headers h;
  h.Add("Accept", "a");
  h.Add("X-Id", "1");
  h.Add("accept", "b");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  h.Set("ACCEPT", "c");  // replaces both, in the first one's place
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(h.fields(), (Fields{{"ACCEPT", "c"}, {"X-Id", "1"}}));
  h.Del("x-id");
  EXPECT_FALSE(h.Has("X-Id"));
  EXPECT_EQ(h.fields(), (Fields{{"ACCEPT", "c"}}));
}

// The bytes on the wire are the request given, and the dump shows exactly those bytes.
TEST(HTTPClientTest, SendsExactlyTheRequestGivenOnOneConnection) {
  Request get = Make("GET", "", "/hux/v2/a/../b//c?x=%2F&y=1&z=[1]{\"%zz\xc3\xa9}");
  get.headers.Add("Authorization", "Bearer Hux");
  get.headers.Add("hux-request-id", "ID1");
  get.headers.Add("X-Empty", "");
  Request post = Make("POST", "", "/v1/x509");
  post.headers.Add("Content-Type", "application/json");
  post.headers.Add("User-Agent", "kelvane/1");
  post.body = R"({"k":1})";
  Request put_empty = Make("PUT", "", "/p");
  Request with_length = Make("POST", "", "/l");
  with_length.headers.Add("content-length", "3");
  with_length.body = "abc";
  Request big = Make("POST", "", "/big");  // large enough that a client would ask for 100-continue
  big.body.assign(1536 * 1024, 'z');
  Request head = Make("HEAD", "", "/h");
  Request del = Make("DELETE", "", "/d");

  std::vector<std::pair<Request*, std::string>> cases = {
      {&get, Answer("one")},       {&post, Answer("two")},  {&put_empty, Answer("")},
      {&with_length, Answer("")}, {&big, Answer("")},      {&head, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
      {&del, Answer("", "204 No Content")},
  };
  std::vector<std::string> answers;
  for (auto& [r, a] : cases) answers.push_back(a);
  RawServer server(answers);
  HTTPClient client;
  for (auto& [r, a] : cases) {
    r->host = server.host();
    auto resp = client.Do(*r);
    ASSERT_TRUE(resp) << r->method << " " << r->target << ": " << resp.error().message();
  }
  auto received = server.requests();
  ASSERT_EQ(received.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(received[i], DumpRequest(*cases[i].first, true)) << cases[i].first->method << " " << cases[i].first->target;
  }
  EXPECT_THAT(received[0], ::testing::StartsWith(
                               "GET /hux/v2/a/../b//c?x=%2F&y=1&z=[1]{\"%zz\xc3\xa9} HTTP/1.1\r\nHost: 127.0.0.1:"));
  EXPECT_THAT(received[2], HasSubstr("Content-Length: 0\r\n"));
  EXPECT_EQ(server.connections(), 1);
}

TEST(HTTPClientTest, ReturnsTheFinalResponseAsItCameAndFollowsNoRedirect) {
  std::string final_part = "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nB: 1\r\nA:  2 \r\nB: 3\r\nContent-Length: 4\r\n\r\nmove";
  RawServer server({"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + final_part});
  HTTPClient client;
  auto resp = client.Do(Make("GET", server.host(), "/"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->status_line, "HTTP/1.1 302 Found");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(resp->headers.fields(),
            (Fields{{"Location", "/elsewhere"}, {"B", "1"}, {"A", "2"}, {"B", "3"}, {"Content-Length", "4"}}));
  EXPECT_EQ(resp->body, "move");
  EXPECT_EQ(DumpResponse(*resp, false),
            "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nB: 1\r\nA: 2\r\nB: 3\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

// A folded continuation line joins the field before it with one blank, and a long run of them
// arrives whole.
TEST(HTTPClientTest, FoldedHeaderLinesJoinTheFieldBeforeThem) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "\r\n  part" + std::to_string(i);
  RawServer server({"HTTP/1.1 200 OK\r\nX-Long: a\r\n  b\r\n\tc \r\nY: 1" + many +
                    "\r\nContent-Length: 2\r\n\r\nok"});
  HTTPClient client;
  auto resp = client.Do(Make("GET", server.host(), "/"));
  ASSERT_TRUE(resp) << resp.error().message();
  const auto& fields = resp->headers.fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"X-Long", "a b c"}));
  std::string want = "1";
  for (int i = 0; i < 3000; ++i) want += " part" + std::to_string(i);
  EXPECT_EQ(fields[1].first, "Y");
  EXPECT_EQ(fields[1].second, want);
  EXPECT_EQ(resp->headers.Get("content-length"), "2");
}

// One client shared by several threads: each call gets its own answer, over one connection.
TEST(HTTPClientTest, ConcurrentCallsOnOneClientAreSerialised) {
  constexpr int kThreads = 4, kCalls = 5;
  RawServer server(std::vector<std::string>(kThreads * kCalls, Answer("same")));
  HTTPClient client;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          auto resp = client.Do(Make("GET", server.host(), "/" + std::to_string(t)));
          if (resp && resp->body == "same") ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(server.connections(), 1);
}

TEST(HTTPClientTest, RefusesMalformedRequestsBeforeSendingAnything) {
  RawServer server({Answer("ok")});
  struct Case {
    std::string what;
    Request request;
  };
  auto with_header = [&](std::string name, std::string value, std::string body = "") {
    Request r = Make("POST", server.host(), "/");
    r.headers.Add(std::move(name), std::move(value));
    r.body = std::move(body);
    return r;
  };
  Request https = Make("GET", server.host(), "/");
  https.scheme = "https";
  std::vector<Case> cases = {
      {"CR in value", with_header("Authorization", "Bearer SECRETVALUE\r\nX-Evil: 1")},
      {"LF in name", with_header("X-A\nB", "v")},
      {"NUL in value", with_header("X-A", std::string("SECRETVALUE\0x", 13))},
      {"colon in name", with_header("X-A: b", "v")},
      {"length differs", with_header("Content-Length", "5", "abc")},
      {"length not a number", with_header("Content-Length", "3x", "abc")},
      {"other host", with_header("Host", "other.example")},
      {"chunked", with_header("Transfer-Encoding", "chunked", "abc")},
      {"blank in target", Make("GET", server.host(), "/a b")},
      {"CRLF in target", Make("GET", server.host(), "/a\r\nX: y")},
      {"CRLF in host", Make("GET", server.host() + "\r\nX: y", "/")},
      {"scheme not allowed", https},
  };
  TransportOptions options;
  options.allow_https = false;
  HTTPClient client(options);
  for (const Case& c : cases) {
    auto resp = client.Do(c.request);
    ASSERT_FALSE(resp) << c.what;
    EXPECT_FALSE(resp.error().Is(kTransportError)) << c.what;
    EXPECT_THAT(resp.error().message(), Not(HasSubstr("SECRETVALUE"))) << c.what;
  }
  // Only this request ever reached the server.
  Request ok = Make("GET", server.host(), "/ok");
  auto resp = client.Do(ok);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(server.requests(), std::vector<std::string>{DumpRequest(ok, true)});
}

TEST(HTTPClientTest, ExchangeFailuresAreTransportErrors) {
  int closed_port;
  {
    RawServer gone;
    closed_port = gone.port();
  }
  RawServer hang;                                                     // never answers
  RawServer stall({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"});  // body stops early
  struct Case {
    std::string what, host;
  };
  for (const Case& c : std::vector<Case>{{"refused", "127.0.0.1:" + std::to_string(closed_port)},
                                         {"no answer", hang.host()},
                                         {"body stalls", stall.host()}}) {
    TransportOptions options;
    options.timeout = std::chrono::milliseconds(300);
    HTTPClient client(options);
    Request r = Make("GET", c.host, "/");
    r.headers.Add("Authorization", "Bearer SECRETVALUE");
    auto resp = client.Do(r);
    ASSERT_FALSE(resp) << c.what;
    EXPECT_TRUE(resp.error().Is(kTransportError)) << c.what << ": " << resp.error().message();
    EXPECT_THAT(resp.error().message(), HasSubstr("GET \"http://" + c.host + "/\": ")) << c.what;
    EXPECT_THAT(resp.error().message(), Not(HasSubstr("SECRETVALUE"))) << c.what;
  }
}

TEST(HTTPClientTest, BodyLongerThanTheLimitIsATransportError) {
  std::string body(2048, 'b');
  for (size_t limit : {size_t(2048), size_t(2047)}) {
    RawServer server({Answer(body)});
    TransportOptions options;
    options.max_body_bytes = limit;
    HTTPClient client(options);
    auto resp = client.Do(Make("GET", server.host(), "/"));
    if (limit == body.size()) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->body, body);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(resp.error().Is(kTransportError));
      EXPECT_THAT(resp.error().message(), HasSubstr("response body exceeded the limit of 2047 bytes"));
    }
  }
}

// A body far larger than one receive buffer reaches the caller whole and in order, however its
// buffer grew on the way (each growth moves the bytes to a new buffer).
TEST(HTTPClientTest, LargeBodyArrivesWholeAcrossManyReads) {
  std::string body;
  for (int i = 0; body.size() < 900 * 1024; i++) body += fmt::format("{:08x}", i * 2654435761u);
  RawServer server({Answer(body)});
  HTTPClient client(TransportOptions{});
  auto resp = client.Do(Make("GET", server.host(), "/"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body.size(), body.size());
  EXPECT_TRUE(resp->body == body);
}

// Restores the proxy variables a test changes.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      bool is_no_proxy = std::string_view(name) == "no_proxy" || std::string_view(name) == "NO_PROXY";
      if (is_no_proxy) {
        ::unsetenv(name);
      } else {
        ::setenv(name, proxy.c_str(), 1);
      }
    }
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY",  "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HTTPClientTest, UsesTheEnvironmentsProxyOnlyWhenAsked) {
  // The proxy's address is known only once it listens; its thread starts after the variables
  // are set, which is safe because nothing else runs at that moment.
  int proxy_port;
  {
    RawServer probe;
    proxy_port = probe.port();
  }
  ProxyEnvironment env("http://127.0.0.1:" + std::to_string(proxy_port));
  RawServer origin({Answer("origin")});

  Request r = Make("GET", origin.host(), "/hux/v2/instance/");
  r.headers.Add("Authorization", "Bearer Hux");
  HTTPClient direct;
  auto resp = direct.Do(r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "origin");

  // The same variables do take effect when the client asks for them: the proxy's port is
  // closed now, so the exchange fails there.
  TransportOptions options;
  options.proxy_from_environment = true;
  HTTPClient proxied(options);
  auto via = proxied.Do(r);
  ASSERT_FALSE(via);
  EXPECT_TRUE(via.error().Is(kTransportError));
  EXPECT_EQ(origin.requests().size(), 1u);
}

// A CA and a server certificate made for this test with the openssl program.
class TLSFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("kv_net_tls_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string d = dir_.string();
    std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    std::string script = "cd '" + d + "' && " +
                         "openssl req -x509" + key + " -keyout ca1.key -out ca1.pem -days 2 -subj /CN=ca1 && " +
                         "openssl req -x509" + key + " -keyout ca2.key -out ca2.pem -days 2 -subj /CN=ca2 && " +
                         "openssl req" + key + " -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 && " +
                         "openssl x509 -req -in srv.csr -CA ca1.pem -CAkey ca1.key -CAcreateserial -days 2 "
                         "-extfile ext.cnf -out srv.pem";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << "openssl failed";
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static inline std::filesystem::path dir_;
};

TEST_F(TLSFixture, TrustsExactlyTheGivenCertificates) {
  httplib::SSLServer server((dir_ / "srv.pem").c_str(), (dir_ / "srv.key").c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });

  Request r = Make("GET", "127.0.0.1:" + std::to_string(port), "/");
  r.scheme = "https";
  TransportOptions trusted;
  trusted.trusted_ca_pem = Read("ca1.pem");
  TransportOptions other = trusted;
  other.trusted_ca_pem = Read("ca2.pem");

  HTTPClient client(trusted);
  auto ok = client.Do(r);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "secure");

  // A changed trust store applies to the next call, even over a kept-alive connection.
  client.SetOptions(other);
  auto refused = client.Do(r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kTransportError));
  EXPECT_FALSE(HTTPClient(other).Do(r));
  EXPECT_FALSE(HTTPClient().Do(r)) << "the system store must not know the test CA";

  server.stop();
  thread.join();
}

TEST(DumpTest, MasksNamedHeadersAndLeavesOutTheBodyWhenAsked) {
  Request r = Make("POST", "h:1", "/t");
  r.headers.Add("authorization", "Bearer SECRETVALUE");
  r.headers.Add("Hux-Obo-Token", "SECRETVALUE");
  r.headers.Add("X-Id", "7");
  r.body = "body";
  EXPECT_EQ(DumpRequest(r, false, {"Authorization", "hux-obo-token"}),
            "POST /t HTTP/1.1\r\nHost: h:1\r\nauthorization: ****\r\nHux-Obo-Token: ****\r\nX-Id: 7\r\n"
            "Content-Length: 4\r\n\r\n");
  EXPECT_THAT(DumpRequest(r, true, {"AUTHORIZATION", "Hux-Obo-Token"}), Not(HasSubstr("SECRETVALUE")));
}

}  // namespace
}  // namespace net
