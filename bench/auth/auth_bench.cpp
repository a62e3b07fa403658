// Token renewal against a local fake authentication service (TLS on 127.0.0.1), the session
// key generation that each renewal includes, and the key and key id a signing takes while the
// token is valid.
#include <benchmark/benchmark.h>

#include "agent/veltra/auth/federation.h"
#include "agent/veltra/auth/instance_principal.h"
#include "base/fake_clock.h"
#include "fake_auth.h"
#include "fakes.h"
#include "testpki.h"

namespace {

using authtest::TestPki;

constexpr char kCert[] = "http://169.254.169.254/hux/v2/identity/cert.pem";
constexpr char kKey[] = "http://169.254.169.254/hux/v2/identity/key.pem";
constexpr char kIntermediate[] = "http://169.254.169.254/hux/v2/identity/intermediate.pem";

struct Setup {
  base::FakeClock clock;
  std::shared_ptr<authtest::FakeMetadata> metadata = std::make_shared<authtest::FakeMetadata>();
  authtest::FakeAuthService service{TestPki().tenancy};
  std::shared_ptr<auth::federationClient> client;

  Setup() {
    metadata->Serve(kCert, 200, TestPki().leaf.certPem);
    metadata->Serve(kKey, 200, TestPki().leaf.keyPem);
    metadata->Serve(kIntermediate, 200, TestPki().intermediate.certPem);
    service.expAt = [this] {
      return double(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count() + 3600);
    };
    auth::SetAuthClientRegionURL(service.URL());
    auto leaf = std::make_shared<auth::urlBasedX509CertificateRetriever>(kCert, kKey, "", metadata);
    auto intermediate = std::make_shared<auth::urlBasedX509CertificateRetriever>(kIntermediate, "", "", metadata);
    (void)leaf->Refresh();
    auth::FederationOptions options;
    options.clock = &clock;
    options.authDispatcher = std::make_shared<authtest::HttplibDispatcher>(TestPki().ca.certPem);
    client = *auth::newX509FederationClient("xx-city-1", TestPki().tenancy, leaf, {intermediate}, {}, options);
  }
};

// One whole renewal: session key, leaf and intermediate downloads, the signed POST over TLS
// and the token parse.
void BM_TokenRenewal(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    s.clock.Advance(std::chrono::hours(2));  // the last token is past its time
    auto token = s.client->SecurityToken();
    if (!token) state.SkipWithError(token.error().message().c_str());
  }
}
BENCHMARK(BM_TokenRenewal)->Unit(benchmark::kMillisecond)->Iterations(30);

// The session key pair of one renewal (RSA 2048 and its public PEM).
void BM_SessionKeyRefresh(benchmark::State& state) {
  auth::inMemorySessionKeySupplier supplier(2048);
  for (auto _ : state) {
    auto ok = supplier.Refresh();
    if (!ok) state.SkipWithError(ok.error().message().c_str());
  }
}
BENCHMARK(BM_SessionKeyRefresh)->Unit(benchmark::kMillisecond)->Iterations(30);

// What the signer asks for while the token is valid: the key, then the key id.
void BM_SigningKeyAndKeyID(benchmark::State& state) {
  static Setup* s = nullptr;
  static std::shared_ptr<auth::instancePrincipalKeyProvider> provider;
  if (state.thread_index() == 0) {
    s = new Setup();
    provider = std::make_shared<auth::instancePrincipalKeyProvider>(common::Region{"xx-city-1"}, s->client,
                                                                      TestPki().tenancy);
    (void)provider->KeyID();  // the first token
  }
  for (auto _ : state) {
    auto key = provider->PrivateRSAKey();
    auto id = provider->KeyID();
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(id);
  }
  if (state.thread_index() == 0) {
    provider.reset();
    delete s;
  }
}
BENCHMARK(BM_SigningKeyAndKeyID)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
