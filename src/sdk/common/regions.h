// Regions, realms and endpoints: the process-wide tables (built-in rows from the settings),
// turning a region text into a region identifier, learning unknown regions from the regions
// file in ~/.veltra, VELTRA_REGION_METADATA and the metadata service, and filling endpoint
// templates. All table access goes through one process-wide lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/settings.h"
#include "net/http.h"
#include "sdk/common/log.h"

namespace common {

// A region identifier such as "xa-arden-1".
struct Region {
  std::string value;
  const std::string& String() const { return value; }
  bool operator==(const Region&) const = default;

  // "service.region.domain"
  std::string Endpoint(std::string_view service) const;
  // Endpoint(service) for an empty template; else the template with the first
  // "{serviceEndpointPrefix}", "{region}" and "{secondLevelDomain}" replaced.
  std::string EndpointForTemplate(std::string_view service, std::string_view endpoint_template) const;
};

// One region described from outside (regions file, environment, metadata service).
struct RegionMetadata {
  std::string RealmKey;
  std::string RealmDomainComponent;
  std::string RegionKey;
  std::string RegionIdentifier;
};

// Where unknown regions are learnt from. Defaults: the process environment, the home folder
// of the settings, and a 10-second HTTP client for the metadata service.
struct RegionSources {
  EnvLookup env;
  std::string home_dir;
  std::string region_info_url;
  std::string bearer_value;
  std::shared_ptr<net::HTTPRequestDispatcher> dispatcher;
};
RegionSources DefaultRegionSources(const base::Settings& settings);

// Turns a region text into a Region: a short key (any case) gives its identifier, a known
// identifier comes back lower-cased, an unknown text is looked up in the outside sources and
// otherwise returned as given. Never fails.
Region StringToRegion(std::string_view text);
// The domain of the region's realm; the default realm's when unknown.
std::string secondLevelDomain(const Region& region);
// The text, or "region can not be empty or have spaces". A region goes into host names, so
// a text that is not one host-name label (letters, digits, inner hyphens) is refused too.
base::Result<std::string> canStringBeRegion(std::string_view text);

// The endpoint of `endpoint_template` for a region text from outside (metadata, an answer):
// refused unless the text passes canStringBeRegion and the endpoint is a bare origin, with
// no path, query or user information, and a port only where the realm's domain has one.
base::Result<std::string> TemplateEndpoint(std::string_view region_text, std::string_view service,
                                           std::string_view endpoint_template);

// Switches the metadata-service lookup on (an instance principal is in use); it switches
// itself off after the first successful fetch.
void EnableInstanceMetadataServiceLookup();

// Rebuilds the process-wide tables and flags from `settings` and uses `sources` (tests; the
// tables otherwise start from GetSettings() at first use).
void ResetRegionsForTest(const base::Settings& settings, RegionSources sources);

// The region information document from the metadata service (exposed for tests).
base::Result<std::string> getRegionInfoFromInstanceMetadataServiceProd(const RegionSources& sources);

}  // namespace common
