/*
 * Resolves region names to identifiers and builds service endpoints from them. The tables start
 * from the settings and grow when StringToRegion meets an unknown name: it tries the config file,
 * then the environment variable, then, if enabled, the instance metadata service, and stops at the
 * first match. Records learnt on the way are lower-cased, validated and kept for later calls. g_mu
 * guards the tables; helpers ending in Locked expect it to be held, and it is released during the
 * metadata request.
 */
#include "sdk/common/regions.h"

#include <cctype>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/goformat.h"
#include "sdk/common/mapping.h"
#include "sdk/common/util.h"

namespace common {
namespace {

// The realm whose domain serves regions that belong to no known realm.
constexpr std::string_view kDefaultRealm = "qv1";

// The two unread flags start true and are cleared by the first attempt, whatever its outcome, so
// the file and the variable are consulted once per set of tables. The metadata service stays off
// until EnableInstanceMetadataServiceLookup is called.
struct Tables {
  std::map<std::string, std::string> regions;        // short key -> identifier
  std::map<std::string, std::string> region_realm;   // identifier -> realm key
  std::map<std::string, std::string> realm_domain;   // realm key -> domain
  bool cfg_file_unread = true;
  bool env_var_unread = true;
  bool imds_enabled = false;
  RegionSources sources;
};

std::mutex g_mu;
std::unique_ptr<Tables> g_tables;  // guarded by g_mu

Tables Build(const base::Settings& s, RegionSources sources) {
  Tables t;
  for (const auto& [k, v] : s.region_keys) t.regions[k] = v;
  for (const auto& [k, v] : s.region_realms) t.region_realm[k] = v;
  for (const auto& [k, v] : s.realm_domains) t.realm_domain[k] = v;
  t.sources = std::move(sources);
  return t;
}

// REQUIRES: g_mu held.
Tables& TablesLocked() {
  // Built on first use, so the settings are not read before a region is needed.
  if (!g_tables) {
    const base::Settings& s = base::GetSettings();
    g_tables = std::make_unique<Tables>(Build(s, DefaultRegionSources(s)));
  }
  return *g_tables;
}

// Goes from region identifier to realm key to domain. A gap at either step falls back to the
// default realm.
std::string DomainLocked(Tables& t, const std::string& region) {
  auto r = t.region_realm.find(region);
  if (r != t.region_realm.end()) {
    auto d = t.realm_domain.find(r->second);
    if (d != t.realm_domain.end()) return d->second;
  }
  Debugf("cannot find realm for region : {}, return default realm value.", region);
  return t.realm_domain[std::string(kDefaultRealm)];
}

// Lower-cases the record and checks that it can go into host names: keys and identifier are
// DNS labels, the domain dotted labels.
bool ValidRecord(RegionMetadata& m) {
  if (m.RealmKey.empty() || m.RealmDomainComponent.empty() || m.RegionKey.empty() || m.RegionIdentifier.empty()) {
    return false;
  }
  // Lower case is what StringToRegion searches with, so a record stored in mixed case would not be
  // found on later calls.
  m.RealmKey = ToLower(m.RealmKey);
  m.RealmDomainComponent = ToLower(m.RealmDomainComponent);
  m.RegionKey = ToLower(m.RegionKey);
  m.RegionIdentifier = ToLower(m.RegionIdentifier);
  if (!IsDNSLabel(m.RealmKey) || !IsDNSLabel(m.RegionKey) || !IsDNSLabel(m.RegionIdentifier) ||
      !IsDNSName(m.RealmDomainComponent)) {
    Debugf("region metadata record for {} ignored: its names cannot be used in a host name", base::Quote(m.RegionIdentifier));
    return false;
  }
  return true;
}

// REQUIRES: g_mu held.
void AddRegionSchemaLocked(Tables& t, const RegionMetadata& m) {
  // The first entry for an identifier wins. A later record for it changes neither its short key
  // nor its realm, and leaves the realm's domain alone too.
  if (t.region_realm.contains(m.RegionIdentifier)) {
    Debugf("Region {} has already been added, no need to add again.", m.RegionIdentifier);
    return;
  }
  t.regions[m.RegionKey] = m.RegionIdentifier;
  // The learnt domain is the realm's from now on, for its known regions too.
  t.realm_domain[m.RealmKey] = m.RealmDomainComponent;
  t.region_realm[m.RegionIdentifier] = m.RealmKey;
}

bool Matches(const RegionMetadata& m, const std::string& text) { return m.RegionKey == text || m.RegionIdentifier == text; }

// A member of the wrong type is an error here. A missing or null one just leaves its field empty,
// and ValidRecord then rejects the record.
base::Result<RegionMetadata> ParseRecord(const nlohmann::json& v) {
  if (!v.is_object()) return base::Fail(fmt::format("json: cannot read {} into a region metadata record", v.type_name()));
  RegionMetadata m;
  for (auto [key, field] : {std::pair{"realmKey", &m.RealmKey}, std::pair{"realmDomainComponent", &m.RealmDomainComponent},
                            std::pair{"regionKey", &m.RegionKey}, std::pair{"regionIdentifier", &m.RegionIdentifier}}) {
    if (auto st = ReadJSONString(v, key, *field); !st) return base::Fail(st.error());
  }
  return m;
}

// REQUIRES: g_mu held.
bool FromCfgFileLocked(Tables& t, std::string& text) {
  if (!t.cfg_file_unread) {
    Debugf("metadata region config file had already been checked, no need to check again.");
    return false;
  }
  // Cleared before the read, so a missing or malformed file is not tried again.
  t.cfg_file_unread = false;
  const std::string path = ExpandPath("~/.veltra/regions-config.json", t.sources.home_dir);
  auto content = base::ReadFile(path);
  if (!content) {
    Debugf("No Region Metadata Config File provided.");
    return false;
  }
  Debugln("Raw content of region metadata config file content:", *content);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*content);
  } catch (const nlohmann::json::exception& e) {
    Debugln("Can't unmarshal config file, the error info is", std::string(e.what()));
    return false;
  }
  if (!doc.is_array()) {
    Debugln("Can't unmarshal config file, the error info is", std::string("json: the file does not hold an array"));
    return false;
  }
  bool matched = false;
  // Goes on after a match because the file is read only once: the remaining records have to enter
  // the tables now to be found later. A bad entry is skipped without giving up the rest.
  for (const auto& item : doc) {
    auto m = ParseRecord(item);
    if (!m || !ValidRecord(*m)) continue;
    AddRegionSchemaLocked(t, *m);
    if (Matches(*m, text)) {
      // Replaces a short key with the full identifier: for a record with key "abc" and identifier
      // "xx-abc-1", the text "abc" becomes "xx-abc-1".
      text = m->RegionIdentifier;
      matched = true;
    }
  }
  return matched;
}

