#include "agent/veltra/instancemetadata/instancemetadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/outside.h"
#include "base/settings.h"

namespace instancemetadata {
namespace {

// Applies to HTTP answers only; a metadata file is read again on each Get. It is measured on the
// monotonic clock, so a change of the system time neither extends nor cuts it.
constexpr auto kCacheLifetime = std::chrono::seconds(60);

struct PublicName {
  std::string_view id;
  std::string_view name;
};
// Maps the plugin ids used by callers to the names that pluginsConfig entries carry. The size is
// written out, so a new row also needs the count raised.
constexpr std::array<PublicName, 15> kPluginPublicNames = {{
    {"hostvitals", "Host Vitals"},
    {"patchkeeper", "Patch Keeper Agent"},
    {"gatehouse", "Gatehouse"},
    {"logtrail", "Log Trail"},
    {"taskrelay", "Task Relay"},
    {"veltra-diskprep", "Disk Prep"},
    {"veltra-weakspot", "Weakspot Finder"},
    {"veltra-sentry", "Sentry Shield"},
    {"veltra-steward", "Steward Agent"},
    {"veltra-selfheal", "Corvex Selfheal Linux"},
    {"veltra-rtledger", "Corvex Runtime Ledger"},
    {"veltra-fabrictrust", "Fabric Trust"},
    {"veltra-accelvitals", "Accelerator Vitals"},
    {"veltra-fabricsetup", "Fabric Setup"},
    {"veltra-fleethub", "Fleet Hub Agent"},
}};

// "200 OK" from "HTTP/1.1 200 OK": the code and reason phrase of an answer.
std::string StatusText(const net::Response& r) {
  std::string_view line = r.status_line;
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    // A status line without a space has no code part; it becomes empty here and the numeric status
    // is used instead.
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return std::to_string(r.status);
  return std::string(line);
}

}  // namespace

std::string String(DesiredState s) {
  switch (s) {
    case DesiredState::Enable: return "Enable";
    case DesiredState::Disable: return "Disable";
    case DesiredState::Unknown: return "Unknown";
  }
  // Reached only by a value cast from outside the enumerators. The switch has no default, so a
  // compiler with switch warnings on can point out an enumerator that was added but not handled.
  return fmt::format("unknown state: {}", static_cast<int>(s));
}

// Exact, case-sensitive match. An unknown id gives an empty view; a found name points to a string
// literal and so stays valid for the whole run.
std::string_view PluginPublicName(std::string_view plugin_id) {
  for (const auto& row : kPluginPublicNames) {
    if (row.id == plugin_id) return row.name;
  }
  return {};
}

bool IsSelfhealLinux() { return IsSelfhealLinux(base::GetSettings().selfheal_program); }

// Presence is all that is tested: stat follows symbolic links, and neither the file type nor the
// execute permission is looked at. Every stat failure counts as absent, including a path that
// can't be searched.
bool IsSelfhealLinux(const std::string& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    base::Logf("error at Selfheal Linux check: {}", base::SysError("stat", program, errno).message());
    return false;
  }
  return true;
}

// Takes values from both the settings and the command line. The clock and the HTTP transport are
// not set here and keep the defaults of Options.
Options Options::FromProcess() {
  const base::Settings& s = base::GetSettings();
  Options o;
  o.base_url = s.metadata_base_url;
  o.bearer_value = s.metadata_bearer_value;
  o.metadata_file = base::GetCommandLine().metadata_config;
  o.selfheal_program = s.selfheal_program;
  return o;
}

// ---------------------------------------------------------------------------------------
// BaseClient

BaseClient::BaseClient(std::string endpoint, Options options)
    : options_(std::move(options)), expiryTime(options_.clock->Monotonic()), imdsEndpoint(std::move(endpoint)) {}

std::string BaseClient::source() const {
  if (!options_.metadata_file.empty()) return "metadata file " + options_.metadata_file;
  return v2Location();
}

void BaseClient::logOnce(std::string& last, std::optional<std::string> line) {
  if (!line) {
    last.clear();
    return;
  }
  if (*line == last) return;
  last = std::move(*line);
  base::Logf("{}", last);
}

void BaseClient::noteProblem(const std::optional<base::Error>& err, bool log) {
  if (!err) {
    problem_.reset();
    logOnce(loggedProblem_, std::nullopt);
    return;
  }
  // The source is the agent's own setting; the error's text never quotes the document.
  base::Error named(base::EscapeControls(source() + ": " + err->message()), err->code());
  named.WithCause(*err);
  if (log) logOnce(loggedProblem_, named.message());
  problem_ = std::move(named);
}

// The base address is expected without a trailing slash, since one is added here. For the instance
// client the path becomes /hux/v2/instance/.
std::string BaseClient::v2Location() const { return options_.base_url + "/hux/v2/" + imdsEndpoint; }
std::string BaseClient::v1Location() const { return options_.base_url + "/hux/v1/" + imdsEndpoint; }

