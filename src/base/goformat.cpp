/*
 * Converts durations, booleans, strings, lists and wall-clock times to and from text in the style
 * of Go's standard library, and expands shell-style variable references. The duration formatter
 * builds its text from right to left, while the parser consumes its input from the left, one
 * number and unit at a time. Parse errors pass the offending input through Quote, which walks it
 * with DecodeRune and asks IsPrintRune what may stay as it is. AppendJSONString has a UTF-8
 * decoder of its own, because JSON needs different escapes. The functions keep no changing state
 * of their own between calls.
 */
#include "base/goformat.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace base {
namespace {

constexpr uint64_t kNs = 1, kUs = 1000 * kNs, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS, kH = 60 * kMin;

// Writes v / 10^prec's fraction digits (trailing zeros dropped, no point when zero) in front of
// `w` and returns v / 10^prec.
uint64_t FmtFrac(std::string& out, uint64_t v, int prec) {
  // Digits come off the low end, so zeros are skipped until the first non-zero one; later zeros
  // count. With v = 1050000 and prec = 6 this leaves "05", inserts ".05" and returns 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

// Inserts at the front, like FmtFrac, so callers must add the unit first, then the fraction, then
// the whole number.
void FmtInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

Error InvalidDuration(std::string_view orig) { return Errorf("time: invalid duration {}", Quote(orig)); }

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the most negative count valid: its magnitude, 2^63, does
  // not fit in int64_t.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is used, the largest that gives a whole part of at least 1:
  // 1500 ns has prec 3 and becomes "1.5µs".
  if (u < kS) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < kUs) {
      prec = 0;
      unit = "ns";
    } else if (u < kMs) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = FmtFrac(out, u, prec);
    FmtInt(out, u);
  } else {
    // From one second up, seconds are printed even when zero, and minutes and hours join only when
    // reached. For 5400 s: "0s", then u = 90 gives "30m0s", then u = 1 gives "1h30m0s".
    out = "s";
    u = FmtFrac(out, u, 9);
    FmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      FmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        FmtInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also after a sign. An empty text or a lone
  // sign fails on the next line.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  // 2^63 is one more than the largest Duration. It is allowed while parsing because it is the
  // magnitude of the most negative value; the sign decides at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return Fail(InvalidDuration(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); i++) {
      // Checked before multiplying so v * 10 cannot wrap. The second check catches the last digit:
      // 922337203685477580 passes here, but a following 9 takes it past the limit.
      if (v > kLimit / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(InvalidDuration(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part.
    uint64_t f = 0;
    // The fraction is f / scale, so ".25" ends with f = 25 and scale = 100.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); j++) {
        // Digits beyond what f can hold are consumed but ignored. Neither f nor scale moves for
        // them, so the ratio stays right and only precision is lost.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the point may be empty, as in "1.s" or ".5s", but not both.
    if (!pre && !post) return Fail(InvalidDuration(orig));
    // Unit.
    size_t k = 0;
    // The unit runs up to the next digit or point, so "1h30m" yields "h" here and leaves "30m" for
    // the next round.
    for (; k < s.size() && s[k] != '.' && !is_digit(s[k]); k++) {
    }
    if (k == 0) return Fail(Errorf("time: missing unit in duration {}", Quote(orig)));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    // Microseconds have three spellings: plain "us", the micro sign U+00B5 and the Greek letter mu
    // U+03BC, which look alike but differ in bytes.
    if (u == "ns") unit = kNs;
    else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") unit = kUs;
    else if (u == "ms") unit = kMs;
    else if (u == "s") unit = kS;
    else if (u == "m") unit = kMin;
    else if (u == "h") unit = kH;
    else return Fail(Errorf("time: unknown unit {} in duration {}", Quote(u), Quote(orig)));
    // Dividing the limit instead of multiplying v rules out a wrap in the next line.
    if (v > kLimit / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns, half an hour. The
      // cast drops any part below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > kLimit) return Fail(InvalidDuration(orig));
  }
  // A negative result returns before the stricter positive bound, so a magnitude of exactly 2^63
  // is accepted with a minus sign and refused without one.
  if (neg) return Duration(static_cast<int64_t>(static_cast<uint64_t>(0) - d));
  if (d > kLimit - 1) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

Result<bool> ParseBool(std::string_view t) {
  // Matching is exact: mixed forms such as "tRUE" and texts with surrounding blanks end in the
  // error below.
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return Fail(Errorf("strconv.ParseBool: parsing {}: invalid syntax", Quote(t)));
}

namespace {

// Decodes one UTF-8 sequence; returns the code point and its length, or -1 and 1 for a
// byte that does not start a valid sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s) {
  // Reads s[0] at once, so the caller must pass a non-empty view.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80. The
  // bytes C2 B5 give (2 << 6) | 0x35 = 0xB5.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    return {((b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[1]) & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    int32_t r = ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3F) << 6) |
                (static_cast<unsigned char>(s[2]) & 0x3F);
    // Rejects values that fit a shorter sequence, such as E0 80 80, and UTF-16 surrogates. The
    // length of 1 lets the caller resume at the very next byte.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = ((b0 & 0x07) << 18) | ((static_cast<unsigned char>(s[1]) & 0x3F) << 12) |
                ((static_cast<unsigned char>(s[2]) & 0x3F) << 6) | (static_cast<unsigned char>(s[3]) & 0x3F);
    // Four bytes must encode at least U+10000, and Unicode ends at U+10FFFF.
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// Graphic characters stay as they are inside quotes; spaces other than the blank, format
// characters, private-use and non-characters are escaped.
bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // Covers the C1 controls, the no-break space and the soft hyphen.
  if (r <= 0x9F || r == 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // Matches the last two code points of each plane, such as U+FFFE and U+1FFFF, which Unicode
  // reserves as non-characters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    // A malformed byte is shown by its value, and w is 1 here, so decoding restarts at the
    // following byte and no input is lost.
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.substr(0, w));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) out += fmt::format("\\x{:02x}", r);
          else if (r < 0x10000) out += fmt::format("\\u{:04x}", r);
          else out += fmt::format("\\U{:08x}", r);
      }
    }
    s.remove_prefix(w);
  }
  out.push_back('"');
  return out;
}

