// Fake platform services on 127.0.0.1 for the status-reporting tests: a plain-HTTP metadata
// service serving documents by path, and an instance-agent service over TLS that checks the
// signature of every report with the session public key of the federation request that
// issued the request's token.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <openssl/pem.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/veltra/auth/fake_auth.h"
#include "agent/veltra/auth/fakes.h"
#include "agent/veltra/auth/testpki.h"

namespace reporttest {

// Serves fixed documents by path; counts requests by path. Unknown paths answer 404.
// Descriptors this process holds open.
inline int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class FakeMetadataServer {
 public:
  FakeMetadataServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      ++hits_[req.path];
      auto it = docs_.find(req.path);
      if (it == docs_.end()) {
        res.status = 404;
        res.set_content("not here", "text/plain");
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeMetadataServer() {
    authtest::WaitUntil([this] { return server_.is_running(); });
    server_.stop();
    thread_.join();
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lk(mu_);
    docs_[path] = {status, std::move(body)};
  }
  // What the service holds for an instance whose identity is TestPki's leaf: the instance
  // document and its region, the identity certificate, key and intermediate, and the identity
  // document `identity` (the CA bundles).
  void ServeInstance(const nlohmann::json& instance, const std::string& region, const nlohmann::json& identity) {
    const auto& pki = authtest::TestPki();
    Serve("/hux/v2/instance/", instance.dump());
    Serve("/hux/v2/instance/region", region);
    Serve("/hux/v2/identity/cert.pem", pki.leaf.certPem);
    Serve("/hux/v2/identity/key.pem", pki.leaf.keyPem);
    Serve("/hux/v2/identity/intermediate.pem", pki.intermediate.certPem);
    Serve("/hux/v2/identity/", identity.dump());
  }
  int Hits(const std::string& path) {
    std::lock_guard lk(mu_);
    return hits_[path];
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> docs_;  // guarded by mu_: status and body
  std::map<std::string, int> hits_;          // guarded by mu_
};

// One report as the fake instance-agent service saw it.
struct ReportSeen {
  std::string host;    // the Host header
  std::string target;  // path and query
  nlohmann::json body;
  std::string failure;  // empty when the request and its signature checked out
};

// Pairs each token an authentication service issued with the session public key of the
// federation request it answered (every request there gets a token, so the two lists pair
// up). The pairs learnt stay after the service is gone.
class SessionKeyBook {
 public:
  // The key for `token`, learning first what `auth` (when there is one) has issued; empty for
  // a token no service issued.
  std::string Of(authtest::FakeAuthService* auth, const std::string& token) {
    std::lock_guard lk(mu_);
    Learn(auth);
    auto it = keys_.find(token);
    return it == keys_.end() ? std::string() : it->second;
  }
  // Learns what `auth` issued and ends the service, with no lookup in between.
  void Retire(std::unique_ptr<authtest::FakeAuthService>& auth) {
    std::lock_guard lk(mu_);
    Learn(auth.get());
    auth.reset();
  }

 private:
  void Learn(authtest::FakeAuthService* auth) {
    if (auth == nullptr) return;
    auto tokens = auth->TokensIssued();
    auto seen = auth->Seen();
    for (std::size_t i = 0; i < tokens.size() && i < seen.size(); ++i) keys_[tokens[i]] = seen[i].publicKey;
  }
  std::mutex mu_;
  std::map<std::string, std::string> keys_;  // guarded by mu_
};

class FakeInstanceAgentService {
 public:
  // The session public key (base64 DER) of the federation request whose answer carried a
  // token; empty for a token the authentication service never issued.
  using SessionKeyOf = std::function<std::string(const std::string& token)>;

  // `server` is the TLS certificate the service presents.
  FakeInstanceAgentService(const authtest::CertAndKey& server, SessionKeyOf sessionKeyOf)
      : sessionKeyOf_(std::move(sessionKeyOf)) {
    server_ = authtest::MakeTlsServer(server);
    server_->Put(R"(/20180530/instanceagent/plugin/([^/?]+))",
                 [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~FakeInstanceAgentService() {
    authtest::WaitUntil([this] { return server_->is_running(); });
    server_->stop();
    thread_.join();
  }
  int Port() const { return port_; }

  // The status of the next answers (204 by default); 4xx and 5xx carry a JSON error body.
  void SetStatus(int status) {
    std::lock_guard lk(mu_);
    status_ = status;
  }
  std::vector<ReportSeen> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    ReportSeen seen = Check(req);
    std::lock_guard lk(mu_);
    seen_.push_back(seen);
    if (!seen.failure.empty()) {
      res.status = 401;
      res.set_content(nlohmann::json{{"code", "NotAuthenticated"}, {"message", seen.failure}}.dump(),
                      "application/json");
      return;
    }
    res.status = status_;
    res.set_header("hux-request-id", "answer-id");
    if (status_ >= 400) {
      res.set_content(nlohmann::json{{"code", "InternalError"}, {"message", "try later"}}.dump(), "application/json");
    } else if (status_ != 204) {
      res.set_content("{}", "application/json");
    }
  }

  ReportSeen Check(const httplib::Request& req) {
    ReportSeen seen;
    seen.host = req.get_header_value("Host");
    seen.target = req.target;
    seen.body = nlohmann::json::parse(req.body, nullptr, false);
    auto fail = [&](std::string why) {
      if (seen.failure.empty()) seen.failure = std::move(why);
    };
    static const std::regex kAuth(
        R"re(Signature version="1",headers="([^"]*)",keyId="ST\$([^"]*)",algorithm="rsa-sha256",signature="([^"]*)")re");
    std::smatch m;
    const std::string authorization = req.get_header_value("Authorization");
    if (!std::regex_match(authorization, m, kAuth)) {
      fail("bad Authorization header");
      return seen;
    }
    if (m[1] != "date (request-target) host content-length content-type x-content-sha256") fail("header list");
    if (req.get_header_value("X-Content-SHA256") != authtest::Sha256Base64(req.body)) fail("body digest");
    const std::string key = sessionKeyOf_(m[2]);
    if (key.empty()) fail("token not issued by the authentication service");
    std::string signing;
    std::istringstream names(m[1].str());
    for (std::string name; names >> name;) {
      if (!signing.empty()) signing += "\n";
      if (name == "(request-target)") {
        signing += "(request-target): put " + req.target;
      } else {
        signing += name + ": " + req.get_header_value(name.c_str());
      }
    }
    if (!key.empty() && !authtest::VerifyWithPublicKey(key, signing, m[3])) fail("signature");
    return seen;
  }

  SessionKeyOf sessionKeyOf_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 204;              // guarded by mu_
  std::vector<ReportSeen> seen_;  // guarded by mu_
};

}  // namespace reporttest
