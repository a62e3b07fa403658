#include "base/outside.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(EscapeControls, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text, ünïcode €", "plain text, ünïcode €"},
      {"ok\n2026/12/15 09:00:00.000000 report.cpp:150: plugin status updated",
       "ok\\n2026/12/15 09:00:00.000000 report.cpp:150: plugin status updated"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x07", "\\x1b[31mred\\x07"},
      {"del\x7f", "del\\x7f"},
      // C1 controls: a terminal reads U+009B as CSI.
      {"\xc2\x9b" "2J", "\\u009b2J"},
      {"\xc2\x85", "\\u0085"},
      // U+00A0 and up are text.
      {"\xc2\xa0", "\xc2\xa0"},
      // A text that already holds the escape letters stays distinguishable.
      {"\\n", "\\\\n"},
      // Invalid UTF-8 and a lone lead byte at the end pass through.
      {"\xff\xfe\xc2", "\xff\xfe\xc2"},
      {"", ""},
      // The line and paragraph separators break lines in many viewers.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c"},
      // Bidirectional controls reorder what a reader sees ("exe.txt" shown for "txt.exe").
      {"\xe2\x80\xae" "exe.txt", "\\u202eexe.txt"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      // Their neighbours are text: U+2027, U+202F, U+2065, U+206A, a cut sequence.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"\xe2\x80", "\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

// Showing a text that was escaped already: its backslashes stay, any control is escaped.
TEST(EscapeControls, KeepingBackslashesEscapesOnlyControls) {
  const std::string once = EscapeControls("\x1b[2J \\ \n");
  EXPECT_EQ(EscapeControls(once, Backslash::kKeep), once);
  EXPECT_EQ(EscapeControls("a\\x1b\x1b\xe2\x80\xa8", Backslash::kKeep), "a\\x1b\\x1b\\u2028");
}

TEST(CutText, Table) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short", 5, "short"},
      {"short", 100, "short"},
      {"abcdef", 3, "abc…[cut 3 bytes]"},
      {"abc", 0, "…[cut 3 bytes]"},
      // "é" is two bytes: a cut in its middle keeps neither byte.
      {"aé", 2, "a…[cut 2 bytes]"},
      // "€" is three bytes.
      {"€€", 4, "€…[cut 3 bytes]"},
      {"€€", 3, "€…[cut 3 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutText(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(OutsideText, CutsBeforeEscaping) {
  // The cut counts the bytes that came in, so an escape is never split.
  EXPECT_EQ(OutsideText("\n\n\n\n", 2), "\\n\\n…[cut 2 bytes]");
}

}  // namespace
}  // namespace base
