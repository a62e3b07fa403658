/*
 * Reads and writes the time forms used in JSON values and HTTP headers. Each parser drives a
 * Scanner from left to right; a failed step clears its ok flag, and one End check at the close
 * decides whether the text matched. The collected fields then go to Build, which checks their
 * ranges and gives a UTC WallTime, while calendar dates skip Build and rely on year_month_day.
 * ParseHeaderTime tries several forms in turn, and the JSON functions reuse the RFC 3339 and date
 * parsers.
 */
#include "sdk/common/sdktime.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "sdk/common/util.h"

namespace common {
namespace {

using namespace std::chrono;
using base::WallTime;

// Position gives the month number: Month returns the index plus one.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// LongDay compares the full names and ShortDay their first three letters, so one table serves
// both.
constexpr std::array<std::string_view, 7> kDays{"Sunday", "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday"};

// A cursor over the text being parsed; every step fails softly.
struct Scanner {
  std::string_view s;
  size_t i = 0;
  // No method sets this back to true, so a parser can run all its steps unchecked and ask End
  // once.
  bool ok = true;

  // Each step must keep i at or below s.size(), since substr throws beyond it; exactly at the end
  // it gives an empty view and the match fails.
  bool Lit(std::string_view lit) {
    if (ok && s.substr(i, lit.size()) == lit) {
      i += lit.size();
      return true;
    }
    ok = false;
    return false;
  }
  // Takes exactly n digits, with no sign or blank. A failure returns 0 and leaves i where it was,
  // so "7:" with n = 2 fails at the colon.
  int Digits(size_t n) {
    if (!ok || i + n > s.size()) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if (!std::isdigit(c)) {
        ok = false;
        return 0;
      }
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
  // "_2": a blank and one digit, or two digits.
  int PaddedDay() {
    if (ok && i < s.size() && s[i] == ' ') {
      ++i;
      return Digits(1);
    }
    return Digits(2);
  }
  // Case-sensitive: "Mar" sits at index 2 and gives 3, while "mar" fails. The 0 returned on
  // failure is no valid month either.
  int Month() {
    for (size_t m = 0; m < kMonths.size(); ++m) {
      if (ok && s.substr(i, 3) == kMonths[m]) {
        i += 3;
        return static_cast<int>(m) + 1;
      }
    }
    ok = false;
    return 0;
  }
  // The weekday is matched and skipped; it is not handed to Build, so it plays no part in the
  // resulting date.
  void ShortDay() {
    for (auto d : kDays) {
      if (ok && s.substr(i, 3) == d.substr(0, 3)) {
        i += 3;
        return;
      }
    }
    ok = false;
  }
  void LongDay() {
    for (auto d : kDays) {
      if (ok && s.substr(i, d.size()) == d) {
        i += d.size();
        return;
      }
    }
    ok = false;
  }
  // A zone abbreviation: three to five upper-case letters ("GMT", "UTC", "MST"); taken as UTC.
  void Zone() {
    size_t n = 0;
    while (ok && i + n < s.size() && std::isupper(static_cast<unsigned char>(s[i + n]))) ++n;
    if (n < 3 || n > 5) ok = false;
    i += n;
  }
  // Requires the whole text to be used up, so trailing characters turn a match into a failure.
  bool End() const { return ok && i == s.size(); }
};

base::Result<WallTime> Build(int y, int mo, int d, int h, int mi, int sec, int64_t nanos, int offset_seconds) {
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Upper limits are enough here because Digits never returns a negative number. A leap second
  // written as :60 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return base::Fail("value out of range");
  // A WallTime counts nanoseconds in 64 bits (years 1678 to 2261); a valid date outside that
  // span would overflow the count, so it is refused rather than wrapped.
  const sys_seconds whole = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset_seconds);
  // The span is compared in whole seconds, before the cast to nanoseconds could overflow. The
  // lower limit is rounded up; the upper one is rounded down and gives up one more second, leaving
  // room for a fraction of up to 999999999 ns.
  constexpr seconds kFirst = ceil<seconds>(base::WallTime::duration::min());
  constexpr seconds kLast = floor<seconds>(base::WallTime::duration::max()) - seconds(1);
  if (whole.time_since_epoch() < kFirst || whole.time_since_epoch() > kLast) return base::Fail("value out of range");
  return base::WallTime(duration_cast<base::WallTime::duration>(whole.time_since_epoch()) + nanoseconds(nanos));
}

// Assigns all three outputs even after a failure (as zeros), which is why callers may declare them
// uninitialised.
void Clock(Scanner& sc, int& h, int& mi, int& s) {
  h = sc.Digits(2);
  sc.Lit(":");
  mi = sc.Digits(2);
  sc.Lit(":");
  s = sc.Digits(2);
}

// With padded_day false the day must be two digits ("02"); with true, " 2" is accepted as well.
base::Result<WallTime> ParseRFC1123(std::string_view text, bool padded_day) {
  Scanner sc{text};
  sc.ShortDay();
  sc.Lit(", ");
  const int d = padded_day ? sc.PaddedDay() : sc.Digits(2);
  sc.Lit(" ");
  const int mo = sc.Month();
  sc.Lit(" ");
  const int y = sc.Digits(4);
  sc.Lit(" ");
  int h, mi, s;
  Clock(sc, h, mi, s);
  sc.Lit(" ");
  sc.Zone();
  if (!sc.End()) return base::Fail("no match");
  return Build(y, mo, d, h, mi, s, 0, 0);
}

base::Result<WallTime> ParseRFC850(std::string_view text) {
  Scanner sc{text};
  sc.LongDay();
  sc.Lit(", ");
  const int d = sc.Digits(2);
  sc.Lit("-");
  const int mo = sc.Month();
  sc.Lit("-");
  int y = sc.Digits(2);
  sc.Lit(" ");
  int h, mi, s;
  Clock(sc, h, mi, s);
  sc.Lit(" ");
  sc.Zone();
  if (!sc.End()) return base::Fail("no match");
  // Two-digit years pivot at 69: "69" becomes 1969 and "68" becomes 2068.
  y += (y >= 69) ? 1900 : 2000;
  return Build(y, mo, d, h, mi, s, 0, 0);
}

// This form puts the year last and carries no zone, so the clock time is taken as UTC.
base::Result<WallTime> ParseANSIC(std::string_view text) {
  Scanner sc{text};
  sc.ShortDay();
  sc.Lit(" ");
  const int mo = sc.Month();
  sc.Lit(" ");
  const int d = sc.PaddedDay();
  sc.Lit(" ");
  int h, mi, s;
  Clock(sc, h, mi, s);
  sc.Lit(" ");
  const int y = sc.Digits(4);
  if (!sc.End()) return base::Fail("no match");
  return Build(y, mo, d, h, mi, s, 0, 0);
}

// Used for error texts; the parsers do not read these layouts. The RFC 3339 entry must stay first,
// because ParseHeaderTime reports entry 0 alone for headers that take no other form.
const std::vector<std::string>& HeaderTimeLayouts() {
  static const std::vector<std::string> v{
      "2006-01-02T15:04:05.999999999Z07:00", "2006-01-02T15:04:05Z07:00", "Mon, 02 Jan 2006 15:04:05 MST",
      "Mon, _2 Jan 2006 15:04:05 MST",       "Monday, 02-Jan-06 15:04:05 MST", "Mon Jan _2 15:04:05 2006"};
  return v;
}

base::Error ParseTimeError(std::string_view value, const std::vector<std::string>& layouts) {
  return base::Errorf("Could not parse time: {} with formats: {}", value, base::FormatList(layouts));
}

}  // namespace

std::string FormatSDKTime(const SDKTime& t) { return base::FormatTime(t.Time, base::TimeLayout::kRFC3339Nano, true); }

std::string FormatSDKDate(const SDKDate& d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.Date.year()), static_cast<unsigned>(d.Date.month()),
                     static_cast<unsigned>(d.Date.day()));
}

