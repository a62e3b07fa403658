// A development stand-in for the instance-agent service: plain HTTP on the local host,
// every request's signature checked against one development public key, each accepted
// status report printed as one line.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/goformat.h"
#include "base/result.h"
#include "net/http.h"

namespace devcontrolplane {

inline constexpr int kDefaultPort = 19000;
inline constexpr std::string_view kDefaultListenHost = "127.0.0.1";
// Environment variables the program reads when the flags are not given.
inline constexpr std::string_view kPortEnv = "KELVANE_DEV_CONTROLPLANE_PORT";
inline constexpr std::string_view kPublicKeyEnv = "KELVANE_DEV_CONTROLPLANE_PUBLIC_KEY";

// The public key (PEM "PUBLIC KEY" / "RSA PUBLIC KEY") from a PEM file holding either the
// public key or the development private key (its public half is taken).
base::Result<std::string> LoadPublicKeyPem(std::string_view pem);

// Checks a request as the service would: an Authorization header of the signature scheme
// naming at least date, (request-target) and host (and content-length, content-type and
// x-content-sha256 for PUT, POST and PATCH), a signature over those headers that verifies
// with `public_key_pem`, and for a body-hashed request an X-Content-SHA256 equal to the
// body's digest and a Content-Length equal to its length. Gives the key id on success.
base::Result<std::string> VerifyRequest(const net::Request& request, std::string_view public_key_pem);

struct Options {
  std::string listen_host = std::string(kDefaultListenHost);
  int port = kDefaultPort;  // 0: any free port
  std::string public_key_pem;
  std::ostream* out = nullptr;  // report and refusal lines; one write per line
  // Judges the requests' Date headers and stamps the printed lines.
  base::Clock* clock = &base::RealClock();
  // A signed request whose Date lies further than this from the clock is refused, so that a
  // captured request cannot be replayed later (the usual skew allowance of signed requests).
  base::Duration max_clock_skew = std::chrono::minutes(5);
};

// The HTTP answer the stand-in gives to one request (exposed for tests).
struct Answer {
  int status = 0;
  std::string body;  // JSON or empty
};
// Decides and prints; no sockets involved.
Answer Handle(const Options& options, const net::Request& request, std::mutex& out_mu);

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket; the port actually bound is then port().
  base::Status Bind();
  // Serves until Stop(); call after Bind().
  void Serve();
  void Stop();
  int port() const { return port_; }

 private:
  struct Impl;
  Options options_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace devcontrolplane
