#include "agent/veltra/instancemetadata/instancemetadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/veltra/instancemetadata/fakes.h"
#include "base/fake_clock.h"
#include "base/settings.h"

namespace instancemetadata {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::FakeDispatcher;
using testing::ScopedCapture;

constexpr char kV2[] = "/hux/v2/instance/";
constexpr char kV1[] = "/hux/v1/instance/";
constexpr char kBase[] = "http://127.0.0.1:9";
constexpr char kMarker[] = "marker-word-for-tests";

std::string Doc(const std::string& shape, const std::string& extra = "") {
  return R"({"id":"ocid.instance","shape":")" + shape + R"(","compartmentId":"c1","availabilityDomain":"AD-1")" +
         extra + "}";
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/imds-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Fixture {
  Fixture() {
    http = std::make_shared<FakeDispatcher>();
    Options o;
    o.base_url = kBase;
    o.bearer_value = kMarker;
    o.clock = &clock;
    o.http = http;
    o.selfheal_program = dir.path() + "/selfheal";
    options = o;
  }
  std::unique_ptr<Client> Make() { return std::make_unique<Client>(options); }

  base::FakeClock clock;
  TempDir dir;
  std::shared_ptr<FakeDispatcher> http;
  Options options;
};

TEST(DesiredStateTest, Texts) {
  EXPECT_EQ(String(DesiredState::Enable), "Enable");
  EXPECT_EQ(String(DesiredState::Disable), "Disable");
  EXPECT_EQ(String(DesiredState::Unknown), "Unknown");
  EXPECT_EQ(String(static_cast<DesiredState>(7)), "unknown state: 7");
}

TEST(OptionsTest, UnmodifiedAgentAddressesTheLinkLocalService) {
  base::SetSettings(base::Settings());
  Client c(Options::FromProcess());
  EXPECT_EQ(c.v2Location(), "http://169.254.169.254/hux/v2/instance/");
  EXPECT_EQ(c.v1Location(), "http://169.254.169.254/hux/v1/instance/");
  EXPECT_FALSE(c.options().bearer_value.empty());
  EXPECT_EQ(c.options().selfheal_program, "/usr/sbin/selfheal");

  ::setenv("KELVANE_METADATA_URL", "http://127.0.0.1:8080", 1);
  base::SetSettings(base::Settings::FromEnvironment());
  ::unsetenv("KELVANE_METADATA_URL");
  EXPECT_EQ(Client(Options::FromProcess()).v2Location(), "http://127.0.0.1:8080/hux/v2/instance/");
  base::SetSettings(base::Settings());
}

// ---------------------------------------------------------------------------------------
// Decoding

TEST(DecodeTest, EveryKeyReachesItsMember) {
  const std::string doc = R"({
    "availabilityDomain": "AD-1", "faultDomain": "FD-2", "compartmentId": "comp", "id": "inst",
    "image": "img", "region": "qxa", "canonicalRegionName": "reg-1", "shape": "VM.S",
    "state": "Running", "instancePoolId": "pool", "dedicatedVmHostId": "host", "displayName": "dn",
    "hostname": "hn", "veltraAdName": "ad-name", "freeformTags": {"team": "x"},
    "agentConfig": {"monitoringDisabled": true, "managementDisabled": true, "allPluginsDisabled": true,
                    "pluginsConfig": [{"name": "Host Vitals", "desiredState": "ENABLED"}]},
    "regionInfo": {"realmKey": "qv1", "realmDomainComponent": "example.com", "regionKey": "QXA",
                   "regionIdentifier": "reg-1"},
    "Shape": "ignored: keys match exactly", "unknown": [1, 2]})";
  InstanceMetadata want;
  want.AvailabilityDomain = "AD-1";
  want.FaultDomain = "FD-2";
  want.CompartmentID = "comp";
  want.ID = "inst";
  want.Image = "img";
  want.Region = "qxa";
  want.CanonicalRegionName = "reg-1";
  want.Shape = "VM.S";
  want.State = "Running";
  want.InstancePoolID = "pool";
  want.DedicatedVmHostId = "host";
  want.DisplayName = "dn";
  want.HostName = "hn";
  want.VeltraAdName = "ad-name";
  want.FreeformTags = {{"team", "x"}};
  want.AgentConfig = AgentConfig{true, true, true, {{"Host Vitals", "ENABLED"}}};
  want.RegionInfo = RegionInfo{"qv1", "example.com", "QXA", "reg-1"};
  InstanceMetadata got;
  ASSERT_TRUE(Decode(doc, got).has_value());
  EXPECT_EQ(got, want);

