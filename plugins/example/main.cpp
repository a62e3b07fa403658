// kelvane-example-plugin: launched by the agent, never by hand.
#include <memory>

#include "agent/shared/serve.h"
#include "example_plugin.h"

int main() {
  auto plugin = std::make_shared<example::ExamplePlugin>(base::RealClock(), shared::PluginLogger());
  return shared::Serve(plugin);
}