// REQUIRES: g_mu held.
bool FromEnvVarLocked(Tables& t, std::string& text) {
  if (!t.env_var_unread) {
    Debugf("metadata region env variable had already been checked, no need to check again.");
    return false;
  }
  t.env_var_unread = false;
  // An empty lookup function counts as an unset variable; calling it would throw
  // std::bad_function_call.
  auto value = t.sources.env ? t.sources.env("VELTRA_REGION_METADATA") : std::nullopt;
  if (!value) {
    Debugf("The Region Metadata Schema wasn't set in env variable - VELTRA_REGION_METADATA.");
    return false;
  }
  Debugln("Raw content of region metadata env var:", *value);
  // A placeholder that is replaced on both paths: by the parsed record, or by the parser's error
  // message.
  base::Result<RegionMetadata> m = base::Fail("");
  try {
    m = ParseRecord(nlohmann::json::parse(*value));
  } catch (const nlohmann::json::exception& e) {
    m = base::Fail(e.what());
  }
  if (!m) {
    Debugln("Can't unmarshal env var, the error info is", m.error().message());
    return false;
  }
  if (!ValidRecord(*m)) return false;
  AddRegionSchemaLocked(t, *m);
  if (Matches(*m, text)) {
    text = m->RegionIdentifier;
    return true;
  }
  return false;
}

