// Helpers for the agent's YAML configuration: reading one document from a file, decoding
// scalars and lists into typed fields with the strictness the agent needs (a value of the
// wrong shape is an error, never silently dropped), writing YAML scalars so that they read
// back as the same text, replacing a file without ever leaving it half written, and turning
// interval texts into durations.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/fileutil.h"
#include "base/goformat.h"
#include "base/result.h"

namespace configutil {

// The largest configuration file read.
inline constexpr size_t kMaxConfigBytes = base::kMiB;

// Reads the regular file at `path` (at most kMaxConfigBytes) and parses exactly its first
// YAML document. Errors:
//   "open PATH: <reason>"                  the file cannot be opened, or is no regular file
//                                          ("open PATH: not a regular file")
//   "read PATH: <reason>"                  a read error, or "read PATH: file is larger than
//                                          1048576 bytes"
//   "PATH: no YAML document"               empty, or only comments and blank lines
//   "PATH: yaml: line L, column C: <msg>"  not valid YAML; nesting beyond the parser's depth
//                                          is "document nested too deeply"
base::Result<YAML::Node> LoadYamlFile(const std::string& path);

// Typed decoders for one value of a mapping. An absent or null value leaves `out` at its
// empty value; any other value that does not fit gives
//   "line L: cannot decode WHAT: expected <kind>, found <kind>".
// Text accepts any scalar (a number or a boolean keeps its written text); a boolean accepts
// the YAML 1.1 words (true/false, yes/no, on/off, y/n in their usual capitalisations) written
// unquoted; a list of texts accepts only a sequence of scalars.
base::Status DecodeText(const YAML::Node& value, std::string_view what, std::string& out);
base::Status DecodeBool(const YAML::Node& value, std::string_view what, bool& out);
base::Status DecodeTextList(const YAML::Node& value, std::string_view what, std::vector<std::string>& out);
// A mapping from text to a list of texts.
base::Status DecodeTextListMap(const YAML::Node& value, std::string_view what,
                               std::map<std::string, std::vector<std::string>>& out);
// Checks that `value` is a mapping (or absent/null) before its keys are walked.
base::Status ExpectMap(const YAML::Node& value, std::string_view what);

// A scalar as it is written to a YAML file: plain when a reader takes the plain form back as
// this very text, otherwise double-quoted with escapes ("" for the empty text, "7.9", "true",
// "-a" and "a: b" are quoted; 25s, /usr/bin/x and Corvex Linux Server stay plain).
std::string YamlScalar(std::string_view text);

// Replaces the contents of the existing file `path` with `content`. The file must already
// exist and be writable ("open PATH: <reason>" otherwise; it is never created). The new
// contents go to a temporary file in the same folder, which is flushed to disk and renamed
// over the file, so a failure leaves either the old or the new contents, never a mix. The
// file keeps its permission bits; a symbolic link is followed and its target replaced.
base::Status ReplaceFile(const std::string& path, std::string_view content);

// Parses an interval text. A text that does not parse (also an empty one) gives the default
// of `default_seconds` and the debug line
//   "config option: NAME using default duration 10m0s, : <parse error>".
// Zero and negative durations parse and are returned as they are.
base::Duration GetIntervalOrDefault(std::string_view name, std::string_view text, long default_seconds);

}  // namespace configutil
