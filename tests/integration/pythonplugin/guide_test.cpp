// docs/plugins.md quotes code and commands only from the repository: every fenced block follows
// a "<!-- from: PATH -->" line and is, line for line, a run of consecutive lines of PATH. A block
// whose source changed, moved or vanished fails here, so the guide cannot drift from the code.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool ContainsRun(const std::vector<std::string>& file, const std::vector<std::string>& block) {
  if (block.empty() || block.size() > file.size()) return false;
  for (size_t at = 0; at + block.size() <= file.size(); at++) {
    if (std::equal(block.begin(), block.end(), file.begin() + static_cast<std::ptrdiff_t>(at))) return true;
  }
  return false;
}

TEST(PluginGuide, EveryExcerptIsARunOfLinesOfTheFileItNames) {
  const std::string root = KELVANE_TEST_SOURCE_DIR;
  const std::vector<std::string> guide = Lines(root + "/docs/plugins.md");
  ASSERT_FALSE(guide.empty());
  const std::string from = "<!-- from: ";
  size_t blocks = 0;
  std::string source;  // the source named on the line before a fence
  for (size_t i = 0; i < guide.size(); i++) {
    const std::string& line = guide[i];
    if (line.starts_with(from) && line.ends_with(" -->")) {
      source = line.substr(from.size(), line.size() - from.size() - 4);
      continue;
    }
    if (!line.starts_with("```")) {
      source.clear();
      continue;
    }
    ASSERT_FALSE(source.empty()) << "line " << i + 1 << ": a fenced block without its source";
    std::vector<std::string> block;
    for (i++; i < guide.size() && !guide[i].starts_with("```"); i++) block.push_back(guide[i]);
    ASSERT_LT(i, guide.size()) << "an unclosed block from " << source;
    const std::vector<std::string> file = Lines(root + "/" + source);
    EXPECT_FALSE(file.empty()) << source << " is missing or empty";
    std::ostringstream text;
    for (const auto& l : block) text << l << "\n";
    EXPECT_TRUE(ContainsRun(file, block)) << "not in " << source << ":\n" << text.str();
    blocks++;
    source.clear();
  }
  EXPECT_GT(blocks, 0u);
}

}  // namespace
