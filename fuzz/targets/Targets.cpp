#include "fuzz/Targets.h"

#include <array>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace voxtil::fuzz {
namespace {

constexpr std::array<NamedTarget, 6> kTargets{{
    {"mil_text", milText},
    {"mil_bundle", milBundle},
    {"weight_blob", weightBlob},
    {"metadata_json", metadataJson},
    {"model_package", modelPackage},
    {"user_defaults", userDefaults},
}};

}  // namespace

std::span<const NamedTarget> targets() {
    return kTargets;
}

const NamedTarget* targetNamed(std::string_view name) {
    for (const NamedTarget& target : kTargets) {
        if (target.name == name) return &target;
    }
    return nullptr;
}

const std::filesystem::path& scratch() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("voxtil-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

void writeFile(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

void writeFile(const std::filesystem::path& file, std::string_view text) {
    writeFile(file, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace voxtil::fuzz
