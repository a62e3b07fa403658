// Text that came from outside the agent (plugin output and answers, metadata values, HTTP
// bodies) passes through here before a log line, the status record or a terminal sees it, so
// that no writer decides alone what is safe to print.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Escapes what could break a line or steer a terminal: C0 controls and DEL as \n, \r, \t or
// \xHH, the C1 controls U+0080..U+009F (which terminals read as escape sequences) as \u00HH,
// the line and paragraph separators U+2028 and U+2029 and the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A..U+202E, U+2066..U+2069, which reorder what a reader sees) as \uHHHH,
// and the backslash itself as \\, so an escaped text never looks like a second line and can be
// told apart from a text that held the escape letters. Everything else, invalid UTF-8 included,
// passes unchanged.
//
// kKeepBackslash leaves backslashes alone: for showing text that was escaped already (the
// status record's) without escaping it twice, while still escaping any control in it.
enum class Backslash { kEscape, kKeep };
std::string EscapeControls(std::string_view text, Backslash backslash = Backslash::kEscape);

// `text` when it has at most `max` bytes; otherwise its first bytes, cut where no UTF-8
// sequence is split, followed by "…[cut N bytes]" with N the bytes left out. The marker comes
// on top of `max`.
std::string CutText(std::string_view text, std::size_t max);

// CutText, then EscapeControls: the usual form for one outside value in a line.
inline std::string OutsideText(std::string_view text, std::size_t max) {
  return EscapeControls(CutText(text, max));
}

}  // namespace base