base::Result<base::WallTime> ParseRFC3339(std::string_view text) {
  Scanner sc{text};
  const int y = sc.Digits(4);
  sc.Lit("-");
  const int mo = sc.Digits(2);
  sc.Lit("-");
  const int d = sc.Digits(2);
  sc.Lit("T");
  int h, mi, s;
  Clock(sc, h, mi, s);
  int64_t nanos = 0;
  if (sc.ok && sc.i < text.size() && text[sc.i] == '.') {
    ++sc.i;
    size_t n = 0;
    // Weight of the first fraction digit in nanoseconds: ".25" adds 2 * 100000000 and 5 *
    // 10000000, giving 250000000. Digits after the ninth are consumed but dropped, so longer
    // fractions are cut off, not rounded.
    int64_t scale = 100000000;
    while (sc.i < text.size() && std::isdigit(static_cast<unsigned char>(text[sc.i]))) {
      if (n < 9) nanos += (text[sc.i] - '0') * scale;
      scale /= 10;
      ++n;
      ++sc.i;
    }
    // A dot must be followed by at least one digit.
    if (n == 0) sc.ok = false;
  }
  int offset = 0;
  if (sc.ok && sc.i < text.size() && text[sc.i] == 'Z') {
    ++sc.i;
  } else if (sc.ok && sc.i < text.size() && (text[sc.i] == '+' || text[sc.i] == '-')) {
    const int sign = text[sc.i] == '-' ? -1 : 1;
    ++sc.i;
    const int oh = sc.Digits(2);
    sc.Lit(":");
    const int om = sc.Digits(2);
    if (oh > 23 || om > 59) sc.ok = false;
    // Build subtracts this offset: "03:04:05+02:00" gives 7200 seconds and thus 01:04:05 UTC,
    // while a "-" offset moves the time later.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    // A time without "Z" or a numeric offset is refused instead of being assumed to be UTC.
    sc.ok = false;
  }
  if (!sc.End()) return base::Fail(base::Errorf("parsing time {} as RFC 3339: cannot parse", base::Quote(text)));
  auto t = Build(y, mo, d, h, mi, s, nanos, offset);
  if (!t) return base::Fail(base::Errorf("parsing time {}: {}", base::Quote(text), t.error().message()));
  return t;
}