Document BaseClient::Get() {
  if (!options_.metadata_file.empty()) return fromFile(options_.metadata_file);
  if (!metadata.empty() && options_.clock->Monotonic() < expiryTime) return Document{metadata, std::nullopt};
  if (inPass_ && passFailure_) return Document{metadata, *passFailure_};
  auto st = refreshMetadata();
  Document d{metadata, std::nullopt};
  if (!st) {
    d.error = st.error();
    if (inPass_) passFailure_ = st.error();
  }
  return d;
}

void BaseClient::BeginPass() {
  inPass_ = true;
  passFailure_.reset();
}

void BaseClient::EndPass() {
  inPass_ = false;
  passFailure_.reset();
}

Document BaseClient::fromFile(const std::string& path) {
  struct stat st {};
  // Each line once per change of the error: the file is read at every getter call.
  if (::stat(path.c_str(), &st) != 0) {
    base::Error err = base::SysError("stat", path, errno);
    logOnce(loggedRead_, fmt::format("metadata file doesn't exist, {}", base::EscapeControls(path)));
    return Document{metadata, std::move(err)};
  }
  auto content = base::ReadRegularFile(path, kMaxDocumentBytes);
  if (!content) {
    logOnce(loggedRead_, fmt::format("failed to read instance metadata from file {}", base::EscapeControls(path)));
    return Document{metadata, content.error()};
  }
  logOnce(loggedRead_, std::nullopt);
  metadata = std::move(*content);
  return Document{metadata, std::nullopt};
}

// Whatever makes v2 fail, be it transport or status, leads to one try of v1. If both fail, only
// the v1 error is returned; the v2 one is found in the log. The cache changes only after a
// success.
base::Status BaseClient::refreshMetadata() {
  auto resp = v2EndpointGet();
  if (!resp) {
    resp = v1EndpointGet();
    if (!resp) return base::Fail(resp.error());
  }
  metadata = std::move(resp->body);
  expiryTime = options_.clock->Monotonic() + kCacheLifetime;
  return {};
}

// Only the v2 request carries the bearer header; v1 is asked without it.
base::Result<net::Response> BaseClient::v2EndpointGet() { return endpointGet(v2Location(), true); }
base::Result<net::Response> BaseClient::v1EndpointGet() { return endpointGet(v1Location(), false); }

base::Result<net::Response> BaseClient::endpointGet(const std::string& location, bool with_marker) {
  auto req = net::NewRequest("GET", location);
  if (!req) {
    base::Logf("failed to create request for {}", location);
    return base::Fail(req.error());
  }
  if (with_marker) req->headers.Set("Authorization", "Bearer " + options_.bearer_value);
  // The transport is optional, so its absence becomes an ordinary error that takes the same
  // fallback path as a failed request.
  if (!options_.http) {
    base::Error err("no HTTP transport");
    base::Logf("failed to get response from {}, err: {}", location, err.message());
    return base::Fail(err);
  }
  auto resp = options_.http->Do(*req);
  // The transport refuses longer answers itself; a dispatcher that does not is held to the
  // same limit, as the same failure, so that the cache never takes an oversized document.
  if (resp && resp->body.size() > kMaxDocumentBytes) {
    resp = base::Fail(base::Errorf("response body is larger than {} bytes", kMaxDocumentBytes)
                          .WithKind(std::string(net::kTransportError)));
  }
  if (!resp) {
    base::Logf("failed to get response from {}, err: {}", location, resp.error().message());
    return base::Fail(resp.error());
  }
  // Only 200 counts. Another success code such as 204 is turned into an error, which keeps its
  // body out of the cache.
  if (resp->status == 200) {
    base::Logf("fetched metadata from {} , status {}", location, StatusText(*resp));
    return resp;
  }
  base::Error err = base::Errorf("failed to get metadata from {} , status {}", location, StatusText(*resp));
  // The HTTP status travels as the error's code, so a caller can tell a 404 from a 500 without
  // parsing the message.
  err.WithCode(resp->status).WithKind("status");
  base::Logf("{}", err.message());
  return base::Fail(err);
}

// ---------------------------------------------------------------------------------------
// Client

// Decodes a document that differs from the last one over `record`, all or nothing (a failure
// leaves the record as it was), and remembers the outcome for the unchanged documents after it.
template <typename Record>
static void DecodeIfChanged(std::string bytes, std::optional<Record>& record, std::optional<std::string>& decodedBytes,
                            std::optional<base::Error>& decodeError) {
  // An optional without a value is unequal to every string, so the first document is always
  // decoded, even an empty one.
  if (decodedBytes == bytes) return;
  const bool had = record.has_value();
  if (!had) record.emplace();
  auto st = Decode(bytes, *record);
  // Drops the record created above if its first decode failed, so that a record exists only once
  // some document has decoded.
  if (!st && !had) record.reset();
  decodeError = st ? std::nullopt : std::optional<base::Error>(st.error());
  // The bytes are remembered after a failure too: the same bad document is not parsed again and
  // decodeError keeps answering for it until different bytes arrive.
  decodedBytes = std::move(bytes);
}

Client::Client(Options options) : BaseClient("instance/", std::move(options)) {}

