// Status reporting against local fake services (metadata over HTTP, authentication and
// instance-agent over TLS on 127.0.0.1, realm qv5 so the trust pool comes from the metadata):
// a pass that sends, a pass that skips (with the requests and federations it caused), and the
// descriptors and resident memory across client rebuilds.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <map>
#include <mutex>

#include "agent/agent.h"
#include "agent/common/clients/clients.h"
#include "base/fake_clock.h"
#include "base/settings.h"
#include "fake_controlplane.h"
#include "sdk/common/regions.h"

namespace {

using authtest::TestPki;

constexpr char kRegion[] = "xt-test-1";

// Bytes the allocator has handed out and not got back: unlike resident memory, free pages the
// allocator keeps for later do not count.
long HeapInUseKiB() { return long(mallinfo2().uordblks / 1024); }

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

instanceagent::Plugin Record(std::string status) {
  instanceagent::Plugin p;
  p.Name = "hostvitals";
  p.Version = "1.2";
  p.Status = std::move(status);
  p.Message = "";
  return p;
}

struct Stand {
  base::FakeClock& clock = *new base::FakeClock();  // outlives the agent's tasks
  reporttest::FakeMetadataServer meta;
  authtest::FakeAuthService auth{TestPki().tenancy};
  authtest::CertAndKey iaCert;
  std::unique_ptr<reporttest::FakeInstanceAgentService> ia;
  agent::AgentConfig config;
  std::shared_ptr<agent::Agent> agent;
  reporttest::SessionKeyBook keys;

  Stand() {
    const auto& pki = TestPki();
    nlohmann::json instance = {{"id", "vrn1.instance.bench"},
                               {"availabilityDomain", "Xtt:AD-1"},
                               {"compartmentId", "vrn1.compartment.bench"},
                               {"region", kRegion},
                               {"canonicalRegionName", kRegion},
                               {"regionInfo", {{"realmKey", "qv5"}, {"regionIdentifier", kRegion}}}};
    meta.ServeInstance(instance, kRegion,
                       {{"customer-ca-bundle.pem", pki.ca.certPem},
                        {"identity-ca-bundle.pem", pki.ca.certPem},
                        {"internal-ca-bundle.pem", pki.ca.certPem},
                        {"transitional-ca-bundle.pem", pki.ca.certPem}});
    authtest::CertSpec desc;
    desc.subject = {{"CN", "instance-agent"}};
    desc.issuer = &pki.ca;
    desc.serverFor127 = true;
    desc.extraDnsNames = {"instance-agent.xt-test-1.veltra.localhost"};
    iaCert = authtest::MakeCert(desc);
    ia = std::make_unique<reporttest::FakeInstanceAgentService>(
        iaCert, [this](const std::string& token) { return keys.Of(&auth, token); });
    base::Settings s;
    s.metadata_base_url = meta.BaseURL();
    s.region_keys.emplace_back("xtt", kRegion);
    s.region_realms.emplace_back(kRegion, "qv5");
    s.realm_domains.emplace_back("qv5", "localhost:" + std::to_string(ia->Port()));
    base::SetSettings(s);
    common::ResetRegionsForTest(s, common::DefaultRegionSources(s));
    base::SetCommandLine({});
    auth::SetAuthClientRegionURL(auth.URL());
    clients::resetIMDSCertCacheForTest();
    clients::Options o;
    o.clock = &clock;
    o.identity.federation.clock = &clock;
    clients::SetOptions(o);
    agent::Agent::Options ao;
    ao.status_record = false;
    ao.clock = &clock;
    ao.close_logger = [] {};
    ao.report_delay_max = base::Clock::Duration::zero();
    agent = agent::newAgent(config, ao);
  }
  ~Stand() {
    agent.reset();
    clients::SetOptions({});
    clients::resetIMDSCertCacheForTest();
    auth::SetAuthClientRegionURL(std::nullopt);
  }

  agent::ReportOutcome Report(const std::string& status) {
    std::lock_guard lk(agent->lock);
    return agent->updatePluginInfo({Record(status)});
  }
};

// The standard log goes nowhere while a benchmark runs.
struct QuietLog {
  struct Sink : base::LogSink {
    base::Status Write(std::string_view) override { return {}; }
  };
  QuietLog() : previous(base::log::Sink()) { base::log::SetSink(std::make_shared<Sink>()); }
  ~QuietLog() { base::log::SetSink(previous); }
  std::shared_ptr<base::LogSink> previous;
};

// A changed report every time: signed, sent over TLS, answered 204.
void BM_ReportSends(benchmark::State& state) {
  QuietLog quiet;
  Stand s;
  int i = 0;
  for (auto _ : state) {
    auto out = s.Report(i++ % 2 ? "RUNNING" : "STOPPED");
    if (out.httpStatus.value_or(0) != 204) state.SkipWithError(out.error.value_or("").c_str());
  }
  state.counters["reports_received"] = double(s.ia->Seen().size());
}
BENCHMARK(BM_ReportSends)->Unit(benchmark::kMillisecond);

// The same report again after a 204: the counters show what the skips cost outside.
void BM_ReportSkips(benchmark::State& state) {
  QuietLog quiet;
  Stand s;
  if (s.Report("RUNNING").httpStatus.value_or(0) != 204) state.SkipWithError("the first report was not accepted");
  const auto reports = s.ia->Seen().size();
  const auto federations = s.auth.Seen().size();
  const int documents = s.meta.Hits("/hux/v2/instance/") + s.meta.Hits("/hux/v2/identity/");
  for (auto _ : state) {
    auto out = s.Report("RUNNING");
    if (!out.skipped) state.SkipWithError("not skipped");
  }
  state.counters["requests_sent"] = double(s.ia->Seen().size() - reports);
  state.counters["tokens_requested"] = double(s.auth.Seen().size() - federations);
  state.counters["metadata_requests"] =
      double(s.meta.Hits("/hux/v2/instance/") + s.meta.Hits("/hux/v2/identity/") - documents);
}
BENCHMARK(BM_ReportSkips)->Unit(benchmark::kMicrosecond);

// 100 hourly rebuilds of the instance-agent client, each used for one report.
void BM_ClientRebuilds(benchmark::State& state) {
  QuietLog quiet;
  Stand s;
  for (int warm = 0; warm < 3; ++warm) {
    s.clock.Advance(std::chrono::minutes(61));
    (void)s.Report(warm % 2 ? "RUNNING" : "STOPPED");
  }
  const int fdsBefore = reporttest::OpenDescriptors();
  const long rssBefore = ResidentKiB();
  const long heapBefore = HeapInUseKiB();
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      s.clock.Advance(std::chrono::minutes(61));
      auto out = s.Report(i % 2 ? "STOPPED" : "RUNNING");  // the warm-up ended on STOPPED
      if (out.httpStatus.value_or(0) != 204) state.SkipWithError(out.error.value_or("").c_str());
    }
  }
  // The servers close their side of a connection a moment after the client does.
  authtest::WaitUntil([&] { return reporttest::OpenDescriptors() <= fdsBefore; }, std::chrono::seconds(10));
  state.counters["fd_growth"] = double(reporttest::OpenDescriptors() - fdsBefore);
  state.counters["rss_growth_kib"] = double(ResidentKiB() - rssBefore);
  state.counters["heap_growth_kib"] = double(HeapInUseKiB() - heapBefore);
}
BENCHMARK(BM_ClientRebuilds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
