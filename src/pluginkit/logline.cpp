/*
 * Converts log entries to and from the lines plugins write on standard error. FormatJSONLine
 * stamps an entry with local time in microseconds and emits it as one JSON object; ParseJSONLine
 * takes such a line apart again, with RewriteTimestamp checking the time and shortening it to
 * milliseconds. A line it turns down can still be given a level by PlainLineLevel. The functions
 * share only constant tables, so concurrent calls do not disturb one another.
 */
#include "pluginkit/logline.h"

#include <time.h>

#include <array>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pluginkit {
namespace {

constexpr std::array<std::pair<std::string_view, base::LogLevel>, 5> kLevels{{
    {"trace", base::LogLevel::kTrace},
    {"debug", base::LogLevel::kDebug},
    {"info", base::LogLevel::kInfo},
    {"warn", base::LogLevel::kWarn},
    {"error", base::LogLevel::kError},
}};

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads `n` decimal digits at `pos`; -1 when any is not a digit.
int Digits(std::string_view s, size_t pos, size_t n) {
  // Checked before indexing, so a short text yields -1 instead of a read past its end.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // kDays is indexed by month - 1, so the caller must have checked that month is 1 to 12.
  return month == 2 && Leap(year) ? 29 : kDays[month - 1];
}

// "2006-01-02T15:04:05.000000Z07:00" in, "2006-01-02T15:04:05.000Z0700" out (the fraction
// truncated, the zone kept as written).
std::optional<std::string> RewriteTimestamp(std::string_view t) {
  // 0123456789012345678901234567
  // 2006-01-02T15:04:05.000000Z
  if (t.size() < 27) return std::nullopt;
  int year = Digits(t, 0, 4), month = Digits(t, 5, 2), day = Digits(t, 8, 2);
  int hour = Digits(t, 11, 2), minute = Digits(t, 14, 2), second = Digits(t, 17, 2);
  if (year < 0 || t[4] != '-' || month < 1 || month > 12 || t[7] != '-' || day < 1 || t[10] != 'T' || hour < 0 ||
      hour > 23 || t[13] != ':' || minute < 0 || minute > 59 || t[16] != ':' || second < 0 || second > 59 ||
      t[19] != '.' || Digits(t, 20, 6) < 0)
    return std::nullopt;
  // Tested only now because DaysIn needs a valid month: 2023-02-29 fails here, 2024-02-29 passes.
  if (day > DaysIn(year, month)) return std::nullopt;
  std::string_view zone = t.substr(26);
  // Keeps the text up to the third fraction digit: 2024-05-01T10:20:30.123456+02:00 becomes
  // 2024-05-01T10:20:30.123, and the zone code below appends +0200.
  std::string out(t.substr(0, 23));
  if (zone == "Z") {
    out += 'Z';
    return out;
  }
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  int zh = Digits(zone, 1, 2), zm = Digits(zone, 4, 2);
  if (zh < 0 || zh > 23 || zm < 0 || zm > 59) return std::nullopt;
  // A zero offset of either sign is written as Z, the same as a literal Z.
  if (zh == 0 && zm == 0) {
    out += 'Z';
  } else {
    out += fmt::format("{}{:02}{:02}", zone[0], zh, zm);
  }
  return out;
}

std::string LocalTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  // floor rather than a truncating cast keeps the fraction non-negative before 1970: -0.25 s
  // splits into -1 s and 750000 microseconds.
  auto secs = floor<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string zone = "Z";
  if (long off = tm.tm_gmtoff; off != 0) {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that division and remainder work on a positive number: -12600
    // gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence -03:30.
    off = std::labs(off);
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros, zone);
}

}  // namespace

std::string_view LevelName(base::LogLevel level) {
  for (const auto& [name, l] : kLevels) {
    if (l == level) return name;
  }
  // A level outside the table still gets a usable name.
  return "debug";
}

std::optional<base::LogLevel> ParseLevel(std::string_view text) {
  std::string lower(TrimSpace(text));
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [name, l] : kLevels) {
    if (lower == name) return l;
  }
  return std::nullopt;
}

std::string FormatJSONLine(base::LogLevel level, std::string_view message, std::chrono::system_clock::time_point time,
                           const std::vector<std::string>& kvs) {
  // The ordered variant keeps insertion order, so the three "@" keys lead the line and the pairs
  // follow as given.
  nlohmann::ordered_json j;
  j["@level"] = LevelName(level);
  j["@message"] = message;
  j["@timestamp"] = LocalTimestamp(time);
  for (size_t i = 0; i < kvs.size(); i += 2) {
    // The three keys of the form are not overwritten by a pair of the same name.
    if (kvs[i] == "@level" || kvs[i] == "@message" || kvs[i] == "@timestamp") continue;
    // A repeated key keeps its first position and takes the last value. With an odd count the
    // final key has no partner and gets an empty text.
    j[kvs[i]] = i + 1 < kvs.size() ? kvs[i + 1] : std::string();
  }
  // Indent -1 puts the object on one line, and line breaks inside texts are escaped. Invalid UTF-8
  // becomes the replacement character; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<JSONLine> ParseJSONLine(std::string_view line) {
  // Plain lines are ordinary input here, so a syntax error gives a discarded value instead of an
  // exception.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // Yields a pointer into j, valid while j lives and is unchanged, or null when the key is missing
  // or its value is not a string.
  auto text = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* level = text("@level");
  const std::string* message = text("@message");
  const std::string* timestamp = text("@timestamp");
  if (level == nullptr || message == nullptr || timestamp == nullptr) return std::nullopt;
  std::optional<std::string> ts = RewriteTimestamp(*timestamp);
  if (!ts) return std::nullopt;
  JSONLine out{*level, *message, std::move(*ts), {}};
  for (const auto& [key, value] : j.items()) {
    if (key == "@level" || key == "@message" || key == "@timestamp") continue;
    // A string is copied without its quotes; other values become JSON text, so 5 gives "5" and
    // null gives "null".
    out.pairs.emplace_back(key, value.is_string() ? value.get<std::string>()
                                                  : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return out;
}

base::LogLevel PlainLineLevel(std::string_view line) {
  static constexpr std::array<std::pair<std::string_view, base::LogLevel>, 5> kPrefixes{{
      {"[TRACE]", base::LogLevel::kTrace},
      {"[DEBUG]", base::LogLevel::kDebug},
      {"[INFO]", base::LogLevel::kInfo},
      {"[WARN]", base::LogLevel::kWarn},
      {"[ERROR]", base::LogLevel::kError},
  }};
  for (const auto& [prefix, level] : kPrefixes) {
    // The prefix must open the line in exactly this spelling: " [WARN] x" and "[warn] x" both fall
    // through to debug.
    if (line.starts_with(prefix)) return level;
  }
  return base::LogLevel::kDebug;
}

}  // namespace pluginkit