base::Result<const InstanceMetadata*> Client::Get() {
  Document doc = BaseClient::Get();
  if (doc.error && doc.bytes.empty()) {
    noteProblem(doc.error, /*log=*/false);
    return base::Fail(*doc.error);
  }
  DecodeIfChanged(std::move(doc.bytes), instanceMetadata, decodedBytes, decodeError);
  // A decoding error is logged once per change, named with its source (noteProblem).
  noteProblem(decodeError, /*log=*/true);
  if (decodeError) return base::Fail(*decodeError);
  return &*instanceMetadata;
}

// ---------------------------------------------------------------------------------------
// IdentityClient

IdentityClient::IdentityClient(Options options) : BaseClient("identity/", std::move(options)) {}

base::Result<IdentityMetadata> IdentityClient::Get() {
  Document doc = BaseClient::Get();
  if (doc.error && doc.bytes.empty()) {
    noteProblem(doc.error, /*log=*/false);
    return base::Fail(*doc.error);
  }
  DecodeIfChanged(std::move(doc.bytes), identityMetadata, decodedBytes, decodeError);
  // Decode never quotes its input: this document carries the instance's private key.
  noteProblem(decodeError, /*log=*/true);
  if (decodeError) return base::Fail(*decodeError);
  return *identityMetadata;
}

base::Result<std::string> IdentityClient::GetSovregCertificates() {
  auto md = Get();
  if (!md) return base::Fail(md.error());
  const std::string* parts[] = {&md->CustomerCABundlePem, &md->IdentityCABundlePem, &md->InternalCABundlePem,
                                &md->TransitionalCABundlePem};
  std::string joined;
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    // The bundle is all or nothing: one empty part gives an empty string as a success, not an
    // error, so callers must check for it.
    if (parts[i]->empty()) return std::string();
    // The separator is added even if a part already ends in a newline. Parts "A\n", "B", "C" and
    // "D\n" give A, a blank line, B, C and D; the trimming below removes only the final newline.
    if (i > 0) joined += '\n';
    joined += *parts[i];
  }
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = joined.size();
  while (b < e && space(joined[b])) ++b;
  while (e > b && space(joined[e - 1])) --e;
  return joined.substr(b, e - b);
}

// The flags say disabled, so true maps to Disable. Without metadata or without an agentConfig the
// answer is Unknown, which callers must keep apart from Enable.
DesiredState Client::familyState(bool AgentConfig::*flag) {
  auto md = Get();
  if (!md || !(*md)->AgentConfig) return DesiredState::Unknown;
  return (*(*md)->AgentConfig).*flag ? DesiredState::Disable : DesiredState::Enable;
}

DesiredState Client::GetMonitoringState() { return familyState(&AgentConfig::MonitoringDisabled); }
DesiredState Client::GetManagementState() { return familyState(&AgentConfig::ManagementDisabled); }
// The answer reads inverted: Disable means that all plugins are disabled, and Enable that they are
// not.
DesiredState Client::AreAllPluginsDisabled() { return familyState(&AgentConfig::AllPluginsDisabled); }

DesiredState Client::GetPluginState(const std::string& pluginName) {
  const std::string_view publicName = PluginPublicName(pluginName);
  base::Logf("publicName {} for plugin {}", publicName, pluginName);
  // Checked before the metadata is read, so a missing program gives Disable even if the
  // configuration says ENABLED.
  if (pluginName == "veltra-selfheal" && !IsSelfhealLinux(options().selfheal_program)) {
    return DesiredState::Disable;
  }
  auto md = Get();
  if (!md || !(*md)->AgentConfig || (*md)->AgentConfig->PluginsConfig.empty()) return DesiredState::Unknown;
  for (const auto& pc : (*md)->AgentConfig->PluginsConfig) {
    if (pc.Name != publicName) continue;
    // Other state texts, including different letter case, are passed over and the search goes on.
    // With two entries of the same name, the first one holding ENABLED or DISABLED decides.
    if (pc.DesiredState == "ENABLED") return DesiredState::Enable;
    if (pc.DesiredState == "DISABLED") return DesiredState::Disable;
  }
  return DesiredState::Unknown;
}

// In this and the following getters an empty string can mean either that the metadata was
// unavailable or that the document had no such value.
std::string Client::GetShape() {
  auto md = Get();
  return md ? (*md)->Shape : std::string();
}
std::string Client::GetId() {
  auto md = Get();
  return md ? (*md)->ID : std::string();
}
std::string Client::GetCompartmentId() {
  auto md = Get();
  return md ? (*md)->CompartmentID : std::string();
}
std::string Client::GetAvailabilityDomain() {
  auto md = Get();
  return md ? (*md)->AvailabilityDomain : std::string();
}
std::string Client::GetRealmKey() {
  auto md = Get();
  return md && (*md)->RegionInfo ? (*md)->RegionInfo->RealmKey : std::string();
}
// Reads regionIdentifier from regionInfo, not the record's top-level region, so it is empty when
// the document has only the latter.
std::string Client::GetRegion() {
  auto md = Get();
  return md && (*md)->RegionInfo ? (*md)->RegionInfo->RegionIdentifier : std::string();
}

}  // namespace instancemetadata
