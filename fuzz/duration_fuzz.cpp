// The duration grammar: every parsed duration prints and parses back to the same value, and
// every printed duration (any 64-bit count of nanoseconds) parses back.
#include <cstring>

#include "base/goformat.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = base::ParseDuration(fuzz::Text(data, size));
  if (parsed) {
    const std::string text = base::FormatDuration(*parsed);
    auto again = base::ParseDuration(text);
    FUZZ_CHECK(again.has_value(), "a printed duration parses");
    FUZZ_CHECK(*again == *parsed, "a printed duration parses to the same value");
  } else {
    FUZZ_CHECK(!parsed.error().message().empty(), "a refused duration says why");
  }
  if (size >= sizeof(int64_t)) {
    int64_t n = 0;
    std::memcpy(&n, data, sizeof n);
    const base::Duration d{n};
    auto back = base::ParseDuration(base::FormatDuration(d));
    FUZZ_CHECK(back.has_value() && *back == d, "any duration prints in a form that parses back");
  }
  return 0;
}
