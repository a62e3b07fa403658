/*
 * Turns untrusted bytes into text that stays on one line and cannot steer a terminal.
 * EscapeControls walks the input byte by byte, asking FormatControlAt first about multi-byte
 * separators and direction controls, then handling single-byte controls and C1 pairs itself.
 * CutText shortens by bytes without splitting a UTF-8 sequence. None of them keeps state.
 */
#include "base/outside.h"

#include <fmt/format.h>

#include <utility>

namespace base {

namespace {

// The code point of a separator or bidirectional control that starts at text[i] (and the
// length of its UTF-8 form), or 0.
std::pair<unsigned, std::size_t> FormatControlAt(std::string_view text, std::size_t i) {
  // Past the end this yields 0, which is no continuation byte, so a sequence truncated by the end
  // of the text is never matched.
  const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  if (at(0) == 0xd8 && at(1) == 0x9c) return {0x061c, 2};
  if (at(0) != 0xe2) return {0, 0};
  const unsigned b1 = at(1), b2 = at(2);
  if ((b2 & 0xc0) != 0x80 || (b1 & 0xc0) != 0x80) return {0, 0};
  // U+202E arrives as e2 80 ae: 0x2000 | 0 | 0x2e = 0x202e. With e2 81 a6 the middle byte adds
  // 0x40, giving 0x2066.
  const unsigned cp = 0x2000 | ((b1 & 0x3f) << 6) | (b2 & 0x3f);
  if (cp == 0x200e || cp == 0x200f || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) {
    return {cp, 3};
  }
  return {0, 0};
}

}  // namespace

std::string EscapeControls(std::string_view text, Backslash backslash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (auto [cp, len] = FormatControlAt(text, i); len != 0) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
      // The loop's own ++i steps over the last byte of the sequence.
      i += len - 1;
    } else if (c == '\\' && backslash == Backslash::kKeep) {
      out += '\\';
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      unsigned char next = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[next >> 4];
      out += kHex[next & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string CutText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[keep] is the first byte dropped; it exists because size exceeds max. "aé" with max 2
  // steps back to 1 and reports 2 bytes cut.
  std::size_t keep = max;
  // Step back over continuation bytes so the kept part ends on a sequence boundary.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
  return fmt::format("{}…[cut {} bytes]", text.substr(0, keep), text.size() - keep);
}

}  // namespace base
