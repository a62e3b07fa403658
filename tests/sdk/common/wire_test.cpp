// The control-plane client against a real local server: what arrives is what was signed, and
// each refused request never reaches the wire.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "crypto/sign.h"
#include "sdk/common/client.h"
#include "sdk/common/configuration.h"
#include "sdk/common/fakes.h"
#include "sdk/common/mapping.h"
#include "sdk/common/util.h"

namespace common {
namespace {

using testing::FakeKeyProvider;

// One request as the server saw it, copied out of the library's own object so that it outlives the
// handler.
struct Received {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Names are compared without regard to case and the first match wins. A missing header gives an
  // empty string, just like an empty one; use Has to tell the two apart.
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (EqualFold(n, name)) return v;
    }
    return "";
  }
  bool Has(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
  }
};

// Records every request as it arrived: request line target, headers and body.
class RecordingServer {
 public:
  // The order matters: routes are registered and the port is bound before the thread starts, and
  // the constructor returns only once the server runs. Origin therefore has its port at once, and
  // the first client call can't come too early.
  RecordingServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers only the recording and is released before answer_ runs. As the request
        // is stored before it is answered, a client that has its answer finds the request in
        // received().
        std::lock_guard lk(mu_);
        Received r{req.method, req.target, req.body, {}};
        for (const auto& [n, v] : req.headers) r.headers.emplace_back(n, v);
        received_.push_back(std::move(r));
      }
      answer_(req, res);
    };
    server_.Get(R"(/.*)", handler);
    server_.Put(R"(/.*)", handler);
    server_.Post(R"(/.*)", handler);
    // The system picks a free port, so several servers and test processes can run at the same
    // time.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();  // bound and listening already
  }
  ~RecordingServer() {
    // stop makes listen_after_bind return, which lets the join finish. Without the join,
    // destroying a running std::thread would end the process.
    server_.stop();
    thread_.join();
  }
  std::string Origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Returns a copy taken under the lock, so the caller can look through it while the server goes
  // on recording.
  std::vector<Received> received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  // Call this only while no request is under way, since answer_ is not guarded by mu_.
  void Answer(std::function<void(const httplib::Request&, httplib::Response&)> f) { answer_ = std::move(f); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Received> received_;  // guarded by mu_
  std::function<void(const httplib::Request&, httplib::Response&)> answer_ = [](const httplib::Request&,
                                                                                 httplib::Response& res) { res.status = 200; };
};

