// The client of the platform's metadata service: the instance document with its 60-second
// cache and its version-2 to version-1 fallback, the development file that replaces the
// service, and the desired-state answers built on the document's agent section.
//
// No client takes a lock: callers that share one client between threads serialise their
// calls (the agent's plugin checks and reports share its client under a lock of the agent's).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "net/http.h"

namespace instancemetadata {

enum class DesiredState : int { Enable = 0, Disable = 1, Unknown = 2 };

// "Enable", "Disable", "Unknown"; any other value "unknown state: N".
std::string String(DesiredState s);

// Documents (and development files) longer than this are refused.
inline constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;

struct PluginsConfig {
  std::string Name;          // name: the plugin's public name
  std::string DesiredState;  // desiredState: "ENABLED" or "DISABLED"; anything else is ignored

  bool operator==(const PluginsConfig&) const = default;
};

struct AgentConfig {
  bool MonitoringDisabled = false;                          // monitoringDisabled
  bool ManagementDisabled = false;                          // managementDisabled
  bool AllPluginsDisabled = false;                          // allPluginsDisabled
  std::vector<instancemetadata::PluginsConfig> PluginsConfig;  // pluginsConfig

  bool operator==(const AgentConfig&) const = default;
};

struct RegionInfo {
  std::string RealmKey;              // realmKey
  std::string RealmDomainComponent;  // realmDomainComponent
  std::string RegionKey;             // regionKey
  std::string RegionIdentifier;      // regionIdentifier

  bool operator==(const RegionInfo&) const = default;
};

struct InstanceMetadata {
  std::string AvailabilityDomain;   // availabilityDomain
  std::string FaultDomain;          // faultDomain
  std::string CompartmentID;        // compartmentId
  std::string ID;                   // id
  std::string Image;                // image
  std::string Region;               // region
  std::string CanonicalRegionName;  // canonicalRegionName
  std::string Shape;                // shape
  std::string State;                // state
  std::string InstancePoolID;       // instancePoolId
  std::string DedicatedVmHostId;    // dedicatedVmHostId
  std::string DisplayName;          // displayName
  std::string HostName;             // hostname
  std::optional<instancemetadata::AgentConfig> AgentConfig;  // agentConfig
  std::optional<instancemetadata::RegionInfo> RegionInfo;    // regionInfo
  std::map<std::string, std::string> FreeformTags;           // freeformTags
  std::string VeltraAdName;                                  // veltraAdName

  bool operator==(const InstanceMetadata&) const = default;
};

struct IdentityMetadata {
  std::string CertPem;                  // cert.pem
  std::string IntermediatePem;          // intermediate.pem
  std::string KeyPem;                   // key.pem
  std::string CustomerCABundlePem;      // customer-ca-bundle.pem
  std::string IdentityCABundlePem;      // identity-ca-bundle.pem
  std::string InternalCABundlePem;      // internal-ca-bundle.pem
  std::string TransitionalCABundlePem;  // transitional-ca-bundle.pem

  bool operator==(const IdentityMetadata&) const = default;
};

// Decodes one JSON document over `record`, all or nothing: keys are matched exactly, unknown
// keys are ignored, a missing key or a null plain value keeps the member, null clears an
// optional object, a list or the tag table, and tag entries accumulate. A document that is
// not one JSON object, or a value of the wrong type, is an error and leaves `record` as it
// was. Error texts never quote the document (the identity document holds a private key).
base::Status Decode(std::string_view json, InstanceMetadata& record);
base::Status Decode(std::string_view json, IdentityMetadata& record);

// The public name under which the agent section lists a plugin identifier; empty when the
// identifier is not one of the fifteen known plugins.
std::string_view PluginPublicName(std::string_view plugin_id);

// True when the Selfheal program exists (any successful status query). A failed query logs
// "error at Selfheal Linux check: <error>". The first form checks base::Settings'
// selfheal_program.
bool IsSelfhealLinux();
bool IsSelfhealLinux(const std::string& program);

// Where a client finds the service and what it sends there.
struct Options {
  std::string base_url;        // "http://169.254.169.254"; the version prefix is appended
  std::string bearer_value;    // the marker word of version-2 requests; never logged
  std::string metadata_file;   // the -metadata-config file; when set, no request is sent
  std::string selfheal_program = "/usr/sbin/selfheal";
  base::Clock* clock = &base::RealClock();
  // Sends the requests. NewClient gives each client a transport of its own: plain http, no
  // proxy, no redirects, 10 s for the whole exchange, answers up to kMaxDocumentBytes.
  std::shared_ptr<net::HTTPRequestDispatcher> http;

  // From base::Settings and the -metadata-config flag, with the process's real clock and
  // no dispatcher yet.
  static Options FromProcess();
};

// The bytes of a document and the error of getting them. Both can be present: a refresh
// that failed after an earlier success gives the stale document with the refresh's error.
struct Document {
  std::string bytes;
  std::optional<base::Error> error;
};

// Caching and version fallback shared by the instance and identity clients.
class BaseClient {
 public:
  // `imdsEndpoint` is the document's relative location ("instance/", "identity/").
  BaseClient(std::string imdsEndpoint, Options options);
  virtual ~BaseClient() = default;

