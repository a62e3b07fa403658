// The client of the platform's instance-agent service (API version "20180530"): list and get
// the plugins the service knows for an instance agent, and report the agent's plugin
// statuses. Built on the generic service client; requests are signed with the credentials of
// the configuration provider the client was made with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "agent/veltra/instanceagent/plugin.h"
#include "net/http.h"
#include "sdk/common/client.h"
#include "sdk/common/sdktime.h"

namespace instanceagent {

inline constexpr std::string_view kBasePath = "20180530";
// Scheme, service prefix, region and the realm's second-level domain.
inline constexpr std::string_view kEndpointTemplate = "https://instance-agent.{region}.veltra.{secondLevelDomain}";

// Status values of the service's plugin records and of the list filter.
using InstanceAgentPluginStatusEnum = std::string;
using InstanceAgentPluginSummaryStatusEnum = std::string;
using ListInstanceAgentPluginsStatusEnum = std::string;
using ListInstanceAgentPluginsSortByEnum = std::string;
using ListInstanceAgentPluginsSortOrderEnum = std::string;

inline constexpr std::string_view InstanceAgentPluginStatusRunning = "RUNNING";
inline constexpr std::string_view InstanceAgentPluginStatusStopped = "STOPPED";
inline constexpr std::string_view InstanceAgentPluginStatusNotSupported = "NOT_SUPPORTED";
inline constexpr std::string_view InstanceAgentPluginStatusInvalid = "INVALID";
inline constexpr std::string_view ListInstanceAgentPluginsSortByTimecreated = "TIMECREATED";
inline constexpr std::string_view ListInstanceAgentPluginsSortByDisplayname = "DISPLAYNAME";
inline constexpr std::string_view ListInstanceAgentPluginsSortOrderAsc = "ASC";
inline constexpr std::string_view ListInstanceAgentPluginsSortOrderDesc = "DESC";

// The value sets of each enumeration, in the service's order.
const std::vector<std::string>& GetInstanceAgentPluginStatusEnumValues();
const std::vector<std::string>& GetInstanceAgentPluginSummaryStatusEnumValues();
const std::vector<std::string>& GetListInstanceAgentPluginsStatusEnumValues();
const std::vector<std::string>& GetListInstanceAgentPluginsSortByEnumValues();
const std::vector<std::string>& GetListInstanceAgentPluginsSortOrderEnumValues();
// Value sets of the service's command and plugin-catalogue records (no operation here uses
// them).
const std::vector<std::string>& GetInstanceAgentCommandExecutionDeliveryStateEnumValues();
const std::vector<std::string>& GetInstanceAgentCommandDeliveryStateEnumValues();
const std::vector<std::string>& GetInstanceAgentCommandExecutionLifecycleStateEnumValues();
const std::vector<std::string>& GetInstanceAgentListSortByEnumValues();
const std::vector<std::string>& GetInstanceAgentListSortOrderEnumValues();

// Per-request settings that are not sent.
struct RequestMetadata {
  std::optional<common::RetryPolicy> RetryPolicy;
};

// Body records.
struct UpdateAgentPluginDetails {
  std::optional<std::vector<Plugin>> Plugins;
};

struct InstanceAgentPlugin {
  std::optional<std::string> Name;
  InstanceAgentPluginStatusEnum Status;
  std::optional<common::SDKTime> TimeLastUpdatedUtc;
  std::optional<std::string> Message;
  bool operator==(const InstanceAgentPlugin&) const = default;
};

struct InstanceAgentPluginSummary {
  std::optional<std::string> Name;
  InstanceAgentPluginSummaryStatusEnum Status;
  std::optional<common::SDKTime> TimeLastUpdatedUtc;
  bool operator==(const InstanceAgentPluginSummary&) const = default;
};

// JSON forms of the body records (mandatory keys always written, absent optional ones left
// out) and readers of the answers.
nlohmann::json ToJSON(const Plugin& plugin);
nlohmann::json ToJSON(const UpdateAgentPluginDetails& details);
base::Result<InstanceAgentPlugin> InstanceAgentPluginFromJSON(const nlohmann::json& value);
base::Result<InstanceAgentPluginSummary> InstanceAgentPluginSummaryFromJSON(const nlohmann::json& value);

// Request records.
struct GetInstanceAgentPluginRequest {
  std::optional<std::string> InstanceagentId;  // path "instanceagentId", mandatory
  std::optional<std::string> CompartmentId;    // query "compartmentId", mandatory
  std::optional<std::string> PluginName;       // path "pluginName", mandatory
  std::optional<std::string> HuxRequestId;     // header "hux-request-id", generated when absent
  instanceagent::RequestMetadata RequestMetadata;