  IdentityMetadata id;
  ASSERT_TRUE(Decode(R"({"cert.pem":"C","intermediate.pem":"I","key.pem":"K","customer-ca-bundle.pem":"1",
    "identity-ca-bundle.pem":"2","internal-ca-bundle.pem":"3","transitional-ca-bundle.pem":"4"})",
                     id)
                  .has_value());
  EXPECT_EQ(id, (IdentityMetadata{"C", "I", "K", "1", "2", "3", "4"}));
}

TEST(DecodeTest, LaterDocumentsLayerOverEarlierOnes) {
  InstanceMetadata r;
  ASSERT_TRUE(Decode(R"({"shape":"A","id":"i1","freeformTags":{"a":"1"},
      "agentConfig":{"monitoringDisabled":true,"pluginsConfig":[{"name":"Log Trail","desiredState":"ENABLED"}]},
      "regionInfo":{"realmKey":"qv1","regionIdentifier":"reg-1"}})",
                     r)
                  .has_value());
  // Missing keys keep their values; present ones overwrite; tags accumulate; a present
  // agentConfig is decoded over the old one.
  ASSERT_TRUE(Decode(R"({"shape":"B","id":null,"freeformTags":{"b":"2"},
      "agentConfig":{"managementDisabled":true}})",
                     r)
                  .has_value());
  EXPECT_EQ(r.Shape, "B");
  EXPECT_EQ(r.ID, "i1");
  EXPECT_EQ(r.FreeformTags, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(r.AgentConfig.has_value());
  EXPECT_TRUE(r.AgentConfig->MonitoringDisabled);
  EXPECT_TRUE(r.AgentConfig->ManagementDisabled);
  EXPECT_THAT(r.AgentConfig->PluginsConfig, ElementsAre(PluginsConfig{"Log Trail", "ENABLED"}));
  ASSERT_TRUE(r.RegionInfo.has_value());
  EXPECT_EQ(r.RegionInfo->RealmKey, "qv1");
  // null removes the optional objects.
  ASSERT_TRUE(Decode(R"({"agentConfig":null,"regionInfo":null})", r).has_value());
  EXPECT_FALSE(r.AgentConfig.has_value());
  EXPECT_FALSE(r.RegionInfo.has_value());
  EXPECT_EQ(r.Shape, "B");
}

TEST(DecodeTest, BadDocumentsFailAndLeaveTheRecordWhole) {
  InstanceMetadata before;
  ASSERT_TRUE(Decode(R"({"shape":"A","agentConfig":{"allPluginsDisabled":false},"freeformTags":{"t":"1"}})", before)
                  .has_value());
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      // Valid keys come first so that a decoder writing in place would leave them behind.
      {R"({"shape":"B","freeformTags":{"u":"2"},"id":5})", "json: cannot unmarshal number into field InstanceMetadata.id of type string"},
      {R"({"shape":"B","agentConfig":{"allPluginsDisabled":"true"}})", "json: cannot unmarshal string into field AgentConfig.allPluginsDisabled of type bool"},
      {R"({"shape":"B","agentConfig":"on"})", "json: cannot unmarshal string into field InstanceMetadata.agentConfig of type AgentConfig"},
      {R"({"shape":"B","agentConfig":{"pluginsConfig":{}}})", "json: cannot unmarshal object into field AgentConfig.pluginsConfig of type []PluginsConfig"},
      {R"({"shape":"B","agentConfig":{"pluginsConfig":[{"name":1}]}})", "json: cannot unmarshal number into field PluginsConfig.name of type string"},
      {R"({"shape":"B","freeformTags":{"u":true}})", "json: cannot unmarshal bool into field InstanceMetadata.freeformTags of type string"},
      {R"({"shape":"B","regionInfo":[]})", "json: cannot unmarshal array into field InstanceMetadata.regionInfo of type RegionInfo"},
      {R"([{"shape":"B"}])", "json: cannot unmarshal array into value of type InstanceMetadata"},
      {"", "unexpected end of JSON input"},
      {"<html>metadata</html>", "invalid JSON document at byte 1"},
      {R"({"shape":"B"} {})", "invalid JSON document at byte 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    InstanceMetadata r = before;
    auto st = Decode(c.doc, r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(r, before);
  }
}

TEST(DecodeTest, SyntaxErrorsDoNotQuoteTheDocument) {
  IdentityMetadata id;
  auto st = Decode(R"({"key.pem":"-----BEGIN PRIVATE KEY-----\nSECRETBYTES", oops})", id);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), Not(HasSubstr("SECRETBYTES")));
  EXPECT_THAT(st.error().message(), Not(HasSubstr("PRIVATE")));
}

