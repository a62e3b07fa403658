// The instance-agent operations against a recording dispatcher: what goes on the wire, and
// how answers and failures come back.
#include "agent/veltra/instanceagent/client.h"

#include <gtest/gtest.h>

#include <regex>

#include "agent/veltra/instanceagent/fake_provider.h"
#include "sdk/common/fakes.h"
#include "sdk/common/regions.h"

namespace instanceagent {
namespace {

using common::testing::FakeDispatcher;
using common::testing::TestKey;
using testing::FakeConfigurationProvider;

class PluginClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fresh region tables that never reach outside.
    common::RegionSources sources;
    sources.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    sources.home_dir = "/nonexistent-home";
    sources.region_info_url = "http://127.0.0.1:9/hux/v2/instance/regionInfo";
    sources.dispatcher = std::make_shared<FakeDispatcher>();
    common::ResetRegionsForTest(base::Settings{}, sources);

    provider = std::make_shared<FakeConfigurationProvider>(TestKey());
    auto made = NewPluginClientWithConfigurationProvider(provider);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    client = *made;
    dispatcher = std::make_shared<FakeDispatcher>();
    client->HTTPClient = dispatcher;
  }

  static UpdateAgentPluginDetailsRequest Report(std::string instance_id) {
    UpdateAgentPluginDetailsRequest r;
    r.InstanceId = std::move(instance_id);
    r.CompartmentId = "vrn1.compartment.c 1";
    r.AvailabilityDomain = "AD-1";
    r.Details.Plugins = std::vector<Plugin>{};
    return r;
  }
  net::Request OnlyRequest() {
    EXPECT_EQ(dispatcher->requests.size(), 1u);
    return dispatcher->requests.empty() ? net::Request{} : dispatcher->requests.front();
  }

  std::shared_ptr<FakeConfigurationProvider> provider;
  std::shared_ptr<PluginClient> client;
  std::shared_ptr<FakeDispatcher> dispatcher;
};

TEST_F(PluginClientTest, MadeFromProviderWithRegionEndpointAndBasePath) {
  // The short key of the provider's region gives the long identifier in the host.
  EXPECT_EQ(client->Host, "https://instance-agent.xa-arden-1.veltra.veltracloud.com");
  EXPECT_EQ(client->Endpoint(), client->Host);
  EXPECT_EQ(client->BasePath, "20180530");
  EXPECT_EQ(client->ConfigurationProvider(), provider);

  // SetRegion takes identifiers as they are and short keys in any case.
  client->SetRegion("XA-ARDEN-1");
  EXPECT_EQ(client->Host, "https://instance-agent.xa-arden-1.veltra.veltracloud.com");

  // An invalid provider gives no client.
  provider->region_error = "region missing";
  auto bad = NewPluginClientWithConfigurationProvider(provider);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "can not create client, bad configuration: region missing");
  provider->tenancy.clear();
  bad = NewPluginClientWithConfigurationProvider(provider);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "can not create client, bad configuration: tenancy is missing");
  EXPECT_FALSE(NewPluginClientWithConfigurationProvider(nullptr).has_value());
}

