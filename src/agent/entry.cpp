#include "agent/entry.h"

#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/agent.h"
#include "agent/common/control/control.h"
#include "agent/common/control/service_logger.h"
#include "agent/common/logger/logger.h"
#include "agent/flags.h"
#include "agent/version.h"
#include "sdk/common/log.h"
#include "base/goformat.h"
#include "base/log.h"
#include "pluginkit/rpc_runtime.h"
#include "servicehost/service.h"

namespace agent {
namespace {

servicehost::Config ServiceConfig() {
  servicehost::Config c;
  c.Name = "Kelvane";
  c.DisplayName = "Kelvane";
  c.Description = "Veltra agent for management and monitoring.";
  c.Dependencies = {"Requires=network.target", "After=network-online.target syslog.target"};
  return c;
}

void OnBrokenPipe(int) {}

}  // namespace

void IgnoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = OnBrokenPipe;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART a blocking call interrupted by the handler could fail with EINTR.
  sa.sa_flags = SA_RESTART;
  (void)::sigaction(SIGPIPE, &sa, nullptr);  // cannot fail for a valid signal and handler
}

void initLogger(const AgentConfig* config) {
  if (config == nullptr || config->LogDir.empty()) return;
  logger::SetupLogger((std::filesystem::path(config->LogDir) / "agent.log").string());
}

void LimitMallocArenas() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr)) {
    return;
  }
  (void)::mallopt(M_ARENA_MAX, 1);
}

int MallocArenas() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = ::open_memstream(&buf, &len);
  if (f == nullptr) return -1;
  ::malloc_info(0, f);
  // Closing the stream flushes it and leaves buf final, so the search has to wait until here; the
  // buffer is then this function's to free.
  std::fclose(f);
  int n = 0;
  // p moves one character past each match, or strstr would find the same heap again without end.
  for (const char* p = buf; (p = std::strstr(p, "<heap nr=")) != nullptr; p++) n++;
  std::free(buf);
  return n;
}

void ServiceMain(int argc, char** argv) {
  LimitMallocArenas();
  // The control-plane layer's diagnostic logger lives from the start, before the agent's own
  // start-up, so its first lines (a region lookup at start) are not lost.
  common::InitDiagnosticLogger();
  pluginkit::StopLockOrderChecks();
  pluginkit::UseOneThreadEventEngine();
  IgnoreBrokenPipe();
  parseFlags(argc, argv);
  const AgentConfig& config = GetAgentConfig();
  initLogger(&config);
  base::Logf("service starting");
  base::Logf("current agent version {}", kAgentVersion);

  std::shared_ptr<Agent> agent = newAgent(config);
  auto service = servicehost::New(*agent, ServiceConfig());
  if (!service) throw base::FatalError(service.error());
  control::InitServiceLogger(**service);
  agent->service = *service;

  const std::string& verb = base::GetCommandLine().service;
  if (verb.empty()) {
    base::Status run = (*service)->Run();
    base::Logf("service exiting.");
    if (!run) {
      base::Logf("{}", run.error().message());
      control::ServiceLoggerError(fmt::format("service exiting with err: {}", run.error().message()));
    }
    return;
  }
  base::Status done = servicehost::Control(**service, verb);
  if (!done) {
    base::Logf("Usage: {}\n", base::QuoteList(servicehost::ControlAction()));
    throw base::FatalError(done.error());
  }
}

}  // namespace agent
