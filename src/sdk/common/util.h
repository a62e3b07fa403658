// Small text helpers of the control-plane layer: path cleaning, URL escaping, header-name
// canonical form, the home folder and DNS-label checks.
#pragma once

#include <string>
#include <string_view>

namespace common {

std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// Repeated slashes to one, "." and "name/.." removed, ".." at the root removed, no trailing
// slash (except "/"); "" becomes ".".
std::string CleanPath(std::string_view path);
// Form encoding of a query key or value: A-Z a-z 0-9 - _ . ~ stay, blank is "+", rest %XX.
std::string QueryEscape(std::string_view s);
// Path encoding: A-Z a-z 0-9 - _ . ~ and $ & + , / : ; = @ stay, rest %XX.
std::string PathEscape(std::string_view s);
// "hux-request-id" -> "Hux-Request-Id".
std::string CanonicalHeaderKey(std::string_view name);

// The current user's home: the account database, else HOME, else USERPROFILE. A non-empty
// `override_dir` (the home_dir setting) wins.
std::string HomeDir(std::string_view override_dir = {});
// Expands "~" and "~/..." against the home folder, then cleans the path.
std::string ExpandPath(std::string_view path, std::string_view home);

// One DNS label: [a-z0-9], hyphens inside only, 1 to 63 characters.
bool IsDNSLabel(std::string_view s);
// Dot-separated DNS labels.
bool IsDNSName(std::string_view s);

// An outside text (an answer's body) copied into a message: its first `max` bytes, the cut
// marked, control characters escaped.
std::string CutForMessage(std::string_view s, std::size_t max = 256);

}  // namespace common
