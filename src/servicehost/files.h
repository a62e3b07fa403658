// File and text helpers shared by the init-system implementations.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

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

// A word for a shell command line: the text itself when it has only safe characters, else in
// single quotes, so a program path with blanks or shell characters stays one word.
std::string ShellWord(std::string_view s);

// Text placed between double quotes in a shell script: \ " $ ` escaped.
std::string ShellInDoubleQuotes(std::string_view s);

}  // namespace servicehost::internal
