// JSON decoding of the metadata records over an existing record, the way the service's
// documents are meant to be layered: present keys overwrite, missing keys keep, null clears
// what can be absent. Each decode works on a copy and commits it only when it decoded whole.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "agent/veltra/instancemetadata/instancemetadata.h"

namespace instancemetadata {
namespace {

using json = nlohmann::json;

// The JSON kind of a value as the error texts name it.
std::string_view Kind(const json& v) {
  // The three number types share one word, so an error text doesn't tell an integer from a float.
  // The default covers the library's remaining kinds, such as binary.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "value";
  }
}

// Names the kind of the offending value and never its content, so a secret in a document can't
// reach a log this way. A number under shape reads "json: cannot unmarshal number into field
// InstanceMetadata.shape of type string".
base::Error TypeError(const json& v, std::string_view where, std::string_view key, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into field {}.{} of type {}", Kind(v), where, key, type);
}

// A missing key and a null are treated alike: out keeps what it held, since a plain string has no
// absent state to clear to. A wrong type fails before out is touched.
base::Status Text(const json& obj, const char* key, std::string& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Fail(TypeError(*it, where, key, "string"));
  out = it->get<std::string>();
  return {};
}

// Same contract as Text. The type check is strict: neither 1 nor the string "true" is accepted as
// a boolean.
base::Status Bool(const json& obj, const char* key, bool& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::Fail(TypeError(*it, where, key, "bool"));
  out = it->get<bool>();
  return {};
}

// Declares the members of a record as (key, member) pairs for the text members.
template <typename R>
struct TextField {
  const char* key;
  // A pointer to member, so one constexpr table per record type serves whichever record object is
  // being decoded.
  std::string R::*member;
};

// N is deduced from the table, so adding a row is enough to decode another text member. Rows
// before a failing one have already been written to r, which is why the callers pass a working
// copy.
template <typename R, std::size_t N>
base::Status Texts(const json& obj, R& r, const TextField<R> (&fields)[N], std::string_view where) {
  for (const auto& f : fields) {
    if (auto st = Text(obj, f.key, r.*(f.member), where); !st) return st;
  }
  return {};
}

// The object check must come before the lookups: find on a non-object reports the key as missing,
// so a bare string in the list would otherwise pass as an empty entry.
base::Status DecodePluginsConfig(const json& v, PluginsConfig& out) {
  if (!v.is_object()) return base::Fail(TypeError(v, "AgentConfig", "pluginsConfig", "PluginsConfig"));
  if (auto st = Text(v, "name", out.Name, "PluginsConfig"); !st) return st;
  return Text(v, "desiredState", out.DesiredState, "PluginsConfig");
}

// Writes straight into out and may stop halfway with some flags already changed. That is harmless
// because OptionalObject hands it a temporary value.
base::Status DecodeAgentConfig(const json& obj, AgentConfig& out) {
  if (auto st = Bool(obj, "monitoringDisabled", out.MonitoringDisabled, "AgentConfig"); !st) return st;
  if (auto st = Bool(obj, "managementDisabled", out.ManagementDisabled, "AgentConfig"); !st) return st;
  if (auto st = Bool(obj, "allPluginsDisabled", out.AllPluginsDisabled, "AgentConfig"); !st) return st;
  auto it = obj.find("pluginsConfig");
  if (it == obj.end()) return {};
  if (it->is_null()) {
    out.PluginsConfig.clear();
    return {};
  }
  if (!it->is_array()) return base::Fail(TypeError(*it, "AgentConfig", "pluginsConfig", "[]PluginsConfig"));
  // The array replaces the old list as a whole; entries are not merged by name. With two entries
  // held and one in the document, one remains. An empty array empties the list, just as null does.
  std::vector<PluginsConfig> list;
  list.reserve(it->size());
  for (const auto& e : *it) {
    PluginsConfig pc;
    // A null element stays an empty entry.
    if (!e.is_null()) {
      if (auto st = DecodePluginsConfig(e, pc); !st) return st;
    }
    list.push_back(std::move(pc));
  }
  out.PluginsConfig = std::move(list);
  return {};
}

// These four are text members, so a regionInfo that carries only regionKey changes that one and
// keeps the other three.
base::Status DecodeRegionInfo(const json& obj, RegionInfo& out) {
  static constexpr TextField<RegionInfo> kFields[] = {
      {"realmKey", &RegionInfo::RealmKey},
      {"realmDomainComponent", &RegionInfo::RealmDomainComponent},
      {"regionKey", &RegionInfo::RegionKey},
      {"regionIdentifier", &RegionInfo::RegionIdentifier},
  };
  return Texts(obj, out, kFields, "RegionInfo");
}

// An optional object member: missing keeps it, null removes it, an object is decoded over
// the present value (or a fresh one).
template <typename T, typename F>
base::Status OptionalObject(const json& obj, const char* key, std::optional<T>& out, std::string_view type,
                            F decode) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_null()) {
    out.reset();
    return {};
  }
  if (!it->is_object()) return base::Fail(TypeError(*it, "InstanceMetadata", key, type));
  // Starting from the present value is what makes nested objects layer. If MonitoringDisabled is
  // already true and the document has only managementDisabled true under agentConfig, both are
  // true afterwards. Decoding into a separate value also leaves out unchanged on failure.
  T value = out.value_or(T{});
  if (auto st = decode(*it, value); !st) return st;
  out = std::move(value);
  return {};
}