  // File mode: the development file, read again on every call. Otherwise the cached bytes
  // while they are fresh (60 s after the fetch), else a refresh.
  Document Get();

  // From BeginPass to EndPass a failed refresh is not tried again: every later Get answers as
  // that failure did (the stale document, if any, with the error), so a metadata service that
  // fails or is slow costs one try in a pass, not one per getter. Outside a pass every Get of
  // an expired cache tries the service.
  void BeginPass();
  void EndPass();

  const Options& options() const { return options_; }
  // "<base>/hux/v2/<imdsEndpoint>" and "<base>/hux/v1/<imdsEndpoint>".
  std::string v2Location() const;
  std::string v1Location() const;
  // Where the document comes from, for error lines: "metadata file PATH" or the version-2
  // location.
  std::string source() const;

  // The error of the last Get that could not give a usable document (it could not be read or
  // fetched and none was kept, or it did not decode), named with its source; none once a Get
  // succeeds again. Asks nothing.
  const std::optional<base::Error>& Problem() const { return problem_; }

 protected:
  // Version 2, then version 1 when version 2 fails for any reason. On success the body is
  // cached for 60 s; on failure the cache is left as it was.
  base::Status refreshMetadata();
  // One request against one version; an answer other than 200 is an error carrying the
  // status as its code.
  base::Result<net::Response> v2EndpointGet();
  base::Result<net::Response> v1EndpointGet();
  // Reads the development file (a regular file of at most kMaxDocumentBytes); a success is
  // kept in `metadata` and served, with the error, when a later read fails.
  Document fromFile(const std::string& path);
  // Records the outcome of a Get: the error (named with the source) or none. A line is
  // logged only when the error differs from the last one logged, so a broken document is
  // named once, not at every getter call, and again after it was fixed and broke anew.
  // `log` false: the error was logged where it arose (reading the file, fetching).
  void noteProblem(const std::optional<base::Error>& err, bool log);
  // Logs `line` unless it is the last line logged through `last`; nullopt resets `last`.
  static void logOnce(std::string& last, std::optional<std::string> line);

 private:
  std::optional<base::Error> problem_;
  std::string loggedProblem_;
  std::string loggedRead_;
  base::Result<net::Response> endpointGet(const std::string& location, bool with_marker);

  Options options_;
  bool inPass_ = false;
  std::optional<base::Error> passFailure_;  // the failed refresh of the pass under way
  base::Clock::MonoTime expiryTime;
  std::string imdsEndpoint;
  std::string metadata;
};

// The instance document and the answers built on it.
class Client : public BaseClient {
 public:
  explicit Client(Options options);

  // The client's own record, with every document decoded over it (a stale document after a
  // failed refresh comes back without an error). The pointer stays valid for the client's
  // life; the record changes at the next Get.
  base::Result<const InstanceMetadata*> Get();

  DesiredState GetMonitoringState();
  DesiredState GetManagementState();
  DesiredState AreAllPluginsDisabled();
  // By plugin identifier, through its public name.
  DesiredState GetPluginState(const std::string& pluginName);

  // Empty when there is no record (or, for realm and region, no region information).
  std::string GetRealmKey();
  std::string GetShape();
  std::string GetRegion();
  std::string GetId();
  std::string GetCompartmentId();
  std::string GetAvailabilityDomain();

 private:
  DesiredState familyState(bool AgentConfig::*flag);

  std::optional<InstanceMetadata> instanceMetadata;
  // The bytes last decoded and the outcome. Decoding a document over the record it already
  // produced changes nothing, so the same bytes are not decoded again (a pass asks several
  // getters per plugin, each of which would otherwise decode the whole document).
  std::optional<std::string> decodedBytes;
  std::optional<base::Error> decodeError;
};

// The identity document: the instance's certificates and key and the realm's CA bundles.
class IdentityClient : public BaseClient {
 public:
  explicit IdentityClient(Options options);

  // The client's own record with every document decoded over it, as Client::Get. A decoding
  // error is logged on its own line and returned; its text never quotes the document.
  base::Result<IdentityMetadata> Get();
  // The four CA bundles joined in the order customer, identity, internal, transitional, one
  // line feed between each two, white space trimmed from both ends; the empty text when any
  // of them is missing or empty.
  base::Result<std::string> GetSovregCertificates();

 private:
  std::optional<IdentityMetadata> identityMetadata;
  std::optional<std::string> decodedBytes;
  std::optional<base::Error> decodeError;
};

// An identity client with the process's options (or the given ones), like NewClient.
std::unique_ptr<IdentityClient> NewIdentityClient();
std::unique_ptr<IdentityClient> NewIdentityClient(Options options);

// A client for the instance document with the process's options (or the given ones) and,
// unless the options carry a dispatcher, a transport of its own (see Options::http).
std::unique_ptr<Client> NewClient();
std::unique_ptr<Client> NewClient(Options options);

}  // namespace instancemetadata