// ---------------------------------------------------------------------------------------
// Fetching, cache and fallback

TEST(ClientTest, FallsBackToVersion1WithoutTheMarkerAndCachesForSixtySeconds) {
  ScopedCapture log;
  Fixture f;
  f.http->Status(kV2, 404, "Not Found");
  f.http->Serve(kV1, Doc("VM.One"));
  auto c = f.Make();

  auto md = c->Get();
  ASSERT_TRUE(md.has_value()) << md.error().message();
  EXPECT_EQ((*md)->Shape, "VM.One");
  auto reqs = f.http->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].URL(), std::string(kBase) + kV2);
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), std::string("Bearer ") + kMarker);
  EXPECT_EQ(reqs[1].URL(), std::string(kBase) + kV1);
  EXPECT_FALSE(reqs[1].headers.Has("Authorization"));
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_THAT(log.sink->Lines(),
              ElementsAre("failed to get metadata from http://127.0.0.1:9/hux/v2/instance/ , status 404 Not Found",
                          "fetched metadata from http://127.0.0.1:9/hux/v1/instance/ , status 200 OK"));

  f.clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(c->GetShape(), "VM.One");
  EXPECT_EQ(c->GetId(), "ocid.instance");
  EXPECT_EQ(f.http->Count(), 2u) << "a fresh document is served from memory";

  f.http->Serve(kV2, Doc("VM.Two"));
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(c->GetShape(), "VM.Two");
  EXPECT_EQ(f.http->Count(), 3u);
  EXPECT_THAT(log.sink->All(), Not(HasSubstr(kMarker)));
}

TEST(ClientTest, StaleDocumentIsServedWithoutErrorAndTheServiceIsAskedAgain) {
  ScopedCapture log;
  Fixture f;
  f.http->Serve(kV2, Doc("VM.One"));
  auto c = f.Make();
  ASSERT_TRUE(c->Get().has_value());

  f.http->Refuse(kV2);
  f.http->Status(kV1, 500, "Internal Server Error");
  f.clock.Advance(std::chrono::seconds(61));
  log.sink->Clear();
  auto md = c->Get();
  ASSERT_TRUE(md.has_value()) << md.error().message();
  EXPECT_EQ((*md)->Shape, "VM.One");
  EXPECT_THAT(log.sink->Lines(),
              ElementsAre("failed to get response from http://127.0.0.1:9/hux/v2/instance/, err: connection refused",
                          "failed to get metadata from http://127.0.0.1:9/hux/v1/instance/ , status 500 Internal Server Error"));
  // A failed refresh does not move the expiry: every call tries again.
  EXPECT_EQ(c->GetShape(), "VM.One");
  EXPECT_EQ(f.http->Count(), 1u + 2u + 2u);
}