  base::Status HTTPRequest(net::Request& request) const;
};

struct ListInstanceAgentPluginsRequest {
  std::optional<std::string> CompartmentId;    // query "compartmentId", mandatory
  std::optional<std::string> InstanceagentId;  // path "instanceagentId", mandatory
  std::optional<std::string> HuxRequestId;     // header "hux-request-id", generated when absent
  std::optional<ListInstanceAgentPluginsStatusEnum> Status;        // omitted when empty
  std::optional<std::string> Page;
  std::optional<int> Limit;
  std::optional<ListInstanceAgentPluginsSortByEnum> SortBy;        // omitted when empty
  std::optional<ListInstanceAgentPluginsSortOrderEnum> SortOrder;  // omitted when empty
  std::optional<std::string> Name;
  instanceagent::RequestMetadata RequestMetadata;

  base::Status HTTPRequest(net::Request& request) const;
};

struct UpdateAgentPluginDetailsRequest {
  std::optional<std::string> InstanceId;          // path "instanceId", mandatory
  std::optional<std::string> AvailabilityDomain;  // query "availabilityDomain", mandatory
  std::optional<std::string> CompartmentId;       // query "compartmentId", mandatory
  instanceagent::UpdateAgentPluginDetails Details;  // JSON body
  std::optional<std::string> IfMatch;             // header "if-match"
  std::optional<std::string> HuxRequestId;        // header "hux-request-id", generated when absent
  instanceagent::RequestMetadata RequestMetadata;

  base::Status HTTPRequest(net::Request& request) const;
};

// Response records. RawResponse is the HTTP answer whenever one came, also with an error.
struct GetInstanceAgentPluginResponse final : common::OperationResponse {
  std::optional<net::Response> RawResponse;
  instanceagent::InstanceAgentPlugin InstanceAgentPlugin;  // the body
  std::optional<std::string> HuxRequestId;
  const net::Response* HTTPResponse() const override { return RawResponse ? &*RawResponse : nullptr; }
};

struct ListInstanceAgentPluginsResponse final : common::OperationResponse {
  std::optional<net::Response> RawResponse;
  std::vector<InstanceAgentPluginSummary> Items;
  std::optional<std::string> HuxRequestId;
  std::optional<std::string> HuxNextPage;
  const net::Response* HTTPResponse() const override { return RawResponse ? &*RawResponse : nullptr; }
};

struct UpdateAgentPluginDetailsResponse final : common::OperationResponse {
  std::optional<net::Response> RawResponse;
  std::optional<std::string> HuxRequestId;
  const net::Response* HTTPResponse() const override { return RawResponse ? &*RawResponse : nullptr; }
};

// What an operation gives: the response record (holding only the raw answer when there is an
// error) and the error, absent on success. A service error (400-599) has kind
// common::kServiceErrorKind; ServiceError then carries its code and message.
template <typename R>
struct OperationOutcome {
  R Response;
  std::optional<base::Error> Error;
  std::optional<common::servicefailure> ServiceError;
  bool ok() const { return !Error.has_value(); }
};

// The instance-agent client. A plain value like BaseClient: keep it in a std::shared_ptr and
// share that; `HTTPClient` (inherited) is the dispatcher, a net::HTTPClient unless replaced,
// whose transport (trust store) can be changed in place with SetOptions.
struct PluginClient : common::BaseClient {
  // The provider the client was made with (shared, not owned).
  std::shared_ptr<common::ConfigurationProvider> config;

  // Host becomes the instance-agent endpoint of the region (short keys are resolved).
  void SetRegion(std::string_view region);
  std::shared_ptr<common::ConfigurationProvider> ConfigurationProvider() const { return config; }

  OperationOutcome<GetInstanceAgentPluginResponse> GetInstanceAgentPlugin(
      const common::Context& ctx, const GetInstanceAgentPluginRequest& request) const;
  OperationOutcome<ListInstanceAgentPluginsResponse> ListInstanceAgentPlugins(
      const common::Context& ctx, const ListInstanceAgentPluginsRequest& request) const;
  OperationOutcome<UpdateAgentPluginDetailsResponse> UpdateAgentPluginDetails(
      const common::Context& ctx, const UpdateAgentPluginDetailsRequest& request) const;

  // Validates the provider again, takes its region (an error leaves it empty) and keeps it.
  base::Status setConfigurationProvider(std::shared_ptr<common::ConfigurationProvider> provider);
};

// The service client over `provider` (validated), base path "20180530", host from the
// provider's region.
base::Result<std::shared_ptr<PluginClient>> NewPluginClientWithConfigurationProvider(
    std::shared_ptr<common::ConfigurationProvider> provider);

}  // namespace instanceagent