// Asks the metadata service without holding the lock, then applies the answer under it.
void FromInstanceMetadataService(std::string& text) {
  RegionSources sources;
  {
    std::lock_guard lk(g_mu);
    Tables& t = TablesLocked();
    if (!t.imds_enabled) {
      Debugf("check from IMDS is disabled or IMDS had already been successfully visited, no need to check again.");
      return;
    }
    // Copied so the request can run unlocked. With the default sources it may take up to its
    // ten-second timeout, and other region lookups would have to wait that long.
    sources = t.sources;
  }
  auto body = getRegionInfoFromInstanceMetadataServiceProd(sources);
  if (!body) {
    Debugf("Failed to get instance metadata. Error: {}", body.error().message());
    return;
  }
  std::lock_guard lk(g_mu);
  // Fetched again because ResetRegionsForTest may have replaced the tables while the lock was
  // free.
  Tables& t = TablesLocked();
  // An answer ends the lookups even if it turns out to be unusable below, whereas a failed request
  // leaves them on for the next unknown region. Two threads may both get this far; the second
  // record is then ignored as already known.
  t.imds_enabled = false;
  base::Result<RegionMetadata> m = base::Fail("");
  try {
    m = ParseRecord(nlohmann::json::parse(*body));
  } catch (const nlohmann::json::exception& e) {
    m = base::Fail(e.what());
  }
  if (!m) {
    Debugf("Failed to unmarshal the response content: {} \nError: {}", CutForMessage(*body), CutForMessage(m.error().message()));
    return;
  }
  if (!ValidRecord(*m)) {
    Debugf("Region information is not valid.");
    return;
  }
  AddRegionSchemaLocked(t, *m);
  if (Matches(*m, text)) text = m->RegionIdentifier;
}

std::string ReplaceFirst(std::string s, std::string_view what, std::string_view with) {
  if (size_t p = s.find(what); p != std::string::npos) s.replace(p, what.size(), with);
  return s;
}

}  // namespace

RegionSources DefaultRegionSources(const base::Settings& settings) {
  RegionSources s;
  s.env = ProcessEnvironment();
  s.home_dir = HomeDir(settings.home_dir);
  s.region_info_url = settings.metadata_base_url + "/hux/v2/instance/regionInfo";
  s.bearer_value = settings.metadata_bearer_value;
  net::TransportOptions o;
  o.timeout = std::chrono::seconds(10);
  // Held by shared_ptr, so the copy made for a metadata request uses this same client.
  s.dispatcher = std::make_shared<net::HTTPClient>(o);
  return s;
}

base::Result<std::string> getRegionInfoFromInstanceMetadataServiceProd(const RegionSources& sources) {
  auto request = net::NewRequest("GET", sources.region_info_url);
  if (!request) return base::Fail(base::Errorf("Failed to call instance metadata service. Error: {}", request.error().message()));
  request->headers.Set("Authorization", "Bearer " + sources.bearer_value);
  if (!sources.dispatcher) return base::Fail("Failed to call instance metadata service. Error: no transport");
  auto response = sources.dispatcher->Do(*request);
  if (!response) return base::Fail(base::Errorf("Failed to call instance metadata service. Error: {}", response.error().message()));
  if (response->status != 200) {
    std::string status = response->status_line;
    // Drops the protocol part for the message: "HTTP/1.1 404 Not Found" becomes "404 Not Found". A
    // status line of another shape is shown whole.
    if (size_t sp = status.find(' '); status.starts_with("HTTP/") && sp != std::string::npos) status = status.substr(sp + 1);
    return base::Fail(base::Errorf("HTTP Get failed: URL: {}, Status: {}, Message: {}", sources.region_info_url, status,
                                   CutForMessage(response->body))
                          .WithCode(response->status));
  }
  return std::move(response->body);
}

// Service "svc" in region "abc" with domain "example.com" gives "svc.abc.example.com", without a
// scheme. Takes g_mu through secondLevelDomain, so it must not be called with that lock held.
std::string Region::Endpoint(std::string_view service) const {
  return fmt::format("{}.{}.{}", service, value, secondLevelDomain(*this));
}