TEST_F(PluginClientTest, ReportWireForm) {
  dispatcher->response = net::Response{204, "HTTP/1.1 204 No Content", {}, ""};
  dispatcher->response.headers.Set("hux-request-id", "SERVICE-ID");
  auto r = Report("vrn1.instance.x");
  Plugin full{"vcn", "1.2.0", "RUNNING", common::SDKTime{base::WallTime{} + std::chrono::seconds(1700000000)},
              "ok <&>"};
  Plugin bare{"osms", "0.1", "STOPPED", std::nullopt, std::nullopt};
  Plugin nameless{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  r.Details.Plugins = std::vector<Plugin>{full, bare, nameless};

  auto out = client->UpdateAgentPluginDetails(common::Context{}, r);
  ASSERT_TRUE(out.ok()) << out.Error->message();
  ASSERT_TRUE(out.Response.RawResponse.has_value());
  EXPECT_EQ(out.Response.RawResponse->status, 204);
  EXPECT_EQ(out.Response.HuxRequestId, "SERVICE-ID");

  const net::Request sent = OnlyRequest();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.scheme, "https");
  EXPECT_EQ(sent.host, "instance-agent.xa-arden-1.veltra.veltracloud.com");
  EXPECT_EQ(sent.target,
            "/20180530/instanceagent/plugin/vrn1.instance.x?availabilityDomain=AD-1&compartmentId=vrn1.compartment.c+1");
  EXPECT_EQ(sent.body,
            R"({"plugins":[{"lastUpdateTime":"2023-11-14T22:13:20Z","message":"ok \u003c\u0026\u003e","name":"vcn",)"
            R"("status":"RUNNING","version":"1.2.0"},{"name":"osms","status":"STOPPED","version":"0.1"},)"
            R"({"name":null,"status":null,"version":null}]})");
  EXPECT_EQ(sent.headers.Get("Accept"), "*/*");
  EXPECT_EQ(sent.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(sent.headers.Get("Content-Length"), std::to_string(sent.body.size()));
  EXPECT_FALSE(sent.headers.Has("if-match"));
  const auto id = sent.headers.Get("hux-request-id");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;
  for (const char* h : {"Date", "User-Agent", "hux-client-info", "X-Content-SHA256", "Authorization"}) {
    EXPECT_TRUE(sent.headers.Has(h)) << h;
  }
  EXPECT_NE(sent.headers.Get("Authorization")->find(R"(keyId="vrn1.tenancy.dev/vrn1.user.dev/aa:bb:cc")"),
            std::string::npos);

  // Given values are sent as they are; a 204 without a request id leaves it absent.
  dispatcher->requests.clear();
  dispatcher->response.headers = {};
  r.IfMatch = "etag-1";
  r.HuxRequestId = "my-id";
  r.Details.Plugins.reset();
  out = client->UpdateAgentPluginDetails(common::Context{}, r);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out.Response.HuxRequestId.has_value());
  const net::Request second = OnlyRequest();
  EXPECT_EQ(second.headers.Get("If-Match"), "etag-1");
  EXPECT_EQ(second.headers.Get("Hux-Request-Id"), "my-id");
  EXPECT_EQ(second.body, "{}");
}

TEST_F(PluginClientTest, TextsCutInsideACharacterBecomeReplacementCharacters) {
  dispatcher->response = net::Response{204, "HTTP/1.1 204 No Content", {}, ""};
  struct Case {
    std::string message;
    std::string json;
  };
  for (const Case& c : std::vector<Case>{
           {"ab\xC3", R"("ab\ufffd")"},                 // two-byte character cut after its lead byte
           {"x\xE2\x82", R"("x\ufffd\ufffd")"},         // three-byte character cut after two bytes
           {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},  // four-byte character cut after three
           {"\xC3\xA9", "\"\xC3\xA9\""},                // whole character kept
       }) {
    dispatcher->requests.clear();
    auto r = Report("i-1");
    r.Details.Plugins = std::vector<Plugin>{Plugin{"p", "1", "RUNNING", std::nullopt, c.message}};
    auto out = client->UpdateAgentPluginDetails(common::Context{}, r);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(OnlyRequest().body, R"({"plugins":[{"message":)" + c.json + R"(,"name":"p","status":"RUNNING","version":"1"}]})");
  }
}

