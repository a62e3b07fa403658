// The least an agent built on these libraries can hold: it loads what the agent loads, starts
// libcurl (and with it OpenSSL) and gRPC with one channel per plugin, then waits for SIGTERM.
// It runs the RPC library with the agent's process settings (the one-thread event engine, the
// library's core count of one and its executors without threads: the same rpc_cores.cpp and
// rpc_executors.cpp), so that the floor is what the
// libraries cost, not what the library's defaults would. bench/footprint/idle.sh and
// peers.sh set its resident memory, threads and wake-ups beside the agent's.
#include <curl/curl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/kelvane/rpc_executors.h"
#include "pluginkit/rpc_runtime.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
  int sig = 0;
  sigwait(&set, &sig);
  channels.clear();
  curl_global_cleanup();
  return 0;
}
