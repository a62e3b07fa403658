/*
 * Byte-wise text helpers plus one look-up of the user's home folder; no state is kept between
 * calls. A home found by HomeDir can be handed to ExpandPath, which ends in CleanPath; cleaning
 * works on the text alone and does not consult the file system. The two escapers share one
 * unreserved set and one hex table, and differ in how they treat the blank and some punctuation.
 */
#include "sdk/common/util.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "base/outside.h"

namespace common {

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // A trailing slash gives one more turn with i equal to the size; substr still accepts that and
  // yields an empty element, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      // ".." cancels the last real name. With none left, a relative path keeps it and a rooted one
      // drops it: "a/../../b" becomes "../b", "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Reached when a relative path cancels itself out, such as "a/..".
  if (out.empty()) return ".";
  return out;
}

namespace {
const char kHex[] = "0123456789ABCDEF";
bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }
}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Reading bytes as unsigned keeps c >> 4 within 0 to 15, a valid index into kHex; byte 0xC3
  // becomes "%C3".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  static constexpr std::string_view kKeep = "$&+,/:;=@";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "%" is not kept, so text that is already escaped is escaped again: "%20" becomes "%2520".
    if (Unreserved(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    // Only a hyphen makes the next letter a capital; the rest is lowered, so "ETAG" becomes
    // "Etag".
    upper = (c == '-');
  }
  return out;
}

std::string HomeDir(std::string_view override_dir) {
  if (!override_dir.empty()) return std::string(override_dir);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. pw_dir
  // points into buf and must be copied out before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return result->pw_dir;
  }
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const char* h = std::getenv("USERPROFILE"); h != nullptr) return h;
  return {};
}

std::string ExpandPath(std::string_view path, std::string_view home) {
  std::string p(path);
  if (p == "~") {
    p = std::string(home);
  } else if (p.size() >= 2 && p[0] == '~' && p[1] == '/') {
    p = std::string(home) + p.substr(1);
  }
  return CleanPath(p);
}

bool IsDNSLabel(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  for (unsigned char c : s) {
    if (!(std::islower(c) || std::isdigit(c) || c == '-')) return false;
  }
  return s.front() != '-' && s.back() != '-';
}

bool IsDNSName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t i = 0;
  while (true) {
    size_t j = s.find('.', i);
    // Empty labels fail here, so "a..b" and "a." are refused.
    if (!IsDNSLabel(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i))) return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

std::string CutForMessage(std::string_view s, std::size_t max) { return base::OutsideText(s, max); }

}  // namespace common
