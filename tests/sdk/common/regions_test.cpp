/*
 * Checks how a text becomes a region and a region becomes a host name, using the built-in tables,
 * an environment record, a file in the home folder and an instance metadata service. Each fixture
 * test starts from tables reset through ResetRegionsForTest, with sources that point at a
 * temporary folder, a map in place of the environment and a fake dispatcher. The record and the
 * file are read once, so a test has to put them in place before its first lookup, or call Reset to
 * have them read again. The last two tests call the metadata fetch and the text check directly,
 * without the fixture.
 */
#include "sdk/common/regions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sdk/common/fakes.h"

namespace common {
namespace {

namespace fs = std::filesystem;
using testing::FakeDispatcher;

// Fresh tables, a temporary home folder, a counting environment and a fake metadata service.
class RegionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the static counter does
    // the same for the tests within one process.
    home_ = fs::temp_directory_path() / fmt::format("regions-{}-{}", ::getpid(), counter_++);
    fs::create_directories(home_ / ".veltra");
    dispatcher_ = std::make_shared<FakeDispatcher>();
    // With 404 as the default answer, a lookup that does reach the service learns nothing from it;
    // a test that wants a record replaces the response.
    dispatcher_->response = net::Response{404, "HTTP/1.1 404 Not Found", {}, "nope"};
    Reset();
  }
  void TearDown() override { fs::remove_all(home_); }

