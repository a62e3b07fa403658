// kelvane-example-plugin: launched by the agent, never by hand.
#include <memory>

#include "pluginkit/serve.h"
#include "example_plugin.h"

int main() {
  auto plugin = std::make_shared<example::ExamplePlugin>(base::RealClock(), pluginkit::PluginLogger());
  return pluginkit::Serve(plugin);
}
