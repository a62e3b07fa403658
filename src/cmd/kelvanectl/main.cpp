#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/kelvanectl/kelvanectl.h"

namespace {

// The agent code kelvanectl reuses logs what the agent would (for example the OS it found);
// on an operator's terminal only kelvanectl's own lines belong.
class DiscardSink final : public base::LogSink {
 public:
  base::Status Write(std::string_view) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  base::log::SetSink(std::make_shared<DiscardSink>());
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelvanectl::Main(args, std::cout, std::cerr);
}
