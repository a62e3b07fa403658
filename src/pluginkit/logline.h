// The two forms of standard-error line that plugins write and the agent understands:
//   JSON:  {"@level":"info","@message":"text","@timestamp":"2024-05-01T10:20:30.123456+02:00","k":"v"}
//   plain: "[WARN] text" (level from the bracketed prefix, debug without one)
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/leveled_log.h"

namespace pluginkit {

// "trace", "debug", "info", "warn", "error".
std::string_view LevelName(base::LogLevel level);
// A level name after trimming blanks and ignoring case; nullopt for anything else.
std::optional<base::LogLevel> ParseLevel(std::string_view text);

// One JSON line (without the line break). `kvs` alternates keys and values, as
// LeveledLogger::Log takes them; a key without a value gets an empty one. The time is written
// in the local zone with six fraction digits.
std::string FormatJSONLine(base::LogLevel level, std::string_view message,
                           std::chrono::system_clock::time_point time, const std::vector<std::string>& kvs = {});

// A standard-error line recognised as a JSON entry.
struct JSONLine {
  std::string level;      // "@level" as written (may be none of the five names)
  std::string message;    // "@message"
  std::string timestamp;  // "@timestamp" re-written with three fraction digits and a zone
                          // of "Z" or a signed four-digit offset ("2006-01-02T15:04:05.000Z0700")
  std::vector<std::pair<std::string, std::string>> pairs;  // every other key, in key order;
                                                            // texts as they are, other values as JSON
};

// Parses a whole line as a JSON entry. nullopt when the line is not a JSON object, when one
// of the three "@" keys is missing or not a text, or when "@timestamp" does not have the
// form "2006-01-02T15:04:05.000000Z07:00" (exactly six fraction digits).
std::optional<JSONLine> ParseJSONLine(std::string_view line);

// Level of a plain line from its "[TRACE]", "[DEBUG]", "[INFO]", "[WARN]" or "[ERROR]"
// prefix; debug when it has none.
base::LogLevel PlainLineLevel(std::string_view line);

}  // namespace pluginkit