  void Reset() {
    RegionSources s;
    // The lambda looks into env_ at the time of the call, so a variable set after Reset is still
    // seen by the first lookup that needs it.
    s.env = [this](std::string_view name) -> std::optional<std::string> {
      // Only reads of this one variable are counted; other names would blur the read-once check.
      if (name == "VELTRA_REGION_METADATA") ++env_reads_;
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    s.home_dir = home_.string();
    s.region_info_url = "http://127.0.0.1:9/hux/v2/instance/regionInfo";
    s.bearer_value = "Marker";
    s.dispatcher = dispatcher_;
    ResetRegionsForTest(base::Settings{}, s);
  }
  void WriteRegionsFile(const std::string& content) { std::ofstream(home_ / ".veltra" / "regions-config.json") << content; }

  static inline int counter_ = 0;
  fs::path home_;
  std::map<std::string, std::string> env_;
  int env_reads_ = 0;
  std::shared_ptr<FakeDispatcher> dispatcher_;
};

TEST_F(RegionsTest, BuiltInKeysIdentifiersAndUnknownTexts) {
  struct Case {
    std::string text, expect, domain;
  };
  // Keys and identifiers match in either letter case and give the lower-case identifier. An
  // unknown text comes back with its case unchanged ("Zz-Nowhere-9") and falls back to the domain
  // veltracloud.com.
  for (const auto& c : std::vector<Case>{{"ard", "xa-arden-1", "veltracloud.com"},
                                         {"ARD", "xa-arden-1", "veltracloud.com"},
                                         {"XG-GOV-ULVER-1", "xg-gov-ulver-1", "veltragov.com"},
                                         {"xm-ded-zenith-1", "xm-ded-zenith-1", "veltra-ded.net"},
                                         {"Zz-Nowhere-9", "Zz-Nowhere-9", "veltracloud.com"}}) {
    SCOPED_TRACE(c.text);
    Region r = StringToRegion(c.text);
    EXPECT_EQ(r.value, c.expect);
    EXPECT_EQ(secondLevelDomain(r), c.domain);
  }
  Region r = StringToRegion("xh-gov-wexley-1");
  EXPECT_EQ(r.Endpoint("auth"), "auth.xh-gov-wexley-1.veltragov.uk");
  // An empty template gives the same "service.region.domain" form as Endpoint.
  EXPECT_EQ(r.EndpointForTemplate("instance-agent", ""), "instance-agent.xh-gov-wexley-1.veltragov.uk");
  EXPECT_EQ(r.EndpointForTemplate("instance-agent", "https://{serviceEndpointPrefix}.{region}.veltra.{secondLevelDomain}"),
            "https://instance-agent.xh-gov-wexley-1.veltra.veltragov.uk");
  // Only the first {region} is replaced; the second stays in the result as literal text.
  EXPECT_EQ(r.EndpointForTemplate("iaas", "https://iaas.{region}.{region}/{secondLevelDomain}"),
            "https://iaas.xh-gov-wexley-1.{region}/veltragov.uk");
  EXPECT_EQ(r.EndpointForTemplate("iaas", "https://fixed.example.test"), "https://fixed.example.test");
  EXPECT_TRUE(dispatcher_->requests.empty()) << "the metadata lookup is off until switched on";
}

TEST_F(RegionsTest, EnvironmentRecordIsLearntOnce) {
  env_["VELTRA_REGION_METADATA"] =
      R"({"realmKey":"QV9","realmDomainComponent":"Example.Test","regionKey":"ZZZ","regionIdentifier":"zz-city-1"})";
  // The key is stored as "ZZZ" and asked for as "zzz", so the match ignores case. The domain is
  // lower-cased on the way in, from "Example.Test" to "example.test".
  EXPECT_EQ(StringToRegion("zzz").value, "zz-city-1");
  EXPECT_EQ(secondLevelDomain(Region{"zz-city-1"}), "example.test");
  EXPECT_EQ(StringToRegion("ZZZ").value, "zz-city-1") << "learnt rows are found directly";
  EXPECT_EQ(StringToRegion("yy-other-1").value, "yy-other-1");
  // Three lookups by text, one of them for a region that no source knows, still leave the count at
  // one: a miss does not cause another read.
  EXPECT_EQ(env_reads_, 1);
}

TEST_F(RegionsTest, LearntRecordsSetTheirRealmsDomainAndMustBeHostNames) {
  struct Case {
    std::string name, record, text, expect_region;
    std::string check_region, expect_domain;
  };
  // The first row names a realm other than the one xa-arden-1 already has, and the region keeps
  // its domain. The next two name qv1, the realm of xa-arden-1, and the learnt domain then holds
  // for the new region and the built-in one alike. In the remaining rows the record is dropped
  // whole: the text comes back as it was and the region gets the fallback domain.
  const std::vector<Case> cases = {
      {"known identifier is not re-added",
       R"({"realmKey":"qv7","realmDomainComponent":"evil.test","regionKey":"abc","regionIdentifier":"xa-arden-1"})", "abc",
       "xa-arden-1", "xa-arden-1", "veltracloud.com"},
      {"a known realm takes the learnt domain for its new region",
       R"({"realmKey":"qv1","realmDomainComponent":"example.net","regionKey":"new","regionIdentifier":"nn-new-1"})", "new",
       "nn-new-1", "nn-new-1", "example.net"},
      {"and for its known regions",
       R"({"realmKey":"QV1","realmDomainComponent":"Example.NET","regionKey":"new","regionIdentifier":"nn-new-1"})", "new",
       "nn-new-1", "xa-arden-1", "example.net"},
      {"domain that is no host name is ignored",
       R"({"realmKey":"qv9","realmDomainComponent":"evil.test/x?","regionKey":"bad","regionIdentifier":"bb-bad-1"})", "bad",
       "bad", "bb-bad-1", "veltracloud.com"},
      {"identifier that is no label is ignored",
       R"({"realmKey":"qv9","realmDomainComponent":"ok.test","regionKey":"bad","regionIdentifier":"evil.test#"})", "bad",
       "bad", "evil.test#", "veltracloud.com"},
      {"empty member makes the record invalid",
       R"({"realmKey":"","realmDomainComponent":"ok.test","regionKey":"bad","regionIdentifier":"bb-bad-1"})", "bad", "bad",
       "bb-bad-1", "veltracloud.com"},
      {"not JSON", R"({"realmKey":)", "bad", "bad", "bb-bad-1", "veltracloud.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_["VELTRA_REGION_METADATA"] = c.record;
    // Without a reset the record of the previous case would stay in force, as the variable is read
    // only once.
    Reset();
    // The text lookup goes first, because it is what makes the record be read before the domain is
    // checked.
    EXPECT_EQ(StringToRegion(c.text).value, c.expect_region);
    EXPECT_EQ(secondLevelDomain(Region{c.check_region}), c.expect_domain);
  }
}

TEST_F(RegionsTest, RegionsFileIsReadOnceAndWalkedInOrder) {
  WriteRegionsFile(R"([
    {"realmKey":"qv9","realmDomainComponent":"one.test","regionKey":"aaa","regionIdentifier":"aa-first-1"},
    {"realmKey":"qv9","realmDomainComponent":"one.test","regionKey":"bad key","regionIdentifier":"zz-skip-1"},
    {"realmKey":"qv9","realmDomainComponent":"one.test","regionKey":"aa-first-1","regionIdentifier":"aa-second-1"}
  ])");
  // The second valid record matches the text the first one produced.
  EXPECT_EQ(StringToRegion("aaa").value, "aa-second-1");
  EXPECT_EQ(secondLevelDomain(Region{"aa-second-1"}), "one.test");
  // A blank in its key drops the second record whole, so zz-skip-1 never gets the domain one.test.
  EXPECT_EQ(secondLevelDomain(Region{"zz-skip-1"}), "veltracloud.com");

  // The first lookup has already read the file, so the new content goes unnoticed and "ccc" comes
  // back as an unknown text.
  fs::remove(home_ / ".veltra" / "regions-config.json");
  WriteRegionsFile(R"([{"realmKey":"qv9","realmDomainComponent":"one.test","regionKey":"ccc","regionIdentifier":"cc-late-1"}])");
  EXPECT_EQ(StringToRegion("ccc").value, "ccc") << "the file is read once per process";
}

TEST_F(RegionsTest, MetadataServiceIsAskedUntilItAnswers) {
  EnableInstanceMetadataServiceLookup();
  // The 404 yields no record and does not count as an answer, so the next lookup sends a second
  // request.
  EXPECT_EQ(StringToRegion("mmm").value, "mmm");
  ASSERT_EQ(dispatcher_->requests.size(), 1u);
  // This refers to an element of the dispatcher's list, so it is used up before another lookup
  // adds to that list.
  const net::Request& sent = dispatcher_->requests[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.URL(), "http://127.0.0.1:9/hux/v2/instance/regionInfo");
  EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer Marker");

  dispatcher_->response = net::Response{
      200, "HTTP/1.1 200 OK", {},
      R"({"realmKey":"qv2","realmDomainComponent":"meta.test","regionKey":"mmm","regionIdentifier":"mm-meta-1"})"};
  EXPECT_EQ(StringToRegion("mmm").value, "mm-meta-1");
  EXPECT_EQ(secondLevelDomain(Region{"mm-meta-1"}), "meta.test");
  // The built-in domain of this region is veltragov.com; learning meta.test for its realm replaces
  // it.
  EXPECT_EQ(secondLevelDomain(Region{"xg-gov-ulver-1"}), "meta.test") << "the realm's known region too";
  EXPECT_EQ(StringToRegion("nnn").value, "nnn");
  // One request got the 404 and one the record. The lookup of "nnn" finds nothing, yet sends no
  // third request.
  EXPECT_EQ(dispatcher_->requests.size(), 2u) << "a successful fetch is never repeated";
}

TEST_F(RegionsTest, TemplateEndpointsTakeRegionNamesAndGiveBareOrigins) {
  constexpr std::string_view kIaas = "https://iaas.{region}.{secondLevelDomain}";
  EXPECT_EQ(TemplateEndpoint("ARD", "iaas", kIaas).value(), "https://iaas.xa-arden-1.veltracloud.com");
  // The colon and the slash would change which host the finished URL names, so the text is refused
  // before it is put into the template.
  EXPECT_EQ(TemplateEndpoint("attacker.example:8443/", "iaas", kIaas).error().message(),
            "region \"attacker.example:8443/\" can not be used in a host name");
  // The message names the region by its identifier, "xa-arden-1", although the caller passed the
  // key "ard".
  EXPECT_EQ(TemplateEndpoint("ard", "iaas", "https://iaas.{region}.{secondLevelDomain}/x").error().message(),
            "the endpoint \"https://iaas.xa-arden-1.veltracloud.com/x\" of region \"xa-arden-1\" is not a bare origin: "
            "it holds a path");
  EXPECT_EQ(TemplateEndpoint("ard", "iaas", "https://iaas.{region}.{secondLevelDomain}:8443").error().message(),
            "the endpoint \"https://iaas.xa-arden-1.veltracloud.com:8443\" of region \"xa-arden-1\" is not a bare "
            "origin: it holds a port");
  // A port the deployment's own realm domain carries is kept (test rigs listen on one).
  base::Settings s;
  // The port here comes from the realm's domain, "localhost:4443", and is accepted, whereas the
  // 8443 written in the template above was refused.
  s.region_realms.emplace_back("zz-rig-1", "qv9");
  s.realm_domains.emplace_back("qv9", "localhost:4443");
  ResetRegionsForTest(s, RegionSources{});
  EXPECT_EQ(TemplateEndpoint("zz-rig-1", "iaas", kIaas).value(), "https://iaas.zz-rig-1.localhost:4443");
}

TEST(RegionInfoFetch, ErrorTexts) {
  auto d = std::make_shared<FakeDispatcher>();
  RegionSources s;
  s.region_info_url = "http://127.0.0.1:9/r";
  s.dispatcher = d;
  // The body of 3000 bytes is far above the 1200 allowed for the whole message, so the size check
  // below fails unless the body is shortened.
  d->response = net::Response{404, "HTTP/1.1 404 Not Found", {}, std::string(3000, 'b')};
  auto r = getRegionInfoFromInstanceMetadataServiceProd(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("HTTP Get failed: URL: http://127.0.0.1:9/r, Status: 404 Not Found, Message: bbb"));
  EXPECT_LT(r.error().message().size(), 1200u) << "the body is cut";
  // The 404 response is still set; the dispatcher's error wins over it and gives the other
  // message.
  d->error = base::Error("timed out");
  EXPECT_EQ(getRegionInfoFromInstanceMetadataServiceProd(s).error().message(),
            "Failed to call instance metadata service. Error: timed out");
}

TEST(CanStringBeRegion, RefusesEmptySpacedAndHostBreakingTexts) {
  for (const char* bad : {"", " us", "us\tx", "us x"}) {
    EXPECT_EQ(canStringBeRegion(bad).error().message(), "region can not be empty or have spaces") << bad;
  }
  EXPECT_EQ(canStringBeRegion("us/evil").error().message(), "region \"us/evil\" can not be used in a host name");
  EXPECT_EQ(canStringBeRegion("xa-arden-1").value(), "xa-arden-1");
}

}  // namespace
}  // namespace common
