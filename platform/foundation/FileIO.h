#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation {

// Whole-file reads and atomic writes. Writes go to a temporary file beside the target that is
// renamed over it, so a reader never sees half a file and a crash never leaves one behind.

// Throws std::system_error when the file cannot be read.
std::string readFile(const std::filesystem::path& path);
std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path);
// Nothing when the file does not exist or cannot be read.
std::optional<std::string> readFileIfPresent(const std::filesystem::path& path);

// A file that is replaced keeps its permission bits, and its owner and group as far as this process
// may give them to another file (else the writer's); a new one is made 0644 less the umask. Throws
// std::system_error on failure; the target is then unchanged, except when only the final sync of
// the folder fails: the new contents are then in place but may not survive a crash.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents);

// Writes a file only where nothing stands yet (a template, default settings): the whole contents
// appear in one step, and an existing entry, even one made by another process a moment before or a
// link whose target is gone, is never replaced. Returns whether the file was written; false when
// something already stands at `path`. Throws std::system_error when it cannot be written.
bool writeFileIfAbsent(const std::filesystem::path& path, std::string_view contents);

// Removes a file or folder tree; missing is not an error. Returns whether something was removed.
bool removeIfPresent(const std::filesystem::path& path) noexcept;

}  // namespace platform::foundation
