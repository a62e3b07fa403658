// Variables that every plugin launched from now on receives on top of the agent's own
// environment. They hold what the agent learns while it runs (the development realm's
// authentication host): once threads run, the agent never changes its own environment, which
// other threads read without a lock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

namespace detail {
inline std::mutex& ExtraPluginEnvMutex() {
  static std::mutex mu;
  return mu;
}
// guarded by ExtraPluginEnvMutex()
inline std::map<std::string, std::string>& ExtraPluginEnvValues() {
  static std::map<std::string, std::string> values;
  return values;
}
}  // namespace detail

// Sets (or with nullopt removes) one variable for the plugins launched after this call.
inline void SetExtraPluginEnvironment(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lk(detail::ExtraPluginEnvMutex());
  if (value) {
    detail::ExtraPluginEnvValues()[name] = std::move(*value);
  } else {
    detail::ExtraPluginEnvValues().erase(name);
  }
}

// Puts the variables into `env` ("NAME=value" entries): an entry of the same name is replaced
// where it stands, the others are appended in name order.
inline void ApplyExtraPluginEnvironment(std::vector<std::string>& env) {
  std::lock_guard lk(detail::ExtraPluginEnvMutex());
  for (const auto& [name, value] : detail::ExtraPluginEnvValues()) {
    const std::string entry = name + "=" + value;
    bool replaced = false;
    for (auto it = env.begin(); it != env.end();) {
      if (std::string_view(*it).starts_with(name + "=")) {
        if (replaced) {
          it = env.erase(it);
          continue;
        }
        *it = entry;
        replaced = true;
      }
      ++it;
    }
    if (!replaced) env.push_back(entry);
  }
}

}  // namespace base