// Within a pass a failed refresh is not tried again by the getters after it (a slow service
// costs one try per pass); outside a pass, and in the next pass, the service is asked again.
TEST(ClientTest, AFailedRefreshIsTriedOncePerPass) {
  ScopedCapture log;
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "after a success" : "never a document");
    Fixture f;
    f.http->Serve(kV2, Doc("VM.One", R"(,"agentConfig":{"monitoringDisabled":false})"));
    auto c = f.Make();
    if (stale) {
      ASSERT_TRUE(c->Get().has_value());
      f.clock.Advance(std::chrono::seconds(61));
    }
    const size_t before = f.http->Count();
    f.http->Refuse(kV2);
    f.http->Status(kV1, 503, "Service Unavailable");
    c->BeginPass();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(c->GetShape(), stale ? "VM.One" : "");
      EXPECT_EQ(c->GetMonitoringState(), stale ? DesiredState::Enable : DesiredState::Unknown);
      EXPECT_EQ(c->GetPluginState("hostvitals"), DesiredState::Unknown);
      EXPECT_EQ(c->Get().has_value(), stale);
    }
    EXPECT_EQ(f.http->Count(), before + 2) << "one try (version 2, then version 1) in the pass";
    c->EndPass();
    (void)c->GetShape();
    EXPECT_EQ(f.http->Count(), before + 4) << "outside a pass every call tries";
    c->BeginPass();
    (void)c->GetShape();
    (void)c->GetShape();
    EXPECT_EQ(f.http->Count(), before + 6) << "the next pass tries once again";
    // A service that is back serves the pass after.
    c->EndPass();
    f.http->Serve(kV2, Doc("VM.Two"));
    c->BeginPass();
    EXPECT_EQ(c->GetShape(), "VM.Two");
    EXPECT_EQ(c->GetShape(), "VM.Two");
    EXPECT_EQ(f.http->Count(), before + 7);
    c->EndPass();
  }
}

TEST(ClientTest, NoDocumentEverGivesTheVersion1ErrorAndEmptyAnswers) {
  ScopedCapture log;
  Fixture f;
  f.http->Refuse(kV2);
  f.http->Status(kV1, 503, "Service Unavailable");
  auto c = f.Make();
  auto md = c->Get();
  ASSERT_FALSE(md.has_value());
  EXPECT_EQ(md.error().message(),
            "failed to get metadata from http://127.0.0.1:9/hux/v1/instance/ , status 503 Service Unavailable");
  EXPECT_EQ(md.error().code(), 503);
  EXPECT_EQ(c->GetMonitoringState(), DesiredState::Unknown);
  EXPECT_EQ(c->GetManagementState(), DesiredState::Unknown);
  EXPECT_EQ(c->AreAllPluginsDisabled(), DesiredState::Unknown);
  EXPECT_EQ(c->GetPluginState("hostvitals"), DesiredState::Unknown);
  for (auto getter : {&Client::GetRealmKey, &Client::GetShape, &Client::GetRegion, &Client::GetId,
                      &Client::GetCompartmentId, &Client::GetAvailabilityDomain}) {
    EXPECT_EQ(((*c).*getter)(), "");
  }
}

TEST(ClientTest, OversizedBodyFailsTheRefreshAndKeepsTheCache) {
  ScopedCapture log;
  Fixture f;
  f.http->Serve(kV2, Doc("VM.One"));
  auto c = f.Make();
  ASSERT_TRUE(c->Get().has_value());

  f.http->Serve(kV2, Doc(std::string(kMaxDocumentBytes, 'x')));
  f.http->Serve(kV1, Doc(std::string(kMaxDocumentBytes, 'y')));
  f.clock.Advance(std::chrono::seconds(60));
  log.sink->Clear();
  EXPECT_EQ(c->GetShape(), "VM.One");
  EXPECT_THAT(log.sink->Lines(),
              ElementsAre("failed to get response from http://127.0.0.1:9/hux/v2/instance/, err: response body is "
                          "larger than 1048576 bytes",
                          "failed to get response from http://127.0.0.1:9/hux/v1/instance/, err: response body is "
                          "larger than 1048576 bytes"));
  const std::size_t after_failure = f.http->Count();
  EXPECT_EQ(c->GetShape(), "VM.One");
  EXPECT_GT(f.http->Count(), after_failure) << "the failed refresh must not have reset the expiry";
}

