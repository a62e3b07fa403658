// The regions file (a list of region records) and a single region record (the environment
// variable and the metadata service's answer share its form): any content is read or
// ignored without failing, and what is learnt can only be used in host names.
#include <cctype>
#include <filesystem>

#include "base/settings.h"
#include "fuzz_util.h"
#include "sdk/common/regions.h"

namespace {

bool HostNameSafe(std::string_view s) {
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content = fuzz::Text(data, size);
  static const std::string home = [] {
    const std::string dir = fuzz::ScratchDir() + "/home";
    std::filesystem::create_directories(dir + "/.veltra");
    return dir;
  }();
  const std::string file = home + "/.veltra/regions-config.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  base::Settings settings;
  common::RegionSources sources;
  sources.home_dir = home;
  const std::string env_value(content);
  sources.env = [env_value](std::string_view name) -> std::optional<std::string> {
    if (name == "VELTRA_REGION_METADATA") return env_value;
    return std::nullopt;
  };
  common::ResetRegionsForTest(settings, sources);
  for (std::string_view text : {"xa-fuzz-1", "FZZ", "fzz", "us-ashburn-1"}) {
    common::Region r = common::StringToRegion(text);
    if (r.value == text) continue;  // nothing learnt for this text
    FUZZ_CHECK(HostNameSafe(r.value), "a learnt region identifier is usable in a host name");
    FUZZ_CHECK(HostNameSafe(r.Endpoint("iaas")), "an endpoint of a learnt region is a host name");
  }
  (void)common::canStringBeRegion(content);
  return 0;
}
