// The metadata documents (instance and identity): a decode is all or nothing, repeatable,
// and its error never quotes the document.
#include "agent/veltra/instancemetadata/instancemetadata.h"
#include "fuzz_util.h"

namespace {

// Stands for key material: no error text may hold it.
constexpr std::string_view kPlanted = "PLANTED-KEY-MATERIAL-7f3a";

template <typename Record>
void Exercise(std::string_view doc, const Record& start) {
  Record record = start;
  auto st = instancemetadata::Decode(doc, record);
  if (!st) {
    FUZZ_CHECK(record == start, "a refused document leaves the record as it was");
    FUZZ_CHECK(st.error().message().find(kPlanted) == std::string::npos, "an error never quotes the document");
    FUZZ_CHECK(st.error().message().find("last read") == std::string::npos,
               "an error never quotes what the JSON reader read");
    return;
  }
  Record twice = record;
  auto st2 = instancemetadata::Decode(doc, twice);
  FUZZ_CHECK(st2.has_value(), "a document that decoded once decodes again");
  FUZZ_CHECK(twice == record, "decoding the same document again changes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc = fuzz::Text(data, size);
  instancemetadata::InstanceMetadata instance;
  instance.ID = "old-id";
  instance.FreeformTags["kept"] = "yes";
  instance.AgentConfig = instancemetadata::AgentConfig{};
  instance.AgentConfig->PluginsConfig.push_back({"Custom Logs Monitoring", "ENABLED"});
  Exercise(doc, instancemetadata::InstanceMetadata{});
  Exercise(doc, instance);

  instancemetadata::IdentityMetadata identity;
  identity.CertPem = "old";
  Exercise(doc, identity);
  // The input as the rest of an identity document that starts with a key.
  const std::string planted = "{\"key.pem\":\"" + std::string(kPlanted) + "\",\"cert.pem\":" + std::string(doc) + "}";
  Exercise(std::string_view(planted), identity);
  Exercise(std::string_view(planted), instance);
  return 0;
}
