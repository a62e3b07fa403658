/*
 * Gives typed access to the plugin operations of an instance agent service: read one plugin, list
 * them and send an update. Each operation hands its request record, a method, a path template and
 * a fill function to Run, which builds the HTTP request, makes the signed call under the retry
 * policy and returns an outcome holding either the filled response or the error. A client must
 * have its configuration provider set first, because that step supplies the host;
 * NewPluginClientWithConfigurationProvider does this for its callers.
 */
#include "agent/veltra/instanceagent/client.h"

#include <fmt/format.h>

#include "sdk/common/log.h"
#include "sdk/common/mapping.h"
#include "sdk/common/regions.h"

namespace instanceagent {

namespace {

// Three public accessors return this one list, so a value added here appears in all three. The
// static is built once, on first use, and the references handed out stay valid until the program
// ends.
const std::vector<std::string>& PluginStatusValues() {
  static const std::vector<std::string> v{"RUNNING", "STOPPED", "NOT_SUPPORTED", "INVALID"};
  return v;
}
const std::vector<std::string>& SortByValues() {
  static const std::vector<std::string> v{"TIMECREATED", "DISPLAYNAME"};
  return v;
}
const std::vector<std::string>& SortOrderValues() {
  static const std::vector<std::string> v{"ASC", "DESC"};
  return v;
}

// Makes an absent value an explicit JSON null, for fields that are written even when they have no
// value.
nlohmann::json OptionalText(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A missing key leaves `out` as it was, while an explicit null clears it. A value that cannot be
// read as a time is an error and leaves `out` untouched. The callers here pass a field of a new
// record, so missing and null both end as an absent time.
base::Status ReadTime(const nlohmann::json& object, std::string_view key, std::optional<common::SDKTime>& out) {
  const nlohmann::json* v = common::JSONMember(object, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  auto t = common::SDKTimeFromJSON(*v);
  if (!t) return base::Fail(t.error());
  out = *t;
  return {};
}

// Builds the request: the default request and the record's fields; nothing is sent on error.
template <typename Request>
base::Result<net::Request> BuildRequest(const common::BaseClient& client, const Request& record, std::string method,
                                        std::string path) {
  // The path still holds its placeholders, such as "{pluginName}"; the record's HTTPRequest fills
  // them in.
  net::Request request = common::MakeDefaultHTTPRequest(std::move(method), std::move(path), *client.Clock);
  if (auto st = record.HTTPRequest(request); !st) return base::Fail(st.error());
  return request;
}

// Runs one operation under the request's policy (none: one attempt). `fill` reads the answer
// into the record; the raw answer is kept in every case.
template <typename Response, typename Request, typename Fill>
OperationOutcome<Response> Run(const PluginClient& client, const common::Context& ctx, const Request& record,
                               std::string_view method, std::string_view path, Fill fill) {
  const common::RetryPolicy policy = record.RequestMetadata.RetryPolicy.value_or(common::NoRetryPolicy());
  std::optional<common::servicefailure> service_error;
  // The lambda captures the locals of Run by reference, so it must not be kept beyond this call.
  common::Operation op = [&](const common::Context& c) -> common::OperationResult {
    auto response = std::make_shared<Response>();
    // Clears what an earlier attempt left. Otherwise a service error from the first attempt could
    // be reported together with a different failure, such as a transport error, from the last one.
    service_error.reset();
    // The request is built anew for each attempt from the unchanged record, so no attempt sends an
    // object that an earlier one has already used.
    auto request = BuildRequest(client, record, std::string(method), std::string(path));
    if (!request) return {response, request.error()};
    common::CallResult call = client.CallWithDetails(c, *request, common::ClientCallDetails{client.Signer});
    // Stored before the error check, so a refused call still carries its answer to the caller.
    response->RawResponse = std::move(call.Response);
    if (!call.ok()) {
      service_error = std::move(call.ServiceError);
      return {response, std::move(call.Error)};
    }
    // An answer that arrived but could not be read becomes an error without a ServiceError, as
    // that is set only when the call itself failed.
    if (auto st = fill(*response->RawResponse, *response); !st) return {response, st.error()};
    return {response, std::nullopt};
  };
  common::OperationResult result = common::Retry(ctx, op, policy);
  OperationOutcome<Response> out;
  // The retry loop hands the response back through its base type. The cast gives null when there
  // is no response of this type, and both uses below test for that.
  auto* typed = dynamic_cast<Response*>(result.Response.get());
  if (result.Error) {
    out.Error = std::move(result.Error);
    out.ServiceError = std::move(service_error);
    // Only the raw answer is passed on. Fields that the fill function had already set before it
    // failed are dropped, so the caller never gets a half-read record.
    if (typed != nullptr) out.Response.RawResponse = std::move(typed->RawResponse);
    return out;
  }
  if (typed != nullptr) out.Response = std::move(*typed);
  return out;
}

}  // namespace

const std::vector<std::string>& GetInstanceAgentPluginStatusEnumValues() { return PluginStatusValues(); }
const std::vector<std::string>& GetInstanceAgentPluginSummaryStatusEnumValues() { return PluginStatusValues(); }
const std::vector<std::string>& GetListInstanceAgentPluginsStatusEnumValues() { return PluginStatusValues(); }
const std::vector<std::string>& GetListInstanceAgentPluginsSortByEnumValues() { return SortByValues(); }
const std::vector<std::string>& GetListInstanceAgentPluginsSortOrderEnumValues() { return SortOrderValues(); }
const std::vector<std::string>& GetInstanceAgentCommandExecutionDeliveryStateEnumValues() {
  static const std::vector<std::string> v{"VISIBLE", "PENDING", "ACKED", "ACKED_CANCELED", "EXPIRED"};
  return v;
}
// Kept apart from the execution list above because a command has no "ACKED_CANCELED" state.
const std::vector<std::string>& GetInstanceAgentCommandDeliveryStateEnumValues() {
  static const std::vector<std::string> v{"VISIBLE", "PENDING", "ACKED", "EXPIRED"};
  return v;
}
const std::vector<std::string>& GetInstanceAgentCommandExecutionLifecycleStateEnumValues() {
  static const std::vector<std::string> v{"ACCEPTED", "IN_PROGRESS", "SUCCEEDED", "FAILED", "TIMED_OUT", "CANCELED"};
  return v;
}
const std::vector<std::string>& GetInstanceAgentListSortByEnumValues() { return SortByValues(); }
const std::vector<std::string>& GetInstanceAgentListSortOrderEnumValues() { return SortOrderValues(); }

// Name, version and status are written even when absent, as null, whereas the update time and
// message are left out. A plugin with only the name "a" gives
// {"name":"a","status":null,"version":null}.
nlohmann::json ToJSON(const Plugin& plugin) {
  nlohmann::json o = nlohmann::json::object();
  o["name"] = OptionalText(plugin.Name);
  o["version"] = OptionalText(plugin.Version);
  o["status"] = OptionalText(plugin.Status);
  if (plugin.LastUpdateTime) o["lastUpdateTime"] = common::ToJSON(*plugin.LastUpdateTime);
  if (plugin.Message) o["message"] = *plugin.Message;
  return o;
}

nlohmann::json ToJSON(const UpdateAgentPluginDetails& details) {
  nlohmann::json o = nlohmann::json::object();
  // An absent list and an empty one differ on the wire: the first gives {}, the second
  // {"plugins":[]}.
  if (details.Plugins) {
    nlohmann::json list = nlohmann::json::array();
    for (const Plugin& p : *details.Plugins) list.push_back(ToJSON(p));
    o["plugins"] = std::move(list);
  }
  return o;
}

base::Result<InstanceAgentPlugin> InstanceAgentPluginFromJSON(const nlohmann::json& value) {
  // A null value is refused here too, so a plugin answer of null is an error and not an empty
  // plugin.
  if (!value.is_object()) return base::Fail(fmt::format("json: cannot read {} into an InstanceAgentPlugin", value.type_name()));
  InstanceAgentPlugin p;
  if (auto st = common::ReadJSONString(value, "name", p.Name); !st) return base::Fail(st.error());
  if (auto st = common::ReadJSONString(value, "status", p.Status); !st) return base::Fail(st.error());
  if (auto st = ReadTime(value, "timeLastUpdatedUtc", p.TimeLastUpdatedUtc); !st) return base::Fail(st.error());
  if (auto st = common::ReadJSONString(value, "message", p.Message); !st) return base::Fail(st.error());
  return p;
}

base::Result<InstanceAgentPluginSummary> InstanceAgentPluginSummaryFromJSON(const nlohmann::json& value) {
  if (!value.is_object()) {
    return base::Fail(fmt::format("json: cannot read {} into an InstanceAgentPluginSummary", value.type_name()));
  }
  InstanceAgentPluginSummary p;
  if (auto st = common::ReadJSONString(value, "name", p.Name); !st) return base::Fail(st.error());
  if (auto st = common::ReadJSONString(value, "status", p.Status); !st) return base::Fail(st.error());
  if (auto st = ReadTime(value, "timeLastUpdatedUtc", p.TimeLastUpdatedUtc); !st) return base::Fail(st.error());
  return p;
}

// The names given to Path must match the placeholders in the operation's template:
// "instanceagentId" and "pluginName" here. The first field that cannot be written ends the work
// with its error, and the request is then not sent.
base::Status GetInstanceAgentPluginRequest::HTTPRequest(net::Request& request) const {
  common::RequestMarshaller m(request, "GetInstanceAgentPluginRequest");
  if (auto st = m.Path("InstanceagentId", "instanceagentId", InstanceagentId); !st) return st;
  if (auto st = m.Query("CompartmentId", "compartmentId", CompartmentId, true); !st) return st;
  if (auto st = m.Path("PluginName", "pluginName", PluginName); !st) return st;
  if (auto st = m.Header("HuxRequestId", "hux-request-id", HuxRequestId, false); !st) return st;
  return m.Finish();
}

base::Status ListInstanceAgentPluginsRequest::HTTPRequest(net::Request& request) const {
  common::RequestMarshaller m(request, "ListInstanceAgentPluginsRequest");
  if (auto st = m.Query("CompartmentId", "compartmentId", CompartmentId, true); !st) return st;
  if (auto st = m.Path("InstanceagentId", "instanceagentId", InstanceagentId); !st) return st;
  if (auto st = m.Header("HuxRequestId", "hux-request-id", HuxRequestId, false); !st) return st;
  if (auto st = m.Query("Status", "status", Status, false, true); !st) return st;
  if (auto st = m.Query("Page", "page", Page, false); !st) return st;
  // The number is turned into text because the query fields are passed as optional strings. An
  // absent limit stays absent, while a limit of 0 is passed as "0".
  const std::optional<std::string> limit = Limit ? std::optional<std::string>(std::to_string(*Limit)) : std::nullopt;
  if (auto st = m.Query("Limit", "limit", limit, false); !st) return st;
  if (auto st = m.Query("SortBy", "sortBy", SortBy, false, true); !st) return st;
  if (auto st = m.Query("SortOrder", "sortOrder", SortOrder, false, true); !st) return st;
  if (auto st = m.Query("Name", "name", Name, false); !st) return st;
  return m.Finish();
}

// The template of this operation has the placeholder "{instanceId}", not the "{instanceagentId}"
// of the two read operations. The plugin details travel as the JSON body built by ToJSON.
base::Status UpdateAgentPluginDetailsRequest::HTTPRequest(net::Request& request) const {
  common::RequestMarshaller m(request, "UpdateAgentPluginDetailsRequest");
  if (auto st = m.Path("InstanceId", "instanceId", InstanceId); !st) return st;
  if (auto st = m.Query("AvailabilityDomain", "availabilityDomain", AvailabilityDomain, true); !st) return st;
  if (auto st = m.Query("CompartmentId", "compartmentId", CompartmentId, true); !st) return st;
  if (auto st = m.JSONBody("UpdateAgentPluginDetails", ToJSON(Details)); !st) return st;
  if (auto st = m.Header("IfMatch", "if-match", IfMatch, false); !st) return st;
  if (auto st = m.Header("HuxRequestId", "hux-request-id", HuxRequestId, false); !st) return st;
  return m.Finish();
}

// Overwrites the host with the endpoint for this region, so a host the caller set earlier is lost.
// A caller who wants a host of its own must set it after this call.
void PluginClient::SetRegion(std::string_view region) {
  Host = common::StringToRegion(region).EndpointForTemplate("instance-agent", kEndpointTemplate);
}

base::Status PluginClient::setConfigurationProvider(std::shared_ptr<common::ConfigurationProvider> provider) {
  if (!provider) return base::Fail("can not create client, bad configuration: provider is nil");
  // Both checks run before any field changes, so a refused provider leaves the client with its
  // earlier host and configuration.
  if (auto st = common::IsConfigurationProviderValid(*provider); !st) return st;
  // A provider without a region leaves the host empty; the caller may set it.
  auto region = provider->Region();
  SetRegion(region ? *region : std::string());
  // The move comes last because the region is read through the same pointer above.
  config = std::move(provider);
  return {};
}

OperationOutcome<GetInstanceAgentPluginResponse> PluginClient::GetInstanceAgentPlugin(
    const common::Context& ctx, const GetInstanceAgentPluginRequest& request) const {
  return Run<GetInstanceAgentPluginResponse>(
      *this, ctx, request, "GET", "/instanceagents/{instanceagentId}/plugins/{pluginName}",
      [](const net::Response& raw, GetInstanceAgentPluginResponse& out) -> base::Status {
        out.HuxRequestId = common::ResponseHeader(raw, "hux-request-id");
        auto body = common::ParseJSONBody(raw);
        if (!body) return base::Fail(body.error());
        auto plugin = InstanceAgentPluginFromJSON(*body);
        if (!plugin) return base::Fail(plugin.error());
        out.InstanceAgentPlugin = std::move(*plugin);
        return {};
      });
}

OperationOutcome<ListInstanceAgentPluginsResponse> PluginClient::ListInstanceAgentPlugins(
    const common::Context& ctx, const ListInstanceAgentPluginsRequest& request) const {
  return Run<ListInstanceAgentPluginsResponse>(
      *this, ctx, request, "GET", "/instanceagents/{instanceagentId}/plugins",
      [](const net::Response& raw, ListInstanceAgentPluginsResponse& out) -> base::Status {
        out.HuxRequestId = common::ResponseHeader(raw, "hux-request-id");
        // One call fetches one page. The value of this header is what the caller passes as Page in
        // the next request to continue the list.
        out.HuxNextPage = common::ResponseHeader(raw, "hux-next-page");
        auto body = common::ParseJSONBody(raw);
        if (!body) return base::Fail(body.error());
        // A null body counts as an empty list and succeeds; another value that is not an array is
        // an error.
        if (body->is_null()) return {};
        if (!body->is_array()) {
          return base::Fail(fmt::format("json: cannot read {} into a list of InstanceAgentPluginSummary", body->type_name()));
        }
        for (const auto& item : *body) {
          auto summary = InstanceAgentPluginSummaryFromJSON(item);
          // One unreadable item, a null among them, fails the whole operation, so the caller never
          // takes a shortened list for a complete one.
          if (!summary) return base::Fail(summary.error());
          out.Items.push_back(std::move(*summary));
        }
        return {};
      });
}

OperationOutcome<UpdateAgentPluginDetailsResponse> PluginClient::UpdateAgentPluginDetails(
    const common::Context& ctx, const UpdateAgentPluginDetailsRequest& request) const {
  return Run<UpdateAgentPluginDetailsResponse>(
      *this, ctx, request, "PUT", "/instanceagent/plugin/{instanceId}",
      [](const net::Response& raw, UpdateAgentPluginDetailsResponse& out) -> base::Status {
        // Only the request id is read; a body in the answer is not parsed and stays available in
        // the raw response.
        out.HuxRequestId = common::ResponseHeader(raw, "hux-request-id");
        return {};
      });
}

base::Result<std::shared_ptr<PluginClient>> NewPluginClientWithConfigurationProvider(
    std::shared_ptr<common::ConfigurationProvider> provider) {
  // The pointer is copied here, not moved, because it is needed again for setConfigurationProvider
  // below.
  auto base_client = common::NewClientWithConfig(provider);
  if (!base_client) return base::Fail(base_client.error());
  auto client = std::make_shared<PluginClient>();
  // Only the base part of the client is replaced. This has to come before the base path and the
  // provider are set, so that the assignment cannot overwrite them.
  static_cast<common::BaseClient&>(*client) = std::move(*base_client);
  client->BasePath = std::string(kBasePath);
  // Checks the provider and derives the host from its region. On failure the half-built client is
  // released and only the error is returned.
  if (auto st = client->setConfigurationProvider(std::move(provider)); !st) return base::Fail(st.error());
  return client;
}

}  // namespace instanceagent