// Parses one JSON value that must be an object. The error names the byte offset only.
base::Result<json> ParseObject(std::string_view text, std::string_view type) {
  // A null document is let through as well as an object, and each Decode turns it into a success
  // that changes nothing. Arrays and scalars are rejected with their kind.
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // The library's message quotes the input, which may hold a private key: only the
    // position is kept.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      // Empty or whitespace-only text gets its own message, because a byte position would say
      // nothing useful about it.
      return base::Fail(base::Error("unexpected end of JSON input"));
    }
    if (const auto* pe = dynamic_cast<const json::parse_error*>(&e)) {
      return base::Fail(base::Errorf("invalid JSON document at byte {}", pe->byte));
    }
    // Reached for library exceptions that carry no byte position.
    return base::Fail(base::Error("invalid JSON document"));
  }
  if (!doc.is_object() && !doc.is_null()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into value of type {}", Kind(doc), type));
  }
  return doc;
}

}  // namespace

base::Status Decode(std::string_view text, InstanceMetadata& record) {
  auto doc = ParseObject(text, "InstanceMetadata");
  if (!doc) return base::Fail(doc.error());
  if (doc->is_null()) return {};  // null decodes to nothing, like a missing value
  const json& obj = *doc;

  InstanceMetadata r = record;
  static constexpr TextField<InstanceMetadata> kFields[] = {
      {"availabilityDomain", &InstanceMetadata::AvailabilityDomain},
      {"faultDomain", &InstanceMetadata::FaultDomain},
      {"compartmentId", &InstanceMetadata::CompartmentID},
      {"id", &InstanceMetadata::ID},
      {"image", &InstanceMetadata::Image},
      {"region", &InstanceMetadata::Region},
      {"canonicalRegionName", &InstanceMetadata::CanonicalRegionName},
      {"shape", &InstanceMetadata::Shape},
      {"state", &InstanceMetadata::State},
      {"instancePoolId", &InstanceMetadata::InstancePoolID},
      {"dedicatedVmHostId", &InstanceMetadata::DedicatedVmHostId},
      {"displayName", &InstanceMetadata::DisplayName},
      {"hostname", &InstanceMetadata::HostName},
      {"veltraAdName", &InstanceMetadata::VeltraAdName},
  };
  // The text members and the two nested objects are decoded into r, so a failure in a later step
  // also discards what the earlier steps wrote.
  if (auto st = Texts(obj, r, kFields, "InstanceMetadata"); !st) return st;
  if (auto st = OptionalObject(obj, "agentConfig", r.AgentConfig, "AgentConfig", DecodeAgentConfig); !st) return st;
  if (auto st = OptionalObject(obj, "regionInfo", r.RegionInfo, "RegionInfo", DecodeRegionInfo); !st) return st;
  // Tags are merged key by key. With a=1 held and b=2 in the document, both remain; a tag missing
  // from the document is not removed. Only a null in place of the whole object clears the map.
  if (auto it = obj.find("freeformTags"); it != obj.end()) {
    if (it->is_null()) {
      r.FreeformTags.clear();
    } else if (!it->is_object()) {
      return base::Fail(TypeError(*it, "InstanceMetadata", "freeformTags", "map[string]string"));
    } else {
      for (const auto& [k, v] : it->items()) {
        if (v.is_null()) {
          // try_emplace adds the key with an empty string when it is new and leaves an existing
          // value alone, in line with how null acts on text members.
          r.FreeformTags.try_emplace(k);
          continue;
        }
        if (!v.is_string()) return base::Fail(TypeError(v, "InstanceMetadata", "freeformTags", "string"));
        r.FreeformTags[k] = v.get<std::string>();
      }
    }
  }
  record = std::move(r);
  return {};
}

// Follows the same steps as the instance record, but with text members only. The keys contain dots
// and are matched literally as member names, not as paths into nested objects.
base::Status Decode(std::string_view text, IdentityMetadata& record) {
  auto doc = ParseObject(text, "IdentityMetadata");
  if (!doc) return base::Fail(doc.error());
  if (doc->is_null()) return {};
  IdentityMetadata r = record;
  static constexpr TextField<IdentityMetadata> kFields[] = {
      {"cert.pem", &IdentityMetadata::CertPem},
      {"intermediate.pem", &IdentityMetadata::IntermediatePem},
      {"key.pem", &IdentityMetadata::KeyPem},
      {"customer-ca-bundle.pem", &IdentityMetadata::CustomerCABundlePem},
      {"identity-ca-bundle.pem", &IdentityMetadata::IdentityCABundlePem},
      {"internal-ca-bundle.pem", &IdentityMetadata::InternalCABundlePem},
      {"transitional-ca-bundle.pem", &IdentityMetadata::TransitionalCABundlePem},
  };
  if (auto st = Texts(*doc, r, kFields, "IdentityMetadata"); !st) return st;
  record = std::move(r);
  return {};
}

}  // namespace instancemetadata
