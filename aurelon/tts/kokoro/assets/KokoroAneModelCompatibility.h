#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace aurelon {

// Tells the Kokoro stage bundles compiled with flexible-shape metadata from the legacy ones, by their
// compiled program alone.
struct KokoroAneModelCompatibility {
    KokoroAneModelCompatibility() = delete;

    // Whether bundle/"model.mil" can be read and holds the flexible-shape attribute anywhere. A
    // missing or unreadable program counts as legacy.
    static bool isFlexible(const std::filesystem::path& bundle);

    // The names of `modelNames` whose bundle exists in `folder` and is not flexible, in ascending
    // order. Names without a bundle are left out.
    static std::vector<std::string> existingBundlesRequiringMigration(
        const std::filesystem::path& folder, const std::set<std::string>& modelNames);
};

}  // namespace aurelon
