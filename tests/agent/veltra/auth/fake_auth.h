// A fake authentication service over TLS (a test CA and server certificate), and a dispatcher
// that reaches it. The service checks every federation request on its own: the header list,
// the body digest and length, the key id's tenancy and fingerprint, and the signature with the
// public key of the certificate in the body. It answers with a token whose "exp" the test
// chooses and whose "pk" claim is the session public key of the request.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes.h"
#include "net/http.h"
#include "testpki.h"

namespace authtest {

// An HTTPS server of cpp-httplib presenting `cert`, not yet bound.
inline std::unique_ptr<httplib::SSLServer> MakeTlsServer(const CertAndKey& cert) {
  BIO* bio = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  auto server = std::make_unique<httplib::SSLServer>(x, key);
  X509_free(x);
  EVP_PKEY_free(key);
  return server;
}

// Sends net requests with cpp-httplib, trusting only the given CA for https.
class HttplibDispatcher : public net::HTTPRequestDispatcher {
 public:
  explicit HttplibDispatcher(std::string caPem) : caPem_(std::move(caPem)) {}

  base::Result<net::Response> Do(const net::Request& request) override {
    std::string host = request.host;
    int port = request.scheme == "https" ? 443 : 80;
    if (auto colon = host.rfind(':'); colon != std::string::npos) {
      port = std::stoi(host.substr(colon + 1));
      host = host.substr(0, colon);
    }
    httplib::Request r;
    r.method = request.method;
    r.path = request.target;
    for (const auto& [name, value] : request.headers.fields()) r.headers.emplace(name, value);
    r.body = request.body;
    httplib::Result res{nullptr, httplib::Error::Unknown};
    if (request.scheme == "https") {
      httplib::SSLClient cli(host, port);
      BIO* bio = BIO_new_mem_buf(caPem_.data(), static_cast<int>(caPem_.size()));
      X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      X509_STORE* store = X509_STORE_new();
      X509_STORE_add_cert(store, ca);
      X509_free(ca);
      cli.set_ca_cert_store(store);
      cli.enable_server_certificate_verification(true);
      res = cli.send(r);
    } else {
      httplib::Client cli(host, port);
      res = cli.send(r);
    }
    if (!res) return base::Fail(base::Error("transport: " + httplib::to_string(res.error())).WithKind("transport"));
    net::Response out;
    out.status = res->status;
    out.status_line = "HTTP/1.1 " + std::to_string(res->status) + " " + res->reason;
    for (const auto& [name, value] : res->headers) out.headers.Add(name, value);
    out.body = res->body;
    return out;
  }

 private:
  std::string caPem_;
};

struct FederationRequestSeen {
  std::string certificate;  // base64 DER
  std::string publicKey;    // base64 DER SubjectPublicKeyInfo
  std::vector<std::string> intermediates;
  std::string keyId;
  // Every header field of the request, "name: value" with the name in lower case, sorted.
  std::vector<std::string> headers;
  std::string failure;  // empty when every check passed
};

class FakeAuthService {
 public:
  // (request number from 1, what was seen) -> status and body. The default answers 200 with a
  // token from Token().
  using Answer = std::function<std::pair<int, std::string>(int, const FederationRequestSeen&)>;

  explicit FakeAuthService(std::string tenancy) : tenancy_(std::move(tenancy)) {
    const auto& pki = TestPki();
    server_ = MakeTlsServer(pki.server);
    server_->Post("/v1/x509", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~FakeAuthService() {
    // stop() before the listening loop runs would be lost, and the join would wait forever.
    WaitUntil([this] { return server_->is_running(); });
    server_->stop();
    thread_.join();
  }

  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // A token for the request: "exp" from expAt(), "pk" the session public key.
  std::string Token(const FederationRequestSeen& seen) const {
    return Jwt({{"exp", expAt()}, {"pk", seen.publicKey}, {"sub", "vrn1.instance"}});
  }

  void SetAnswer(Answer answer) {
    std::lock_guard lk(mu_);
    answer_ = std::move(answer);
  }
  std::vector<FederationRequestSeen> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<std::string> TokensIssued() {
    std::lock_guard lk(mu_);
    return tokens_;
  }

  std::function<double()> expAt = [] { return 4102444800.0; };  // 2100-01-01

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    FederationRequestSeen seen = Check(req);
    std::lock_guard lk(mu_);
    seen_.push_back(seen);
    int n = static_cast<int>(seen_.size());
    if (!seen.failure.empty()) {
      res.status = 400;
      res.set_content(nlohmann::json{{"code", "BadRequest"}, {"message", seen.failure}}.dump(), "application/json");
      return;
    }
    auto [status, body] = answer_ ? answer_(n, seen) : std::pair<int, std::string>{200, ""};
    if (!answer_) body = nlohmann::json{{"token", Token(seen)}}.dump();
    if (status == 200 && body.find("\"token\"") != std::string::npos) {
      auto j = nlohmann::json::parse(body, nullptr, false);
      if (j.is_object() && j.contains("token") && j["token"].is_string()) tokens_.push_back(j["token"]);
    }
    res.status = status;
    res.set_content(body, "application/json");
  }

  FederationRequestSeen Check(const httplib::Request& req) const {
    FederationRequestSeen seen;
    for (const auto& [name, value] : req.headers) {
      // The server's own notes on the connection are no header fields.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers.push_back(lower + ": " + value);
    }
    std::sort(seen.headers.begin(), seen.headers.end());
    auto fail = [&](std::string why) {
      if (seen.failure.empty()) seen.failure = std::move(why);
    };
    static const std::regex kAuth(
        R"re(Signature version="1",headers="([^"]*)",keyId="([^"]*)",algorithm="rsa-sha256",signature="([^"]*)")re");
    std::smatch m;
    std::string authorization = req.get_header_value("Authorization");
    if (!std::regex_match(authorization, m, kAuth)) {
      fail("bad Authorization header");
      return seen;
    }
    seen.keyId = m[2];
    if (m[1] != "date (request-target) content-length content-type x-content-sha256") fail("header list " + m[1].str());
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("certificate") || !body.contains("publicKey")) {
      fail("body");
      return seen;
    }
    seen.certificate = body["certificate"];
    seen.publicKey = body["publicKey"];
    if (body.contains("intermediateCertificates")) seen.intermediates = body["intermediateCertificates"];
    for (const auto& text : std::vector<std::string>{seen.certificate, seen.publicKey}) {
      if (text.find('\n') != std::string::npos || text.find("-----") != std::string::npos) fail("unsanitised PEM");
    }
    std::string der = Base64Decode(seen.certificate);
    if (seen.keyId != tenancy_ + "/fed-x509/" + Sha1ColonHex(der)) fail("key id " + seen.keyId);
    if (req.get_header_value("X-Content-SHA256") != Sha256Base64(req.body)) fail("body digest");
    if (req.get_header_value("Content-Length") != std::to_string(req.body.size())) fail("content length");
    std::string signingString = "date: " + req.get_header_value("Date") + "\n(request-target): post " + req.path +
                                "\ncontent-length: " + req.get_header_value("Content-Length") +
                                "\ncontent-type: " + req.get_header_value("Content-Type") +
                                "\nx-content-sha256: " + req.get_header_value("X-Content-SHA256");
    if (!VerifyWithCertificate(seen.certificate, signingString, m[3])) fail("signature");
    return seen;
  }

  std::string tenancy_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Answer answer_;                          // guarded by mu_
  std::vector<FederationRequestSeen> seen_;  // guarded by mu_
  std::vector<std::string> tokens_;        // guarded by mu_
};

}  // namespace authtest
