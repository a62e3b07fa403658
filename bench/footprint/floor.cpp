// The least an agent built on these libraries can hold: it loads every library the agent loads
// and runs each once the way the agent has to, then waits for SIGTERM:
//   - gRPC and protobuf: one channel per plugin socket named on the command line, and one
//     `Status` call on each (the call every health-check pass makes);
//   - yaml-cpp: parses a small configuration; RE2: compiles and matches a plugin-name rule;
//     fmt: formats a log line;
//   - libcurl (and under it OpenSSL's TLS layer): initialised, and one HTTP request to a port
//     that refuses it (what a reporting pass does when no metadata service answers, as in the
//     benches);
//   - OpenSSL: an RSA-2048 key generated and a SHA-256 signature made with it, and a TLS
//     context (the agent generates session keys, signs requests and speaks TLS; its start-up
//     check generates a key and serves a TLS hello).
// It runs the RPC library with the agent's process settings (the one-thread event engine, the
// library's core count of one and its executors without threads: the same rpc_cores.cpp and
// rpc_executors.cpp) and the agent's malloc arena setting, so that the floor is what the
// libraries cost, not what the library's defaults would. bench/footprint/idle.sh and peers.sh
// set its resident memory, threads and wake-ups beside the agent's.
#include <curl/curl.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <re2/re2.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cmd/kelvane/rpc_executors.h"
#include "kelvane_plugin.grpc.pb.h"
#include "pluginkit/rpc_runtime.h"

namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The work the agent cannot do without; a failure is printed and the floor goes on (what it
// holds is the figure, not whether the call succeeded).
void UseLibraries(const std::vector<std::shared_ptr<grpc::Channel>>& channels) {
  YAML::Node config = YAML::Load("logDir: /var/log/kelvane\nplugins:\n  one:\n    exec: /usr/bin/one\n");
  RE2 rule("^[a-z][a-z0-9-]*$");
  const bool matched = RE2::FullMatch(config["plugins"].begin()->first.as<std::string>(), rule);
  std::fputs(fmt::format("yaml and re2: matched={}\n", matched).c_str(), stdout);

  for (const auto& channel : channels) {
    auto stub = proto::plugin::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    proto::Empty req;
    proto::StatusResponse resp;
    const grpc::Status s = stub->Status(&ctx, req, &resp);
    std::fputs(fmt::format("status: {}\n", s.ok() ? "ok" : s.error_message()).c_str(), stdout);
  }

  if (CURL* curl = curl_easy_init()) {
    curl_easy_setopt(curl, CURLOPT_URL, "http://127.0.0.1:1/");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    std::fputs(fmt::format("curl: {}\n", curl_easy_strerror(curl_easy_perform(curl))).c_str(), stdout);
    curl_easy_cleanup(curl);
  }

  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key != nullptr) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[512];
    size_t len = sizeof sig;
    const unsigned char msg[] = "date: Thu, 01 Jan 2027 00:00:00 GMT";
    const bool signed_ok = md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                           EVP_DigestSign(md, sig, &len, msg, sizeof msg - 1) == 1;
    std::fputs(fmt::format("rsa: signed={}\n", signed_ok).c_str(), stdout);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
  }
  if (SSL_CTX* tls = SSL_CTX_new(TLS_client_method())) {
    if (SSL* ssl = SSL_new(tls)) SSL_free(ssl);
    SSL_CTX_free(tls);
  }
  // The benches start measuring once this line is out.
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  (void)::mallopt(M_ARENA_MAX, 1);
  pluginkit::StopLockOrderChecks();
  pluginkit::UseOneThreadEventEngine();
  kelvane::StopRpcExecutors();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  // One channel per socket named on the command line (the plugins' sockets), connected.
  for (int i = 1; i < argc; ++i) {
    channels.push_back(grpc::CreateChannel(std::string("unix:") + argv[i], grpc::InsecureChannelCredentials()));
    channels.back()->GetState(/*try_to_connect=*/true);
  }
  UseLibraries(channels);
  int sig = 0;
  sigwait(&set, &sig);
  channels.clear();
  curl_global_cleanup();
  return 0;
}