// Fills the first occurrence of each of the three placeholders; a template that leaves one out is
// fine, since a missing placeholder changes nothing.
std::string Region::EndpointForTemplate(std::string_view service, std::string_view endpoint_template) const {
  if (endpoint_template.empty()) return Endpoint(service);
  std::string out(endpoint_template);
  out = ReplaceFirst(out, "{serviceEndpointPrefix}", service);
  out = ReplaceFirst(out, "{region}", value);
  out = ReplaceFirst(out, "{secondLevelDomain}", secondLevelDomain(*this));
  return out;
}

std::string secondLevelDomain(const Region& region) {
  std::lock_guard lk(g_mu);
  return DomainLocked(TablesLocked(), region.value);
}

// Lower-cases the text for the label check only and returns it in its original case.
base::Result<std::string> canStringBeRegion(std::string_view text) {
  bool space = text.empty();
  for (unsigned char c : text) space = space || std::isspace(c);
  if (space) return base::Fail("region can not be empty or have spaces");
  // A region is one label of the host names built from it: letters, digits and hyphens.
  if (!IsDNSLabel(ToLower(text))) return base::Fail(fmt::format("region {} can not be used in a host name", base::Quote(text)));
  return std::string(text);
}

// Validates the name before looking it up, expands the template, then accepts the result only as
// an origin: an optional scheme and a host, with nothing behind them.
base::Result<std::string> TemplateEndpoint(std::string_view region_text, std::string_view service,
                                           std::string_view endpoint_template) {
  auto name = canStringBeRegion(region_text);
  if (!name) return base::Fail(name.error());
  const Region region = StringToRegion(*name);
  const std::string endpoint = region.EndpointForTemplate(service, endpoint_template);
  const std::string domain = secondLevelDomain(region);
  std::string_view rest = endpoint;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) rest.remove_prefix(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  auto refuse = [&](std::string_view why) {
    return base::Fail(fmt::format("the endpoint {} of region {} is not a bare origin: {}", base::Quote(endpoint),
                                  base::Quote(region.value), why));
  };
  // The authority ends at the first '/', '?' or '#', so a difference in length means one of them
  // is present. A lone trailing slash is refused too.
  if (authority.size() != rest.size()) return refuse("it holds a path");
  // Text before an '@' in an authority is user information, so the real host would be whatever
  // follows it.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return refuse("it holds no plain host");
  // Only the deployment's own realm domain may carry a port (test rigs on a local port do).
  if (authority.find(':') != std::string_view::npos &&
      (domain.find(':') == std::string::npos || !authority.ends_with("." + domain))) {
    return refuse("it holds a port");
  }
  return endpoint;
}

void EnableInstanceMetadataServiceLookup() {
  std::lock_guard lk(g_mu);
  // Also switches the lookup on again after an earlier answer has turned it off.
  TablesLocked().imds_enabled = true;
}

void ResetRegionsForTest(const base::Settings& settings, RegionSources sources) {
  std::lock_guard lk(g_mu);
  // Fresh tables bring fresh flags, so the file and the variable are read again and the metadata
  // lookup is off.
  g_tables = std::make_unique<Tables>(Build(settings, std::move(sources)));
}

Region StringToRegion(std::string_view text) {
  // Runs first so that the debug lines of the lookup below already have a logger to go to.
  InitDiagnosticLogger();
  const std::string lower = ToLower(text);
  std::string result(text);
  {
    std::lock_guard lk(g_mu);
    Tables& t = TablesLocked();
    if (auto it = t.regions.find(lower); it != t.regions.end()) return Region{it->second};
    // The text is already an identifier known to the tables, so it is returned in lower case and
    // no source is consulted.
    if (t.region_realm.contains(lower)) return Region{lower};
    Debugf("region named: {}, is not recognized from hard-coded region list, will check Region metadata info", text);
    if (FromCfgFileLocked(t, result)) return Region{result};
    if (FromEnvVarLocked(t, result)) return Region{result};
  }
  // Called after the block has released g_mu, because it locks that mutex itself and would
  // deadlock otherwise. If this finds nothing either, the caller's text is returned unchanged as
  // the region.
  FromInstanceMetadataService(result);
  return Region{result};
}

}  // namespace common
