// The text forms the agent's log lines, errors and files use: durations, quoting, lists,
// booleans, time layouts and environment references, each written once here.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

// "10m0s", "1.5s", "300ms", "1.5µs", "0s", "-2h0m0s".
std::string FormatDuration(Duration d);
// "300ms", "-1.5h", "2h45m", "0"; errors are `time: invalid duration "X"` and its siblings.
Result<Duration> ParseDuration(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and their false forms.
Result<bool> ParseBool(std::string_view text);

// %q of a text: double-quoted with escapes.
std::string Quote(std::string_view s);
// %q of a list of texts: ["a" "b"].
std::string QuoteList(const std::vector<std::string>& items);
// %v of a list of texts: [a b].
std::string FormatList(const std::vector<std::string>& items);

// Replaces $NAME and ${NAME} with the environment's values (empty when unset).
std::string ExpandEnv(std::string_view s);
// Same, with a lookup function instead of the process environment.
std::string Expand(std::string_view s, const std::function<std::string(std::string_view)>& lookup);

// Time layouts. `utc` picks UTC instead of the local zone.
enum class TimeLayout {
  kLogShort,       // 2006/01/02 15:04:05
  kLogMicro,       // 2006/01/02 15:04:05.000000
  kRFC3339,        // 2006-01-02T15:04:05Z07:00
  kRFC3339Nano,    // 2006-01-02T15:04:05.999999999Z07:00
  kHTTPDate,       // Mon, 02 Jan 2006 15:04:05 GMT (always UTC)
  kTimestampPair,  // 2006-01-02T15:04:05.000Z0700
  kRotatedName,    // 2006-01-02T15-04-05.000 (file names of rotated logs)
};
std::string FormatTime(WallTime t, TimeLayout layout, bool utc = false);

// The zero time of the breaker's messages prints as "0001/01/01 00:00:00".
inline constexpr std::string_view kZeroTimeLogShort = "0001/01/01 00:00:00";

// A JSON string value: quotes around the text; " and \ escaped; \n, \r, \t as such; other
// control characters and <, >, & as \u00XX; U+2028 and U+2029 escaped; each byte of invalid
// UTF-8 as \ufffd. AppendJSONString appends the same to `out`.
std::string JSONQuote(std::string_view s);
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace base
