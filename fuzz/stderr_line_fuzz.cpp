// The standard-error line forms of a plugin: classification never fails, and a JSON entry
// that is understood, written again in the JSON form, reads back with the same message, level
// and pairs.
#include <chrono>

#include "pluginkit/logline.h"
#include "fuzz_util.h"
#include "pluginhost/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = fuzz::Text(data, size);
  pluginhost::StderrEntry entry = pluginhost::ClassifyStderrLine(line);
  FUZZ_CHECK(entry.kvs.size() % 2 == 0, "key/values come in pairs");
  (void)pluginkit::PlainLineLevel(line);
  (void)pluginkit::ParseLevel(line);

  auto parsed = pluginkit::ParseJSONLine(line);
  if (!parsed) return 0;
  FUZZ_CHECK(!parsed->timestamp.empty(), "an understood entry has a time");
  const base::LogLevel level = pluginkit::ParseLevel(parsed->level).value_or(base::LogLevel::kDebug);
  std::vector<std::string> kvs;
  for (const auto& [k, v] : parsed->pairs) {
    kvs.push_back(k);
    kvs.push_back(v);
  }
  const auto when = std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000000);
  const std::string written = pluginkit::FormatJSONLine(level, parsed->message, when, kvs);
  auto again = pluginkit::ParseJSONLine(written);
  FUZZ_CHECK(again.has_value(), "a written JSON line is understood");
  FUZZ_CHECK(again->message == parsed->message, "the message survives");
  FUZZ_CHECK(again->level == pluginkit::LevelName(level), "the level survives");
  FUZZ_CHECK(again->pairs == parsed->pairs, "the pairs survive");
  return 0;
}
