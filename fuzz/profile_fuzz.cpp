// The profile configuration file: any content gives the values of a profile or a reason; a
// value never holds a line break, and a profile is found exactly when its header is there.
#include "fuzz_util.h"
#include "sdk/common/configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content = fuzz::Text(data, size);
  for (std::string_view profile : {std::string_view("DEFAULT"), std::string_view("other"), std::string_view("")}) {
    auto info = common::parseConfigFile(content, profile);
    if (!info) {
      FUZZ_CHECK(!info.error().message().empty(), "a missing profile says why");
      continue;
    }
    FUZZ_CHECK(content.find("[" + std::string(profile) + "]") != std::string_view::npos,
               "a profile is found only where its header is");
    for (const auto* v : {&info->UserOcid, &info->Fingerprint, &info->KeyFilePath, &info->TenancyOcid, &info->Region,
                          &info->Passphrase, &info->SecurityTokenFilePath, &info->DelegationTokenFilePath,
                          &info->AuthenticationType}) {
      if (*v) FUZZ_CHECK(v->value().find('\n') == std::string::npos, "a value stays on its line");
    }
  }
  return 0;
}
