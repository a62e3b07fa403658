// Helpers shared by the identity code's own files.
#pragma once

#include <time.h>

#include <string>

#include <fmt/format.h>

#include "base/goformat.h"

namespace auth {

// The local time of day with milliseconds, 24-hour clock: "14:05:09.123".
inline std::string timeOfDay(base::WallTime t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}


}  // namespace auth
