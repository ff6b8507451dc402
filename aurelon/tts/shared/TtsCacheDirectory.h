#pragma once

#include <filesystem>

namespace aurelon {

// The root of every synthesis engine's downloads: ~/.cache/aurelon. Engines add "Models" and then one
// folder per model repository.
struct TtsCacheDirectory {
    TtsCacheDirectory() = delete;

    // The root, created with its parents when nothing is there yet. Anything already at the path (a
    // plain file too) counts as present and is returned as it is; a failed creation throws the file
    // system's error.
    static std::filesystem::path ensure();
};

}  // namespace aurelon
