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
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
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
