// Time values on the control-plane wire: SDKTime (a point in time, RFC 3339 with fraction)
// and SDKDate (a calendar date, 2006-01-02), and the header date forms.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/goformat.h"
#include "base/result.h"

namespace common {

struct SDKTime {
  base::WallTime Time{};
  bool IsZero() const { return Time == base::WallTime{}; }
  bool operator==(const SDKTime&) const = default;
};

struct SDKDate {
  std::chrono::year_month_day Date{};
  bool IsZero() const { return Date == std::chrono::year_month_day{}; }
  bool operator==(const SDKDate&) const = default;
};

// "2006-01-02T15:04:05.999999999Z" (UTC, fraction without trailing zeros).
std::string FormatSDKTime(const SDKTime& t);
// "2006-01-02".
std::string FormatSDKDate(const SDKDate& d);

// RFC 3339 with or without a fraction; the offset is applied.
base::Result<base::WallTime> ParseRFC3339(std::string_view text);
// A calendar date "2006-01-02".
base::Result<SDKDate> ParseSDKDate(std::string_view text);

// A header value as a time. For "date" and "lastmodified" (any case) the forms RFC 3339 with
// fraction, RFC 3339, RFC 1123, RFC 1123 with a blank-padded day, RFC 850 and asctime are
// tried in turn; other headers take RFC 3339 only. Error:
// "Could not parse time: %s with formats: %s".
base::Result<base::WallTime> ParseHeaderTime(std::string_view header_name, std::string_view value);

// JSON forms: SDKTime is a quoted RFC 3339 text (null gives the zero time); SDKDate a quoted
// date (the quoted text "null" gives the zero date).
nlohmann::json ToJSON(const SDKTime& t);
nlohmann::json ToJSON(const SDKDate& d);
base::Result<SDKTime> SDKTimeFromJSON(const nlohmann::json& v);
base::Result<SDKDate> SDKDateFromJSON(const nlohmann::json& v);

}  // namespace common
