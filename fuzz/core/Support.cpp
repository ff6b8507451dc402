/*
 * Gives the fuzz targets a per-process scratch folder and puts input bytes on disk there, for
 * readers that take a path.
 */
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "fuzz/Targets.h"

namespace voxtil::fuzz {

const std::filesystem::path& scratch() {
    static const std::filesystem::path folder = [] {
        // The process id keeps fuzzers running in parallel from overwriting one another's files.
        auto path = std::filesystem::temp_directory_path() / ("voxtil-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

void writeFile(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
    // Recreates the folder when a target, such as userDefaults, has just removed it.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // A failed open also ends here, since it leaves the stream in a failed state.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

void writeFile(const std::filesystem::path& file, std::string_view text) {
    writeFile(file, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace voxtil::fuzz