TEST(ClientTest, DocumentThatFailsToDecodeLeavesTheRecordAsItWas) {
  ScopedCapture log;
  Fixture f;
  f.http->Serve(kV2, Doc("VM.One", R"(,"agentConfig":{"monitoringDisabled":true})"));
  auto c = f.Make();
  EXPECT_EQ(c->GetMonitoringState(), DesiredState::Disable);

  // A new shape, then a value of the wrong type.
  f.http->Serve(kV2, R"({"shape":"VM.Half","agentConfig":{"monitoringDisabled":"yes"}})");
  f.clock.Advance(std::chrono::seconds(60));
  log.sink->Clear();
  auto md = c->Get();
  ASSERT_FALSE(md.has_value());
  const std::string named =
      "http://127.0.0.1:9/hux/v2/instance/: json: cannot unmarshal string into field AgentConfig.monitoringDisabled "
      "of type bool";
  EXPECT_THAT(log.sink->Lines(), Contains(named));
  EXPECT_EQ(c->GetMonitoringState(), DesiredState::Unknown);
  EXPECT_EQ(c->GetShape(), "");
  // The bad document is named once, not at every getter call that meets it; the client keeps
  // the error for whoever asks why the answers are unknown.
  const auto lines = log.sink->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), named), 1);
  ASSERT_TRUE(c->Problem().has_value());
  EXPECT_EQ(c->Problem()->message(), named);

  // The next good document is layered over the record as it was before the bad one.
  f.http->Serve(kV2, R"({"id":"other"})");
  f.clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(c->GetShape(), "VM.One");
  EXPECT_EQ(c->GetMonitoringState(), DesiredState::Disable);
}

TEST(ClientTest, NonJsonAndEmptyAnswersGiveUnknown) {
  for (const std::string body : {"", "<html>gateway</html>", "null", "[]", "\"text\""}) {
    SCOPED_TRACE(body);
    ScopedCapture log;
    Fixture f;
    f.http->Serve(kV2, body);
    auto c = f.Make();
    EXPECT_EQ(c->GetMonitoringState(), DesiredState::Unknown);
    EXPECT_EQ(c->GetPluginState("hostvitals"), DesiredState::Unknown);
    EXPECT_EQ(c->GetShape(), "");
  }
}

// ---------------------------------------------------------------------------------------
// Development file

TEST(FileModeTest, ReadsTheFileOnEveryCallAndSendsNothing) {
  ScopedCapture log;
  Fixture f;
  f.options.metadata_file = f.dir.Write("md.json", Doc("VM.File"));
  auto c = f.Make();
  EXPECT_EQ(c->GetShape(), "VM.File");
  f.dir.Write("md.json", Doc("VM.Edited"));
  EXPECT_EQ(c->GetShape(), "VM.Edited");
  EXPECT_EQ(f.http->Count(), 0u);

  // A file that goes away: logged, and the last content read is still served.
  std::filesystem::remove(f.options.metadata_file);
  log.sink->Clear();
  auto md = c->Get();
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ((*md)->Shape, "VM.Edited");
  EXPECT_THAT(log.sink->Lines(), ElementsAre("metadata file doesn't exist, " + f.options.metadata_file));
  EXPECT_EQ(f.http->Count(), 0u);
}

TEST(FileModeTest, MissingFileWithoutEarlierContentIsAnError) {
  ScopedCapture log;
  Fixture f;
  f.options.metadata_file = f.dir.path() + "/absent.json";
  auto c = f.Make();
  auto md = c->Get();
  ASSERT_FALSE(md.has_value());
  EXPECT_EQ(md.error().message(), "stat " + f.options.metadata_file + ": no such file or directory");
  EXPECT_EQ(c->GetPluginState("hostvitals"), DesiredState::Unknown);
  EXPECT_EQ(f.http->Count(), 0u);
}