base::Result<SDKDate> ParseSDKDate(std::string_view text) {
  Scanner sc{text};
  const int y = sc.Digits(4);
  sc.Lit("-");
  const int mo = sc.Digits(2);
  sc.Lit("-");
  const int d = sc.Digits(2);
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!sc.End() || !ymd.ok()) return base::Fail(ParseTimeError(text, {"2006-01-02"}));
  return SDKDate{ymd};
}

base::Result<base::WallTime> ParseHeaderTime(std::string_view header_name, std::string_view value) {
  const std::string name = ToLower(header_name);
  if (name != "date" && name != "lastmodified") {
    auto t = ParseRFC3339(value);
    if (!t) return base::Fail(ParseTimeError(value, {HeaderTimeLayouts()[0]}));
    return t;
  }
  // One call covers the first two listed layouts, since ParseRFC3339 treats the fraction as
  // optional.
  if (auto t = ParseRFC3339(value)) return t;
  if (auto t = ParseRFC1123(value, false)) return t;
  if (auto t = ParseRFC1123(value, true)) return t;
  if (auto t = ParseRFC850(value)) return t;
  if (auto t = ParseANSIC(value)) return t;
  return base::Fail(ParseTimeError(value, HeaderTimeLayouts()));
}

nlohmann::json ToJSON(const SDKTime& t) { return FormatSDKTime(t); }
nlohmann::json ToJSON(const SDKDate& d) { return FormatSDKDate(d); }

base::Result<SDKTime> SDKTimeFromJSON(const nlohmann::json& v) {
  if (v.is_null()) return SDKTime{};
  if (!v.is_string()) return base::Fail(base::Errorf("json: cannot read {} into a time", v.type_name()));
  auto t = ParseRFC3339(v.get<std::string>());
  if (!t) return base::Fail(t.error());
  return SDKTime{*t};
}

base::Result<SDKDate> SDKDateFromJSON(const nlohmann::json& v) {
  if (!v.is_string()) return base::Fail(ParseTimeError(v.dump(), {"2006-01-02"}));
  const std::string s = v.get<std::string>();
  // A bare JSON null is not a string and has already been refused above; this accepts the quoted
  // text, unlike SDKTimeFromJSON, which takes the bare null.
  if (s == "null") return SDKDate{};
  return ParseSDKDate(s);
}

}  // namespace common
