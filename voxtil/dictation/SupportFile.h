#pragma once

#include <filesystem>
#include <string_view>

namespace voxtil {

// Writes a built-in file (a template, the default settings) only where nothing stands yet: the whole
// contents appear in one step, and an existing entry, even one made by another process a moment
// before or a link whose target is gone, is never replaced. Returns whether the file was written;
// false when something already stands at `path`. Throws std::system_error when it cannot be written.
bool createFileIfAbsent(const std::filesystem::path& path, std::string_view contents);

}  // namespace voxtil