// A broken development file: named with its error once per change of the error, however many
// getters meet it; fixed, the error is gone at the next call; broken again, it is named again.
TEST(FileModeTest, ABrokenFileIsNamedWithItsErrorOncePerChange) {
  ScopedCapture log;
  Fixture f;
  const std::string good = Doc("VM.File", R"(,"agentConfig":{"pluginsConfig":[{"name":"Host Vitals","desiredState":"ENABLED"}]})");
  std::string broken = good;
  broken.insert(broken.rfind('}'), ",");  // a trailing comma
  f.options.metadata_file = f.dir.Write("md.json", broken);
  auto c = f.Make();
  for (int i = 0; i < 6; i++) EXPECT_EQ(c->GetPluginState("hostvitals"), DesiredState::Unknown);
  EXPECT_EQ(c->GetShape(), "");
  auto lines = log.sink->Lines();
  auto errors = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("metadata file " + f.options.metadata_file + ": invalid JSON document at byte ");
  });
  EXPECT_EQ(errors, 1) << ::testing::PrintToString(lines);
  ASSERT_TRUE(c->Problem().has_value());
  EXPECT_TRUE(c->Problem()->message().starts_with("metadata file " + f.options.metadata_file + ": invalid JSON"))
      << c->Problem()->message();

  f.dir.Write("md.json", good);
  log.sink->Clear();
  EXPECT_EQ(c->GetPluginState("hostvitals"), DesiredState::Enable);
  EXPECT_FALSE(c->Problem().has_value());
  EXPECT_THAT(log.sink->Lines(), Not(Contains(::testing::HasSubstr("invalid JSON"))));

  f.dir.Write("md.json", broken);
  for (int i = 0; i < 3; i++) EXPECT_EQ(c->GetPluginState("hostvitals"), DesiredState::Unknown);
  lines = log.sink->Lines();
  errors = std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find(": invalid JSON document at byte ") != std::string::npos; });
  EXPECT_EQ(errors, 1) << ::testing::PrintToString(lines);
  EXPECT_TRUE(c->Problem().has_value());
}

TEST(FileModeTest, OnlyRegularFilesUpToTheLimitAreRead) {
  Fixture f;
  const std::string fifo = f.dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {f.dir.path(), "open " + f.dir.path() + ": is a directory"},
      {fifo, "open " + fifo + ": not a regular file"},
      {f.dir.Write("big.json", Doc(std::string(kMaxDocumentBytes, 'x'))),
       "read " + f.dir.path() + "/big.json: file is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedCapture log;
    f.options.metadata_file = c.path;
    auto client = f.Make();
    auto md = client->Get();
    ASSERT_FALSE(md.has_value());
    EXPECT_EQ(md.error().message(), c.error);
    EXPECT_THAT(log.sink->Lines(), ElementsAre("failed to read instance metadata from file " + c.path));
  }
  // Exactly at the limit is fine.
  std::string doc = Doc("VM.Limit");
  doc.insert(doc.size() - 1, std::string(kMaxDocumentBytes - doc.size(), ' '));
  ASSERT_EQ(doc.size(), kMaxDocumentBytes);
  f.options.metadata_file = f.dir.Write("limit.json", doc);
  EXPECT_EQ(f.Make()->GetShape(), "VM.Limit");
}

// ---------------------------------------------------------------------------------------
// Answers built on the agent section

