// One plugin's status as the agent reports it to the instance-agent service.
#pragma once

#include <optional>
#include <string>

#include "sdk/common/sdktime.h"

namespace instanceagent {

struct Plugin {
  std::optional<std::string> Name;
  std::optional<std::string> Version;
  std::optional<std::string> Status;
  std::optional<common::SDKTime> LastUpdateTime;
  std::optional<std::string> Message;

  bool operator==(const Plugin&) const = default;
};

}  // namespace instanceagent
