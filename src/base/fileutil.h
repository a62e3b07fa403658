// Small file and errno helpers shared across the agent, so that every OS error reads the
// same way: "open /etc/x: no such file or directory", with the errno kept as the code.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// The system's text for an errno value with its first letter lowered
// ("no such file or directory"), the form the agent's error messages use.
std::string ErrnoText(int err);

// "OP PATH: reason" with code() = err, e.g. "open /x: permission denied".
Error SysError(std::string_view op, std::string_view path, int err);

// Writes all of `data` to `fd`, through interruptions and short writes. The error is the
// errno text with the errno as code().
Status WriteAll(int fd, std::string_view data);

// The whole file at `path`, opened close-on-exec and read through interruptions.
// Errors: "open PATH: reason" and "read PATH: reason", with the errno as code().
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