bool Verifies(std::string_view message, std::string_view b64sig) {
  const std::string pub = crypto::kvfips_RsaPublicKeyPem(*testing::TestKey()).value();
  auto sig = crypto::kvfips_Base64Decode(b64sig);
  // The caller's expression accepts any text without quotes as a signature, so a value that is not
  // base64 ends here as a plain failure.
  if (!sig) return false;
  BIO* bio = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
  EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = pkey != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

// Rebuilds the signing string from what the server received and checks the signature.
void ExpectValidSignature(const Received& r) {
  static const std::regex re(R"re(^Signature version="1",headers="([^"]*)",keyId="([^"]*)",algorithm="rsa-sha256",signature="([^"]*)"$)re");
  std::smatch m;
  // The match results point into this string, so it has to be a named variable that lives as long
  // as m is used.
  const std::string auth = r.Header("Authorization");
  ASSERT_TRUE(std::regex_match(auth, m, re)) << auth;
  std::string signing;
  // The names are separated by blanks and give the lines in the order they were signed. For "date
  // (request-target) host" the result is three lines joined by two line breaks, with none at the
  // end.
  std::istringstream names(m[1].str());
  for (std::string name; names >> name;) {
    if (!signing.empty()) signing += "\n";
    // This name is no header; its line is built from the method in lower case and the target, for
    // example "(request-target): get /p".
    if (name == "(request-target)") {
      signing += "(request-target): " + ToLower(r.method) + " " + r.target;
    } else {
      signing += name + ": " + r.Header(name);
    }
  }
  EXPECT_TRUE(Verifies(signing, m[3].str())) << signing;
  if (r.method == "PUT" || r.method == "POST") {
    // The digest and the length are worked out from the body that arrived, so a body altered after
    // signing is noticed even though the signature itself covers only headers.
    EXPECT_EQ(r.Header("x-content-sha256"), crypto::kvfips_Base64Encode(crypto::kvfips_Sha256(r.body)));
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
  }
}

// A running server and a client that signs with the fake provider. The server is the first member,
// so it is already listening when the constructor body asks for its origin.
struct Fixture {
  RecordingServer server;
  std::shared_ptr<FakeKeyProvider> provider = std::make_shared<FakeKeyProvider>();
  std::shared_ptr<net::HTTPClient> transport = std::make_shared<net::HTTPClient>(DefaultClientTransportOptions());
  BaseClient client;
  Fixture() {
    client = newBaseClient(DefaultRequestSigner(provider), transport);
    client.Host = server.Origin();
    // Given without slashes; the client puts them in, which yields targets such as
    // "/20180530/instanceagent/plugin/i-1".
    client.BasePath = "20180530";
  }
};

TEST(Wire, WhatArrivesIsWhatWasSigned) {
  Fixture f;
  struct Case {
    std::string method, path_value, query;
    std::optional<nlohmann::json> body;
    std::string expect_target;
  };
  // Path and query are escaped differently: a blank turns into %20 in the path and into + in the
  // query. Path values are taken as raw text, so the percent sign of "é%2F" is escaped itself and
  // gives %252F, while é becomes its two UTF-8 bytes, %C3%A9. A slash in a query value becomes
  // %2F.
  const std::vector<Case> cases = {
      {"GET", "i-1", "c1", std::nullopt, "/20180530/instanceagent/plugin/i-1?compartmentId=c1"},
      {"PUT", "id with blank", "c 2", nlohmann::json{{"message", "a&b"}},
       "/20180530/instanceagent/plugin/id%20with%20blank?compartmentId=c+2"},
      {"POST", "é%2F", "x/y", nlohmann::json::object(), "/20180530/instanceagent/plugin/%C3%A9%252F?compartmentId=x%2Fy"},
      {"POST", "no-body", "c3", std::nullopt, "/20180530/instanceagent/plugin/no-body?compartmentId=c3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path_value);
    net::Request r = MakeDefaultHTTPRequest(c.method, "/instanceagent/plugin/{instanceId}");
    RequestMarshaller m(r, "R");
    ASSERT_TRUE(m.Path("InstanceId", "instanceId", c.path_value).has_value());
    ASSERT_TRUE(m.Query("CompartmentId", "compartmentId", c.query, true).has_value());
    if (c.body) {
      ASSERT_TRUE(m.JSONBody("Body", *c.body).has_value());
    }
    ASSERT_TRUE(m.Finish().has_value());
    CallResult res = f.client.Call(Context{}, r);
    ASSERT_TRUE(res.ok()) << res.Error->message();
    // The server records before it answers, so after a finished call the last entry is the request
    // of this case.
    const Received got = f.server.received().back();
    EXPECT_EQ(got.target, c.expect_target);
    EXPECT_EQ(got.body, c.body ? MarshalJSON(*c.body) : "");
    // A length goes only with a request that sends a body (POST, PUT and PATCH always do).
    EXPECT_EQ(got.Has("Content-Length"), c.method != "GET");
    EXPECT_EQ(got.Header("Accept"), "*/*");
    EXPECT_EQ(got.Header("hux-client-info"), "Velkit/27.0.0");
    ExpectValidSignature(got);
  }
}

// Key id from a configuration file, key from the variable TF_VAR_private_key_path: each item
// comes from the first provider that has it, and the request is signed with the key named.
TEST(Wire, ASplitConfigurationChainSigns) {
  const std::string dir = ::testing::TempDir() + "/split-chain-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // The file names no key, so the chain can take the key only from the second provider.
  std::ofstream(dir + "/config") << "[DEFAULT]\ntenancy=t1\nuser=u1\nfingerprint=f1\nregion=xa-arden-1\n";
  std::ofstream(dir + "/key.pem") << crypto::kvfips_RsaPrivateKeyPkcs1Pem(*testing::TestKey()).value();
  // The only variable known to the environment provider; tenancy, user, fingerprint and region can
  // therefore come from the file alone.
  const std::map<std::string, std::string> vars = {{"TF_VAR_private_key_path", dir + "/key.pem"}};
  // The lookup holds vars by reference, so vars has to outlive the providers built from this
  // environment.
  ProviderEnvironment env{dir, [&](std::string_view n) -> std::optional<std::string> {
                            auto it = vars.find(std::string(n));
                            return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
                          }};
  auto chain = ComposingConfigurationProvider(
      {std::make_shared<fileConfigurationProvider>(dir + "/config", "", "DEFAULT", env),
       std::make_shared<environmentConfigurationProvider>("TF_VAR", "", env)});
  ASSERT_TRUE(chain.has_value());
  auto client = NewClientWithConfig(*chain);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  RecordingServer server;
  // Replaces the host of the client made from the configuration, so that the request goes to the
  // local server.
  client->Host = server.Origin();
  ASSERT_TRUE(client->Call(Context{}, MakeDefaultHTTPRequest("GET", "/p")).ok());
  const Received got = server.received().back();
  // The key id is tenancy, user and fingerprint from the file joined by slashes, while the
  // signature check below proves that the key came from the file named by the variable.
  EXPECT_NE(got.Header("Authorization").find(R"(keyId="t1/u1/f1")"), std::string::npos) << got.Header("Authorization");
  ExpectValidSignature(got);
  std::filesystem::remove_all(dir);
}

TEST(Wire, RefusedRequestsNeverReachTheServer) {
  struct Case {
    std::string name;
    // The fixture is passed along with the request, because some cases change the provider or the
    // client's host and others the request itself.
    std::function<void(Fixture&, net::Request&)> setup;
  };
  const std::vector<Case> cases = {
      {"token file ending in a line break", [](Fixture& f, net::Request&) { f.provider->key_id = "ST$token\n"; }},
      {"CR LF in a header value", [](Fixture&, net::Request& r) { r.headers.Set("X-A", "v\r\nX-Injected: 1"); }},
      {"Content-Length that differs from the body",
       [](Fixture&, net::Request& r) {
         r.method = "GET";
         r.body = "abc";
       }},
      {"host with user information", [](Fixture& f, net::Request&) { f.client.Host = "http://evil@127.0.0.1:1"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case gives an empty record, so the check below speaks for this case
    // alone, and a changed host or key id is not carried over.
    Fixture f;
    net::Request r = MakeDefaultHTTPRequest("GET", "/p");
    c.setup(f, r);
    CallResult res = f.client.Call(Context{}, r);
    EXPECT_FALSE(res.ok());
    // A failed call is not enough: the request must have been stopped before anything was sent.
    EXPECT_TRUE(f.server.received().empty());
  }

  Fixture f;
  net::Request r = MakeDefaultHTTPRequest("GET", "/instanceagent/plugin/{id}");
  RequestMarshaller m(r, "R");
  // ".." would step out of the plugin folder when the path is resolved, so it is refused while the
  // request is being built, before any call.
  EXPECT_FALSE(m.Path("Id", "id", std::string("..")).has_value());
}

TEST(Wire, SchemesRedirectsAndBoundedAnswers) {
  Fixture f;
  // Upper-case scheme is kept; a bare host gets https, which a plain server cannot speak.
  f.client.Host = "HTTP://" + f.server.Origin().substr(7);
  EXPECT_TRUE(f.client.Call(Context{}, MakeDefaultHTTPRequest("GET", "/p")).ok());
  f.client.Host = f.server.Origin().substr(7);
  CallResult tls = f.client.Call(Context{}, MakeDefaultHTTPRequest("GET", "/p"));
  ASSERT_FALSE(tls.ok());
  // The TLS handshake with a plain server fails below HTTP, so the result is a transport error and
  // not an answer with a status.
  EXPECT_TRUE(tls.Error->Is(net::kTransportError));
  f.client.Host = f.server.Origin();

  // A redirect is an answer, not a second request.
  f.server.Answer([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("/moved") != std::string::npos) {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
    } else {
      res.status = 200;
    }
  });
  // Earlier calls in this test have been recorded too, so the check compares with a count taken
  // here and not with a fixed number.
  const size_t before = f.server.received().size();
  CallResult moved = f.client.Call(Context{}, MakeDefaultHTTPRequest("GET", "/moved"));
  // The 302 is handed to the caller as a successful call; following it to /elsewhere would have
  // raised the count by two.
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.Response->status, 302);
  EXPECT_EQ(f.server.received().size(), before + 1);

  // Over 1,024,000 bytes is an error; an error body copied into a message is cut.
  f.server.Answer([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("/huge") != std::string::npos) {
      res.status = 200;
      // 1,024,001 bytes is one more than the limit, the smallest body that has to be refused. The
      // status is 200, so only the size can make the call fail.
      res.set_content(std::string(1024001, 'x'), "text/plain");
    } else {
      res.status = 500;
      res.set_content(std::string(100000, 'y'), "text/plain");
    }
  });
  CallResult huge = f.client.Call(Context{}, MakeDefaultHTTPRequest("GET", "/huge"));
  EXPECT_FALSE(huge.ok());
  CallResult bad = f.client.Call(Context{}, MakeDefaultHTTPRequest("GET", "/bad"));
  // A status of 500 fills in both ServiceError, with the code, and Error, whose message stays
  // under 2000 characters although the body has 100,000.
  ASSERT_TRUE(bad.ServiceError.has_value());
  EXPECT_EQ(bad.ServiceError->StatusCode, 500);
  EXPECT_LT(bad.Error->message().size(), 2000u);
}

}  // namespace
}  // namespace common
