// File, text and step helpers shared by the init-system implementations.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace servicehost {
class Service;
}

namespace servicehost::internal {

bool PathExists(const std::string& path);
bool IsRegularFile(const std::string& path);

// "Init already exists: <path>" when `path` exists.
base::Status RefuseExisting(const std::string& path);

// Creates `path` with `flags` (O_CREAT added, close-on-exec) and `mode` before the umask and
// writes `content` whole. Errors: "open <path>: ...", "write <path>: ...".
base::Status CreateFile(const std::string& path, int flags, unsigned mode, std::string_view content);

// Deletes a file. Error: "remove <path>: ...".
base::Status RemoveFile(const std::string& path);

// The install step every init system shares: refuses a definition that is already there
// (RefuseExisting), resolves the program the definition starts, and creates `path` as
// CreateFile does with the text `render(program)`. Nothing is written when a step fails.
base::Status WriteDefinition(const Service& s, const std::string& path, int flags, unsigned mode,
                             const std::function<std::string(const std::string& program)>& render);

// Runs an init system's control program (systemctl, initctl, service) through the host's
// runner; only whether it succeeded matters, its output is not read.
base::Status RunControl(const Service& s, const std::string& program, const std::vector<std::string>& args);

// A word for a shell command line: the text itself when it has only safe characters, else in
// single quotes, so a program path with blanks or shell characters stays one word.
std::string ShellWord(std::string_view s);

// Text placed between double quotes in a shell script: \ " $ ` escaped.
std::string ShellInDoubleQuotes(std::string_view s);

}  // namespace servicehost::internal
