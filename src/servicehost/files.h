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

// Creates `path` afresh (never through a link or over a file planted at its name) with
// exactly `mode`, whatever the umask, and writes `content` whole; a file that could not be
// written whole is removed again. Errors: "open <path>: ...", "write <path>: ...".
base::Status CreateFile(const std::string& path, unsigned mode, std::string_view content);

// Replaces the file at `path` with `content` (mode exactly `mode`) through a new file in the
// same folder and a rename, so a reader sees the old definition or the new one.
base::Status ReplaceFile(const std::string& path, unsigned mode, std::string_view content);

// Deletes a file. Error: "remove <path>: ...".
base::Status RemoveFile(const std::string& path);

// What the install step did with the definition.
enum class Written {
  kCreated,    // there was none
  kRewritten,  // there was one with other content (update mode only)
  kUnchanged,  // there was one with this content, or one that is not a regular file (a masked
               // unit, an administrator's link), which is left alone (update mode only)
};

// The install step every init system shares: resolves the program the definition starts and
// creates `path` as CreateFile does with the text `render(program)`. A definition that is
// already there is refused (RefuseExisting) unless the host updates existing definitions.
// Nothing is written when a step fails.
base::Result<Written> WriteDefinition(const Service& s, const std::string& path, unsigned mode,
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
