// The date forms of the control-plane wire: a time or date that parses prints in the wire
// form and parses back to the same value; header dates and the JSON forms never fail.
#include "fuzz_util.h"
#include "sdk/common/sdktime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  if (auto t = common::ParseRFC3339(text)) {
    const common::SDKTime st{*t};
    const std::string printed = common::FormatSDKTime(st);
    auto back = common::ParseRFC3339(printed);
    if (!back) std::fprintf(stderr, "printed form %s refused: %s\n", printed.c_str(), back.error().message().c_str());
    FUZZ_CHECK(back.has_value(), "a printed time parses");
    FUZZ_CHECK(*back == *t, "a printed time parses to the same instant");
    auto json = common::SDKTimeFromJSON(common::ToJSON(st));
    FUZZ_CHECK(json.has_value() && *json == st, "a time survives its JSON form");
  }

  if (auto d = common::ParseSDKDate(text)) {
    const std::string printed = common::FormatSDKDate(*d);
    auto back = common::ParseSDKDate(printed);
    FUZZ_CHECK(back.has_value() && *back == *d, "a printed date parses to the same date");
    auto json = common::SDKDateFromJSON(common::ToJSON(*d));
    FUZZ_CHECK(json.has_value() && *json == *d, "a date survives its JSON form");
  }

  for (std::string_view header : {"date", "LastModified", "expires"}) {
    auto t = common::ParseHeaderTime(header, text);
    if (!t) FUZZ_CHECK(!t.error().message().empty(), "a refused header time says why");
  }

  const std::string as_string(text);
  (void)common::SDKTimeFromJSON(nlohmann::json(as_string));
  (void)common::SDKDateFromJSON(nlohmann::json(as_string));
  return 0;
}
