#pragma once

#include <filesystem>
#include <string>

namespace voxtil {

// The status icon's three pictures, drawn for this application: a microphone, a filled one (while
// listening or writing) and a struck-through one (not ready). Monochrome, so panels can tint them.
class StatusIcons {
public:
    // Writes the icons as "<name>.svg" into `directory` (made when missing); false on failure.
    static bool install(const std::filesystem::path& directory);
    // The icon file name (without ".svg") for a status icon name: "mic", "mic.fill", "mic.slash".
    static std::string fileName(const std::string& iconName);
};

}  // namespace voxtil