TEST_F(PluginClientTest, PathValuesThatChangeThePathAreRefusedBeforeSending) {
  for (const std::string bad : {"", ".", "..", "a/b", "/", "../instanceagents"}) {
    EXPECT_FALSE(client->UpdateAgentPluginDetails(common::Context{}, Report(bad)).ok()) << bad;

    GetInstanceAgentPluginRequest get;
    get.InstanceagentId = bad;
    get.CompartmentId = "c";
    get.PluginName = "p";
    EXPECT_FALSE(client->GetInstanceAgentPlugin(common::Context{}, get).ok()) << bad;
    get.InstanceagentId = "ia";
    get.PluginName = bad;
    EXPECT_FALSE(client->GetInstanceAgentPlugin(common::Context{}, get).ok()) << bad;

    ListInstanceAgentPluginsRequest list;
    list.InstanceagentId = bad;
    list.CompartmentId = "c";
    EXPECT_FALSE(client->ListInstanceAgentPlugins(common::Context{}, list).ok()) << bad;
  }
  // Missing mandatory values are refused as well.
  auto r = Report("i-1");
  r.AvailabilityDomain.reset();
  EXPECT_FALSE(client->UpdateAgentPluginDetails(common::Context{}, r).ok());
  EXPECT_TRUE(dispatcher->requests.empty());
}

TEST_F(PluginClientTest, ServiceErrorKeepsRawResponse) {
  dispatcher->response = net::Response{401, "HTTP/1.1 401 Unauthorized", {}, R"({"code":"NotAuthenticated","message":"bad sig"})"};
  dispatcher->response.headers.Set("Content-Type", "application/json");
  dispatcher->response.headers.Set("hux-request-id", "rid-401");
  auto out = client->UpdateAgentPluginDetails(common::Context{}, Report("i-1"));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.Error->Is(common::kServiceErrorKind));
  EXPECT_EQ(out.Error->code(), 401);
  ASSERT_TRUE(out.ServiceError.has_value());
  EXPECT_EQ(out.ServiceError->Code, "NotAuthenticated");
  EXPECT_EQ(out.ServiceError->Message, "bad sig");
  EXPECT_EQ(out.ServiceError->HuxRequestID, "rid-401");
  ASSERT_TRUE(out.Response.RawResponse.has_value());
  EXPECT_EQ(out.Response.RawResponse->status, 401);
  EXPECT_FALSE(out.Response.HuxRequestId.has_value());  // only the raw answer on error

  // A transport failure has no answer at all; one attempt only.
  dispatcher->requests.clear();
  dispatcher->error = base::Error("connection refused").WithKind(std::string(net::kTransportError));
  out = client->UpdateAgentPluginDetails(common::Context{}, Report("i-1"));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.Error->Is(net::kTransportError));
  EXPECT_FALSE(out.Response.RawResponse.has_value());
  EXPECT_FALSE(out.ServiceError.has_value());
  EXPECT_EQ(dispatcher->requests.size(), 1u);
}

TEST_F(PluginClientTest, AnswersBelow400OtherThan204AreNotErrors) {
  dispatcher->response = net::Response{200, "HTTP/1.1 200 OK", {}, "not json at all"};
  auto out = client->UpdateAgentPluginDetails(common::Context{}, Report("i-1"));
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.Response.RawResponse->status, 200);
}

