// The reattach record file: a record that decodes is encoded again and decodes to the same
// record; a usable record stays usable through its in-memory form.
#include "agent/reattach.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = agent::decodeReattachConfig(fuzz::Text(data, size));
  if (!config) {
    FUZZ_CHECK(!config.error().message().empty(), "a refused record says why");
    return 0;
  }
  const std::string encoded = agent::encodeReattachConfig(*config);
  auto again = agent::decodeReattachConfig(encoded);
  FUZZ_CHECK(again.has_value(), "an encoded record decodes");
  FUZZ_CHECK(*again == *config, "an encoded record decodes to the same record");
  FUZZ_CHECK(agent::encodeReattachConfig(*again) == encoded, "encoding is stable");

  auto usable = agent::usableReattachRecord("fuzzplugin", *config);
  if (!usable) return 0;
  FUZZ_CHECK(usable->pid > 1, "a usable record has a real pid");
  (void)agent::FormatReattachRecord(*usable);
  auto round = agent::usableReattachRecord("fuzzplugin", agent::toCacheReattachConfig(*usable));
  FUZZ_CHECK(round.has_value() && *round == *usable, "a usable record survives its file form");
  return 0;
}
