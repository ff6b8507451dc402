#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace aurelon {

// Paths that come from the hub's listing or from callers name places inside a folder the download
// owns. These checks keep them there: a safe relative path is non-empty, not absolute, and made of
// non-empty components other than "." and "..", without backslashes or NUL bytes.
bool isSafeRelativePath(std::string_view path);

// `root` / `relative`, or UnsafePathError when `relative` is not a safe relative path.
std::filesystem::path safeJoin(const std::filesystem::path& root, std::string_view relative);

// Whether `path` lies strictly below `root`, comparing the normalised paths component by component.
bool isStrictlyInside(const std::filesystem::path& root, const std::filesystem::path& path);

// A name from the hub as it may stand in a log line: control characters (line breaks among them),
// the line and paragraph separators, bytes that are not UTF-8 and the backslash are written as
// escapes such as "\x0A" and "\\", so a hostile listing cannot start a log line of its own.
std::string printableName(std::string_view name);

}  // namespace aurelon
