// A complete signed request (build, JSON body, prepare, sign, wire check, serialise) against
// one raw RSA-2048 signature of the same signing string, in the same run; and signed against
// unsigned PUTs to a local server over keep-alive. Prints both ratios.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <map>
#include <thread>

#include "crypto/sign.h"
#include "net/http.h"
#include "sdk/common/client.h"
#include "sdk/common/mapping.h"
#include "sdk/common/signer.h"

namespace {

// Holds one RSA-2048 key generated in the constructor and hands out the same shared pointer on
// each call, so key generation is never part of a signing measurement.
class StaticKey : public common::KeyProvider {
 public:
  StaticKey() : key_(std::make_shared<const crypto::RsaKey>(*crypto::kvfips_GenerateRsaKey(2048))) {}
  base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateRSAKey() override { return key_; }
  base::Result<std::string> KeyID() override { return std::string("ST$eyJhbGciOi.example.token"); }

 private:
  std::shared_ptr<const crypto::RsaKey> key_;
};

// The function-local static creates the key on the first call. Later calls share it, so the full
// request and the raw signature are timed with the same key.
std::shared_ptr<StaticKey> Provider() {
  static auto p = std::make_shared<StaticKey>();
  return p;
}

// The JSON tree is built once; the timed loops pay for putting it into a request, not for
// constructing it.
const nlohmann::json& Body() {
  static const nlohmann::json body = {
      {"plugins",
       {{{"name", "Compute Instance Monitoring"}, {"version", "1.2.3"}, {"status", "RUNNING"}, {"message", "ok"}},
        {{"name", "Custom Logs"}, {"version", "2.0.0"}, {"status", "STOPPED"}}}}};
  return body;
}

// Reads the client's settings in prepareRequest, so callers set Host and BasePath first. The
// request comes back unsigned; signing is left to the caller.
net::Request Build(const common::BaseClient& client) {
  net::Request r = common::MakeDefaultHTTPRequest("PUT", "/instanceagent/plugin/{instanceId}");
  common::RequestMarshaller m(r, "UpdateAgentPluginDetailsRequest");
  (void)m.Path("InstanceId", "instanceId", std::string("ocid1.instance.oc1.xa-arden-1.abcdefghijklmnop"));
  (void)m.Query("CompartmentId", "compartmentId", std::string("ocid1.compartment.oc1..aaaa"), true);
  (void)m.Header("HuxRequestId", "hux-request-id", std::nullopt, false);
  (void)m.JSONBody("Body", Body());
  (void)m.Finish();
  (void)client.prepareRequest(r);
  return r;
}

void BM_SignedRequestBuilt(benchmark::State& state) {
  common::BaseClient client = common::newBaseClient(common::DefaultRequestSigner(Provider()), nullptr);
  client.Host = "instance-agent.xa-arden-1.veltra.veltracloud.com";
  client.BasePath = "20180530";
  for (auto _ : state) {
    net::Request r = Build(client);
    // The wire check runs only once signing has succeeded, because || stops at the first failure.
    if (!client.Signer->Sign(r) || !common::CheckRequestForWire(r)) state.SkipWithError("sign failed");
    std::string wire = net::DumpRequest(r, true);
    benchmark::DoNotOptimize(wire);
  }
  // This produces the items_per_second counter that RatioReporter collects; without it main would
  // have no rate to compare.
  state.SetItemsProcessed(state.iterations());
}

void BM_RawSignature(benchmark::State& state) {
  common::BaseClient client = common::newBaseClient(common::DefaultRequestSigner(Provider()), nullptr);
  client.Host = "instance-agent.xa-arden-1.veltra.veltracloud.com";
  client.BasePath = "20180530";
  net::Request r = Build(client);
  (void)common::GetBodyHash(r);
  // The signing string covers the generic headers followed by the body headers. It is assembled
  // once, before the loop, so that only the RSA operation is timed.
  std::vector<std::string> names = common::DefaultGenericHeaders();
  for (const auto& h : common::DefaultBodyHeaders()) names.push_back(h);
  const std::string signing_string = common::SigningString(r, names);
  auto key = *Provider()->PrivateRSAKey();
  for (auto _ : state) {
    auto sig = crypto::kvfips_RsaSignSha256(*key, signing_string);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}

// Binding comes before the thread starts, so the port is known to the caller. The destructor must
// stop the server before joining, since the thread stays in listen_after_bind until then.
struct LocalServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  LocalServer() {
    server.Put(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();  // bound and listening already
  }
  ~LocalServer() {
    server.stop();
    thread.join();
  }
};

// One transport serves the whole loop, so connections can be reused between iterations. The sign
// flag is the only difference between the two variants. As srv is declared first, it is destroyed
// after the client and transport.
void PutLoop(benchmark::State& state, bool sign) {
  LocalServer srv;
  auto transport = std::make_shared<net::HTTPClient>(common::DefaultClientTransportOptions());
  common::BaseClient client = common::newBaseClient(common::DefaultRequestSigner(Provider()), transport);
  client.Host = fmt::format("http://127.0.0.1:{}", srv.port);
  client.BasePath = "20180530";
  for (auto _ : state) {
    net::Request r = Build(client);
    if (sign && !client.Signer->Sign(r)) state.SkipWithError("sign failed");
    auto resp = transport->Do(r);
    if (!resp || resp->status != 204) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_SignedPutKeepAlive(benchmark::State& state) { PutLoop(state, true); }
void BM_UnsignedPutKeepAlive(benchmark::State& state) { PutLoop(state, false); }

BENCHMARK(BM_SignedRequestBuilt)->MinTime(2.0);
BENCHMARK(BM_RawSignature)->MinTime(2.0);
// Wall-clock time is used because the server answers on other threads while this one waits on the
// socket, which its CPU time would not show.
BENCHMARK(BM_SignedPutKeepAlive)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_UnsignedPutKeepAlive)->MinTime(2.0)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // The key is the bare function name, without suffixes such as the minimum time, so it
      // matches the literals in main. A later run of the same function replaces the earlier rate.
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A benchmark left out by a filter has no entry, so operator[] yields 0 and the check below
  // skips the line instead of dividing by zero.
  const double full = reporter.rates["BM_SignedRequestBuilt"];
  const double raw = reporter.rates["BM_RawSignature"];
  if (full > 0 && raw > 0) {
    // Time is the inverse of rate, hence raw / full: 1200 raw signatures/s against 1000 full
    // requests/s gives 1.200.
    std::printf("signed request built: %.0f/s, raw RSA-2048 signature: %.0f/s, time ratio %.3f (target <= 1.2)\n", full,
                raw, raw / full);
  }
  const double sput = reporter.rates["BM_SignedPutKeepAlive"];
  const double uput = reporter.rates["BM_UnsignedPutKeepAlive"];
  if (sput > 0 && uput > 0) {
    // Here the rates are divided directly, so 800 signed against 1000 unsigned gives 0.80, and
    // higher is better.
    std::printf("signed PUT: %.0f req/s, unsigned PUT: %.0f req/s, signed/unsigned %.2f\n", sput, uput, sput / uput);
  }
  benchmark::Shutdown();
  return 0;
}
