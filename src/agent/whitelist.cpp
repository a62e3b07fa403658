/*
 * Compares a name, lowered in ASCII only, with a fixed list, so an entry holding a capital letter
 * would match no name at all.
 */
#include "agent/whitelist.h"

#include <array>
#include <string>

namespace agent {
namespace {

constexpr std::array<std::string_view, 3> kReattachWhitelist = {"patchkeeper", "veltra-fleethub", "example"};

}  // namespace

bool IsReattachWhitelisted(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto w : kReattachWhitelist) {
    if (lower == w) return true;
  }
  return false;
}

}  // namespace agent
