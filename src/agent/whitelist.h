// Plugins whose processes may outlive the agent: stopping the agent asks them to stop but
// does not kill them, and the next agent process reattaches to them.
#pragma once

#include <string_view>

namespace agent {

// True when the plugin's name, in lower case, is on the reattach whitelist.
bool IsReattachWhitelisted(std::string_view name);

}  // namespace agent
