#pragma once

#include <filesystem>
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

}  // namespace aurelon
