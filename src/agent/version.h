#pragma once

namespace agent {

// The version of this build, logged at start.
inline constexpr const char* kAgentVersion = "1.44.0-5257";

}  // namespace agent