TEST(StateTest, FamilyGetters) {
  const struct {
    std::string extra;
    DesiredState monitoring, management, all;
  } cases[] = {
      {"", DesiredState::Unknown, DesiredState::Unknown, DesiredState::Unknown},
      {R"(,"agentConfig":null)", DesiredState::Unknown, DesiredState::Unknown, DesiredState::Unknown},
      {R"(,"agentConfig":{})", DesiredState::Enable, DesiredState::Enable, DesiredState::Enable},
      {R"(,"agentConfig":{"monitoringDisabled":true,"managementDisabled":false})", DesiredState::Disable,
       DesiredState::Enable, DesiredState::Enable},
      {R"(,"agentConfig":{"managementDisabled":true,"allPluginsDisabled":true})", DesiredState::Enable,
       DesiredState::Disable, DesiredState::Disable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    ScopedCapture log;
    Fixture f;
    f.http->Serve(kV2, Doc("VM", c.extra));
    auto client = f.Make();
    EXPECT_EQ(client->GetMonitoringState(), c.monitoring);
    EXPECT_EQ(client->GetManagementState(), c.management);
    EXPECT_EQ(client->AreAllPluginsDisabled(), c.all);
  }
}

TEST(StateTest, PluginStateByPublicName) {
  const std::string kEnabledSelfheal = R"({"name":"Corvex Selfheal Linux","desiredState":"ENABLED"})";
  const struct {
    std::string plugin;
    std::string plugins;  // the pluginsConfig list
    bool selfheal_program;
    DesiredState want;
  } cases[] = {
      {"hostvitals", R"([{"name":"Host Vitals","desiredState":"DISABLED"}])", false, DesiredState::Disable},
      {"hostvitals", R"([{"name":"Host Vitals","desiredState":"disabled"}])", false, DesiredState::Unknown},
      {"hostvitals", R"([{"name":"host vitals","desiredState":"ENABLED"}])", false, DesiredState::Unknown},
      {"logtrail", R"([{"name":"Log Trail","desiredState":"on"},{"name":"Log Trail","desiredState":"ENABLED"}])",
       false, DesiredState::Enable},
      {"patchkeeper", R"([{"name":"Patch Keeper Agent","desiredState":"ENABLED"},
                          {"name":"Patch Keeper Agent","desiredState":"DISABLED"}])",
       false, DesiredState::Enable},
      {"veltra-fleethub", R"([{"name":"Host Vitals","desiredState":"ENABLED"}])", false, DesiredState::Unknown},
      {"veltra-fleethub", R"([{"name":"Fleet Hub Agent","desiredState":"ENABLED"}])", false, DesiredState::Enable},
      {"example", R"([{"name":"","desiredState":"ENABLED"}])", false, DesiredState::Enable},
      {"example", R"([{"name":"Example","desiredState":"ENABLED"}])", false, DesiredState::Unknown},
      {"hostvitals", "[]", false, DesiredState::Unknown},
      {"veltra-selfheal", "[" + kEnabledSelfheal + "]", false, DesiredState::Disable},
      {"veltra-selfheal", "[" + kEnabledSelfheal + "]", true, DesiredState::Enable},
      {"veltra-selfheal", "[]", true, DesiredState::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.plugins);
    ScopedCapture log;
    Fixture f;
    if (c.selfheal_program) f.dir.Write("selfheal", "");
    f.http->Serve(kV2, Doc("VM", R"(,"agentConfig":{"pluginsConfig":)" + c.plugins + "}"));
    EXPECT_EQ(f.Make()->GetPluginState(c.plugin), c.want);
  }
}

TEST(StateTest, SelfhealRuleDoesNotReadTheMetadataAndLogsTheCheck) {
  ScopedCapture log;
  Fixture f;
  auto c = f.Make();
  EXPECT_EQ(c->GetPluginState("veltra-selfheal"), DesiredState::Disable);
  EXPECT_EQ(f.http->Count(), 0u);
  EXPECT_THAT(log.sink->Lines(),
              ElementsAre("publicName Corvex Selfheal Linux for plugin veltra-selfheal",
                          "error at Selfheal Linux check: stat " + f.options.selfheal_program +
                              ": no such file or directory"));
  // Only the exact identifier is special.
  log.sink->Clear();
  EXPECT_EQ(c->GetPluginState("Veltra-Selfheal"), DesiredState::Unknown);
  EXPECT_THAT(log.sink->Lines()[0], "publicName  for plugin Veltra-Selfheal");
}

TEST(StateTest, TextGettersReadTheRecord) {
  ScopedCapture log;
  Fixture f;
  f.http->Serve(kV2, Doc("VM.S", R"(,"regionInfo":{"realmKey":"qv1","regionIdentifier":"reg-1"})"));
  auto c = f.Make();
  EXPECT_EQ(c->GetRealmKey(), "qv1");
  EXPECT_EQ(c->GetRegion(), "reg-1");
  EXPECT_EQ(c->GetShape(), "VM.S");
  EXPECT_EQ(c->GetId(), "ocid.instance");
  EXPECT_EQ(c->GetCompartmentId(), "c1");
  EXPECT_EQ(c->GetAvailabilityDomain(), "AD-1");

  f.http->Serve(kV2, R"({"regionInfo":null})");
  f.clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(c->GetRealmKey(), "");
  EXPECT_EQ(c->GetRegion(), "");
  EXPECT_EQ(c->GetShape(), "VM.S");
}

}  // namespace
}  // namespace instancemetadata
