// Small file and errno helpers shared across the agent, so that every OS error reads the
// same way: "open /etc/x: no such file or directory", with the errno kept as the code.
#pragma once

#include <cstddef>
#include <functional>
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

// Opens the regular file at `path` for reading and returns the descriptor, which the caller
// closes. For files the agent reads whole from places an operator controls (configuration,
// release files): the path must name a regular file (a FIFO, device, socket or folder is
// refused before anything could block, act on a device or stream without end), and the file
// is opened non-blocking, close-on-exec and without becoming a controlling terminal.
// Errors (path as given):
//   "open PATH: reason"                         the errno as code() (ENOENT, EACCES, ...)
//   "open PATH: is a directory"                 code() EISDIR
//   "open PATH: not a regular file"             code() EINVAL, kind() "not_regular"
// With `follow_links` false a symbolic link in the last place of the path is refused too
// ("open PATH: too many levels of symbolic links", code() ELOOP), for files someone else may
// plant a link in place of.
Result<int> OpenRegularFile(const std::string& path, bool follow_links = true);

// "read PATH: file is larger than N bytes", code() EFBIG, kind() "too_large".
Error FileTooLarge(std::string_view path, size_t max_bytes);

// The whole regular file at `path` (opened as OpenRegularFile does, with its errors), at
// most `max_bytes` long: a longer file is FileTooLarge, also one that grows while it is read
// or reports no size (as /proc files do). A read error is "read PATH: reason".
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, bool follow_links = true);

// Calls `fn` with a descriptor of the folder `dir` and the name of each entry in it ("." and
// ".." included), for the *at() calls. Returns false, calling nothing, when `dir` cannot be
// opened as a folder.
bool ForEachEntry(const std::string& dir, const std::function<void(int dir_fd, std::string_view name)>& fn);

// Removes from the folder `dir` the temporary files named PREFIX PID "." ... whose process is
// gone: a writer killed between creating its temporary file and renaming it into place leaves
// one behind, and a crash loop would pile them up. Names without a pid, and those of live
// processes (this one included), stay; a link is removed, never followed; folders and other
// kinds stay. Best effort: a folder that cannot be read is left as it is.
void RemoveTemporariesOfDeadProcesses(const std::string& dir, std::string_view prefix);

// 1 MiB, the limit for configuration and release files.
inline constexpr size_t kMiB = size_t{1} << 20;

}  // namespace base