// An empty list gives "[]", and an empty item still shows as "".
std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.push_back(' ');
    out += Quote(items[i]);
  }
  out.push_back(']');
  return out;
}

// Items go in unquoted, so one item "a b" and two items "a" and "b" both read [a b]; QuoteList
// keeps them apart.
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

namespace {

// These characters are complete names by themselves, so "$10" refers to the name "1" followed by a
// literal "0".
bool IsShellSpecial(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      return true;
  }
  return false;
}
bool IsAlnum(char c) { return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The variable name after a '$' and how many bytes it takes; an empty name with a width
// above zero is bad syntax whose bytes are dropped.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    // The size test comes first so that s[2] exists. "{*}" gives the name "*" and width 3, braces
    // included.
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); i++) {
      if (s[i] == '}') {
        // An empty pair of braces is dropped whole.
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Without a closing brace only the opening one is dropped, so Expand turns "${HOME" into
    // "HOME".
    return {{}, 1};
  }
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsAlnum(s[i])) i++;
  // When no name character follows, both name and width are empty, which tells Expand to keep the
  // '$'.
  return {s.substr(0, i), i};
}

}  // namespace

std::string Expand(std::string_view s, const std::function<std::string(std::string_view)>& lookup) {
  std::string out;
  // Marks the start of the text not yet copied. In "a$X-b" the '$' at 1 flushes "a", the name
  // takes one byte, and i becomes 3, leaving "-b" for the final append.
  size_t i = 0;
  for (size_t j = 0; j < s.size(); j++) {
    // A '$' as the last byte has nothing after it to name and stays literal; the test also
    // guarantees ShellName a non-empty view.
    if (s[j] == '$' && j + 1 < s.size()) {
      out.append(s.substr(i, j - i));
      auto [name, w] = ShellName(s.substr(j + 1));
      if (name.empty() && w > 0) {
        // bad syntax: drop it
      } else if (name.empty()) {
        out.push_back(s[j]);
      } else {
        // The value goes straight to the output and is not scanned again, so a '$' inside it stays
        // as it is.
        out += lookup(name);
      }
      // Leaves j on the last byte of the reference; the loop's own increment steps past it.
      j += w;
      i = j + 1;
    }
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

std::string ExpandEnv(std::string_view s) {
  return Expand(s, [](std::string_view name) {
    // The name is a view into the larger text without a terminator of its own, so it is copied for
    // getenv.
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  });
}

std::string FormatTime(WallTime t, TimeLayout layout, bool utc) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto since = t.time_since_epoch();
  // Rounding down instead of towards zero keeps nanos non-negative before 1970: half a second
  // before the epoch gives secs = -1 and nanos = 500000000.
  const auto secs = floor<seconds>(since);
  const int64_t nanos = duration_cast<nanoseconds>(since - secs).count();
  const std::time_t sec = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (utc || layout == TimeLayout::kHTTPDate) gmtime_r(&sec, &tm);
  else localtime_r(&sec, &tm);
  const int year = tm.tm_year + 1900, mon = tm.tm_mon + 1;
  // Uses the same condition as the choice of gmtime_r above; the two must agree, or the offset
  // would not match the printed hour.
  const long off = (utc || layout == TimeLayout::kHTTPDate) ? 0 : tm.tm_gmtoff;
  auto zone = [&](bool colon) {
    // A local zone with offset zero also prints "Z". An offset of -12600 seconds gives "-03:30"
    // with the colon and "-0330" without.
    if (off == 0) return std::string("Z");
    const long a = off < 0 ? -off : off;
    return fmt::format("{}{:02}{}{:02}", off < 0 ? '-' : '+', a / 3600, colon ? ":" : "", (a % 3600) / 60);
  };
  switch (layout) {
    case TimeLayout::kLogShort:
      return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", year, mon, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec);
    case TimeLayout::kLogMicro:
      return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06}", year, mon, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, nanos / 1000);
    case TimeLayout::kRFC3339:
      return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", year, mon, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, zone(true));
    case TimeLayout::kRFC3339Nano: {
      std::string frac;
      // Whole seconds get no fraction at all. Otherwise at least one digit is non-zero, so the
      // trimming loop stops before the point: 500000000 becomes ".5".
      if (nanos != 0) {
        frac = fmt::format(".{:09}", nanos);
        while (frac.back() == '0') frac.pop_back();
      }
      return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", year, mon, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, frac, zone(true));
    }
    case TimeLayout::kHTTPDate:
      // The fixed English names keep this layout independent of the process locale.
      return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                         year, tm.tm_hour, tm.tm_min, tm.tm_sec);
    case TimeLayout::kTimestampPair:
      return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", year, mon, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, nanos / 1000000, zone(false));
    case TimeLayout::kRotatedName:
      return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", year, mon, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, nanos / 1000000);
  }
  return {};
}

void AppendJSONString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is one U+FFFD per bad byte.
    size_t n = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    }
    // A stray continuation byte or a lead byte from 0xF8 up leaves n at 0 and fails here, as does
    // a sequence cut off by the end of the text.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Smallest code point allowed for each length, indexed by n, to refuse overlong forms: C0 80
      // decodes to 0, below 0x80. The name hides the minute constant of the same name here.
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Valid in JSON, but older JavaScript treats both as line breaks inside string literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string JSONQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  return out;
}

}  // namespace base