TEST_F(PluginClientTest, ListQueryAndAnswer) {
  dispatcher->response = net::Response{200, "HTTP/1.1 200 OK", {}, R"([
    {"name":"vcn","status":"RUNNING","timeLastUpdatedUtc":"2024-01-02T03:04:05.5Z"},
    {"NAME":"osms","status":"STOPPED","timeLastUpdatedUtc":null,"extra":1}])"};
  dispatcher->response.headers.Set("hux-next-page", "page-2");
  ListInstanceAgentPluginsRequest req;
  req.CompartmentId = "c1";
  req.InstanceagentId = "ia-1";
  req.SortOrder = "";
  req.SortBy = "DISPLAYNAME";
  req.Limit = 0;
  req.Status = "";
  auto out = client->ListInstanceAgentPlugins(common::Context{}, req);
  ASSERT_TRUE(out.ok()) << out.Error->message();
  const net::Request sent = OnlyRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/20180530/instanceagents/ia-1/plugins?compartmentId=c1&limit=0&sortBy=DISPLAYNAME");
  EXPECT_EQ(sent.headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(sent.body.empty());
  ASSERT_EQ(out.Response.Items.size(), 2u);
  EXPECT_EQ(out.Response.Items[0].Name, "vcn");
  EXPECT_EQ(out.Response.Items[0].Status, "RUNNING");
  ASSERT_TRUE(out.Response.Items[0].TimeLastUpdatedUtc.has_value());
  EXPECT_EQ(common::FormatSDKTime(*out.Response.Items[0].TimeLastUpdatedUtc), "2024-01-02T03:04:05.5Z");
  EXPECT_EQ(out.Response.Items[1].Name, "osms");  // keys matched ignoring case
  EXPECT_FALSE(out.Response.Items[1].TimeLastUpdatedUtc.has_value());
  EXPECT_EQ(out.Response.HuxNextPage, "page-2");

  // A body that is not a list, or an empty one, is an error that still carries the answer.
  for (const std::string body : {"", R"({"name":"x"})", R"([{"name":5}])"}) {
    dispatcher->response.body = body;
    auto bad = client->ListInstanceAgentPlugins(common::Context{}, req);
    EXPECT_FALSE(bad.ok()) << body;
    EXPECT_TRUE(bad.Response.RawResponse.has_value()) << body;
    EXPECT_TRUE(bad.Response.Items.empty()) << body;
  }
}

TEST_F(PluginClientTest, GetPathAndAnswer) {
  dispatcher->response = net::Response{
      200, "HTTP/1.1 200 OK", {}, R"({"name":"vcn","status":"INVALID","timeLastUpdatedUtc":"2024-01-02T03:04:05+02:00","message":"m"})"};
  dispatcher->response.headers.Set("hux-request-id", "rid");
  GetInstanceAgentPluginRequest req;
  req.InstanceagentId = "ia 1";
  req.CompartmentId = "c1";
  req.PluginName = "vcn";
  auto out = client->GetInstanceAgentPlugin(common::Context{}, req);
  ASSERT_TRUE(out.ok()) << out.Error->message();
  EXPECT_EQ(OnlyRequest().target, "/20180530/instanceagents/ia%201/plugins/vcn?compartmentId=c1");
  const InstanceAgentPlugin& p = out.Response.InstanceAgentPlugin;
  EXPECT_EQ(p.Name, "vcn");
  EXPECT_EQ(p.Status, "INVALID");
  EXPECT_EQ(p.Message, "m");
  ASSERT_TRUE(p.TimeLastUpdatedUtc.has_value());
  EXPECT_EQ(common::FormatSDKTime(*p.TimeLastUpdatedUtc), "2024-01-02T01:04:05Z");
  EXPECT_EQ(out.Response.HuxRequestId, "rid");

  dispatcher->response = net::Response{404, "HTTP/1.1 404 Not Found", {}, R"({"code":"NotFound","message":"no"})"};
  out = client->GetInstanceAgentPlugin(common::Context{}, req);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.ServiceError->Code, "NotFound");
  EXPECT_EQ(out.Response.RawResponse->status, 404);
}

TEST_F(PluginClientTest, RequestPolicyIsUsedWhenGiven) {
  dispatcher->response = net::Response{500, "HTTP/1.1 500 Internal Server Error", {}, ""};
  auto r = Report("i-1");
  common::RetryPolicy policy;
  policy.MaximumNumberAttempts = 3;
  policy.ShouldRetryOperation = [](const common::AttemptOutcome& o) { return o.Error != nullptr; };
  policy.NextDuration = [](const common::AttemptOutcome&) { return base::Duration::zero(); };
  r.RequestMetadata.RetryPolicy = policy;
  auto out = client->UpdateAgentPluginDetails(common::Context{}, r);
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(dispatcher->requests.size(), 3u);
  EXPECT_EQ(out.Response.RawResponse->status, 500);
}

}  // namespace
}  // namespace instanceagent
