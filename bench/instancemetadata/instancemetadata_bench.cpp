// One desired-state pass over the fifteen platform plugins, the way the health check asks:
// about 35 getter calls, each of which goes through Client::Get. Measured from a fresh client
// (one fetch through an in-process dispatcher and one decode), from a warm cache (the bytes
// are those already decoded, so nothing is decoded), and in development mode (the file is
// read on every call), next to a single decode of the same document: a pass that decoded on
// every call would cost about 35 of those.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>

#include <memory>
#include <string>

#include "agent/rules.h"
#include "agent/veltra/instancemetadata/instancemetadata.h"
#include "base/fake_clock.h"
#include "base/log.h"

namespace {

const char* const kPlugins[] = {
    "hostvitals",       "patchkeeper",     "gatehouse",          "logtrail",           "taskrelay",
    "veltra-diskprep",  "veltra-weakspot", "veltra-sentry",      "veltra-steward",     "veltra-selfheal",
    "veltra-rtledger",  "veltra-fabrictrust", "veltra-accelvitals", "veltra-fabricsetup", "veltra-fleethub",
};
const char* const kPublicNames[] = {
    "Host Vitals",   "Patch Keeper Agent", "Gatehouse",          "Log Trail",          "Task Relay",
    "Disk Prep",     "Weakspot Finder",    "Sentry Shield",      "Steward Agent",      "Corvex Selfheal Linux",
    "Corvex Runtime Ledger", "Fabric Trust", "Accelerator Vitals", "Fabric Setup",     "Fleet Hub Agent",
};

// A document of the size the service sends: every instance key, tags, region information
// and an entry for each plugin.
std::string Document() {
  std::string d = R"({"availabilityDomain":"Uocm:PHX-AD-1","faultDomain":"FAULT-DOMAIN-2",
    "compartmentId":"compartment.oc1..aaaaaaaabbbbbbbbccccccccddddddddeeeeeeeeffffffff",
    "id":"instance.oc1.phx.aaaaaaaabbbbbbbbccccccccddddddddeeeeeeeeffffffff",
    "image":"image.oc1.phx.aaaaaaaabbbbbbbbccccccccddddddddeeeeeeeeffffffff",
    "region":"phx","canonicalRegionName":"us-west-1","shape":"VM.Standard.E4.Flex","state":"Running",
    "displayName":"web-01","hostname":"web-01","veltraAdName":"phx-ad-1",
    "freeformTags":{"team":"web","env":"prod","owner":"ops"},
    "regionInfo":{"realmKey":"qv1","realmDomainComponent":"example.com","regionKey":"PHX",
                  "regionIdentifier":"us-west-1"},
    "agentConfig":{"monitoringDisabled":false,"managementDisabled":false,"allPluginsDisabled":false,
      "pluginsConfig":[)";
  for (int i = 0; i < 15; ++i) {
    if (i > 0) d += ",";
    d += std::string(R"({"name":")") + kPublicNames[i] + R"(","desiredState":")" + (i % 3 ? "ENABLED" : "DISABLED") +
         R"("})";
  }
  return d + "]}}";
}

class Dispatcher : public net::HTTPRequestDispatcher {
 public:
  base::Result<net::Response> Do(const net::Request&) override {
    net::Response r;
    r.status = 200;
    r.status_line = "HTTP/1.1 200 OK";
    r.body = doc;
    return r;
  }
  std::string doc = Document();
};

class DiscardSink : public base::LogSink {
 public:
  base::Status Write(std::string_view) override { return {}; }
};

struct Setup {
  Setup() {
    base::log::SetSink(std::make_shared<DiscardSink>());
    options.base_url = "http://127.0.0.1:9";
    options.bearer_value = "bench";
    options.clock = &clock;
    options.http = http;
    options.selfheal_program = "/nonexistent/selfheal";
    ctx.marker_dir = "/nonexistent/cxl";
    ctx.os_name_version = [] { return osinfo::NameVersion{"Corvex Linux Server", "8.9"}; };
  }
  ~Setup() { base::log::SetSink(nullptr); }
  base::FakeClock clock;
  std::shared_ptr<Dispatcher> http = std::make_shared<Dispatcher>();
  instancemetadata::Options options;
  agent::RuleContext ctx;
};

void Pass(instancemetadata::Client& client, agent::RuleContext& ctx) {
  ctx.metadata = &client;
  for (const char* p : kPlugins) benchmark::DoNotOptimize(agent::pluginDesiredState(p, ctx));
}

void BM_DesiredStatePassFreshClient(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    instancemetadata::Client client(s.options);
    Pass(client, s.ctx);
  }
  state.SetItemsProcessed(state.iterations() * 15);
}
BENCHMARK(BM_DesiredStatePassFreshClient);

void BM_DesiredStatePassWarmCache(benchmark::State& state) {
  Setup s;
  instancemetadata::Client client(s.options);
  (void)client.Get();
  for (auto _ : state) Pass(client, s.ctx);
  state.SetItemsProcessed(state.iterations() * 15);
}
BENCHMARK(BM_DesiredStatePassWarmCache);

void BM_DecodeInstanceDocument(benchmark::State& state) {
  const std::string doc = Document();
  instancemetadata::InstanceMetadata record;
  for (auto _ : state) benchmark::DoNotOptimize(instancemetadata::Decode(doc, record));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_DecodeInstanceDocument);

// Development mode: every getter reads the file again before decoding it.
void BM_DesiredStatePassFileMode(benchmark::State& state) {
  Setup s;
  char tmpl[] = "/tmp/imds-bench-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  const std::string doc = Document();
  if (fd < 0 || ::write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size())) {
    state.SkipWithError("cannot write the metadata file");
    return;
  }
  ::close(fd);
  s.options.metadata_file = tmpl;
  instancemetadata::Client client(s.options);
  for (auto _ : state) Pass(client, s.ctx);
  state.SetItemsProcessed(state.iterations() * 15);
  ::unlink(tmpl);
}
BENCHMARK(BM_DesiredStatePassFileMode);

}  // namespace

BENCHMARK_MAIN();
