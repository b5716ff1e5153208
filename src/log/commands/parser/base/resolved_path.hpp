#pragma once
// Resolved file-system paths for the log path check, free of Python objects.
#include <optional>
#include <string>
#include <string_view>

namespace ombix::parser_base {

// The absolute path of an existing `path` with every symbolic link, "." and
// ".." resolved (realpath(3)); nothing when the system cannot resolve it
// (a missing component, a loop, no permission), so the caller can fall back
// to the interpreter's lenient resolution.
std::optional<std::string> resolve_existing(const std::string& path);

// Whether `path` lies strictly below `root`, both absolute and resolved,
// compared component by component ("/a/bc" is not below "/a/b", and a
// directory is not below itself).
bool strictly_inside(std::string_view root, std::string_view path);

// Whether `path` names an existing directory (following links).
bool is_directory(const std::string& path);

}  // namespace ombix::parser_base
