/*
 * Looks for the resource folder and the files in it at run time. `url` asks `bundle`, which takes
 * the first entry of `searchLocations` that is a folder. No result is kept between calls, so each
 * one reads the environment and the disk again. The file system queries take an error code, so a
 * failed query counts as "not there".
 */
#include "aurelon/tts/vesktts/g2p/VeskTtsG2pResources.h"

#include <string>
#include <system_error>

#include "platform/foundation/ProcessInfo.h"

#ifndef AURELON_INSTALL_PREFIX
#define AURELON_INSTALL_PREFIX "/usr/local"
#endif

namespace aurelon {

namespace fs = std::filesystem;

std::vector<fs::path> VeskTtsG2pResources::searchLocations() {
    std::vector<fs::path> locations;
    const auto variable =
        platform::foundation::ProcessInfo::environment(std::string(environmentVariable).c_str());
    if (variable && !variable->empty()) locations.emplace_back(*variable);
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (!error && executable.has_parent_path()) locations.push_back(executable.parent_path() / bundleName);
    locations.push_back(fs::path(AURELON_INSTALL_PREFIX) / "share" / "aurelon" / bundleName);
    return locations;
}

std::optional<fs::path> VeskTtsG2pResources::bundle() {
    for (const fs::path& location : searchLocations()) {
        std::error_code error;
        // The first folder found wins even when it lacks a file: `url` then returns nothing and
        // tries no later location.
        if (fs::is_directory(location, error)) return location;
    }
    return std::nullopt;
}

std::optional<fs::path> VeskTtsG2pResources::url(std::string_view name, std::string_view extension) {
    const auto folder = bundle();
    if (!folder) return std::nullopt;
    fs::path file = *folder / (std::string(name) + "." + std::string(extension));
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    return file;
}

}  // namespace aurelon
