// The agent configuration file: a file that loads is written again in the agent's own form
// and loads back into the same record; its interval texts always give a duration.
#include "agent/config/config.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::WriteScratch("agent.yml", fuzz::Text(data, size));
  agent::AgentConfig config;
  auto st = agent::loadConfig(path, config);
  if (!st) {
    FUZZ_CHECK(!st.error().message().empty(), "a refused file says why");
    return 0;
  }
  (void)config.getAgentHardStopInterval();
  (void)config.getPluginHardStopInterval();
  (void)config.getHealthCheckInterval();
  (void)config.getPluginInfoUpdateInterval();

  const std::string written = agent::formatConfig(config);
  const std::string path2 = fuzz::WriteScratch("agent-written.yml", written);
  agent::AgentConfig again;
  auto st2 = agent::loadConfig(path2, again);
  if (!st2) std::fprintf(stderr, "written form refused: %s\n", st2.error().message().c_str());
  FUZZ_CHECK(st2.has_value(), "the written configuration loads");
  FUZZ_CHECK(again == config, "the written configuration loads into the same record");
  return 0;
}
