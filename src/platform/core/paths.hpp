#pragma once
// Path text rules for renaming a file inside its own folder.
//
// The run-time rules are the POSIX ones. The Windows rules are kept beside them
// as pure functions (drive and share prefixes, both separators) so a Windows
// layer can use them; nothing at run time here calls them.

#include <optional>
#include <string>
#include <string_view>

namespace velcor::platform {

// ---- POSIX ----------------------------------------------------------------------
// The path without its last component; nullopt for "", "/" and other root-only paths.
// A bare name has the empty parent.
[[nodiscard]] std::optional<std::string> posix_parent(std::string_view path);
// `name` appended to `parent`; an absolute `name` replaces the parent.
[[nodiscard]] std::string posix_join(std::string_view parent, std::string_view name);
// Component-wise equality: repeated and trailing "/" and inner "." do not count,
// ".." is a name like any other, letter case counts.
[[nodiscard]] bool posix_same_path(std::string_view a, std::string_view b);

// ---- Windows --------------------------------------------------------------------
// Same contracts with "\" and "/" both separating, and a drive ("C:") or share
// ("\\server\share") prefix in front.
[[nodiscard]] std::optional<std::string> windows_parent(std::string_view path);
// One "\" between parent and name unless the parent is empty, ends in a separator
// or is a bare drive; a name with a drive replaces the parent, a name that starts
// with a separator keeps only the parent's prefix.
[[nodiscard]] std::string windows_join(std::string_view parent, std::string_view name);
// Drive letters compare without regard to case; names compare exactly.
[[nodiscard]] bool windows_same_path(std::string_view a, std::string_view b);

// ---- run-time rules -------------------------------------------------------------
[[nodiscard]] inline std::optional<std::string> path_parent(std::string_view path) { return posix_parent(path); }
[[nodiscard]] inline std::string path_join(std::string_view parent, std::string_view name) { return posix_join(parent, name); }
[[nodiscard]] inline bool same_path(std::string_view a, std::string_view b) { return posix_same_path(a, b); }

// The last component's name ("" for root-only paths and paths ending in "..").
[[nodiscard]] std::string_view file_name(std::string_view path);

}  // namespace velcor::platform
