#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

namespace aurelon {

// A model package ready to compile. A package holding symbolic links is copied, every link
// replaced by what it points to, into a fresh folder under the temporary directory, and compiled
// from there; a package without links is compiled where it is (its own path's links resolved).
// The value owns the folder it made; cleanup() deletes it.
struct Tiller7FormsPackage {
    // The most bytes a link-free copy may hold. Links may point many times at one large file (or at
    // folders of such links), so the copy is bounded instead of multiplying without end.
    static constexpr std::uintmax_t maximumCopyBytes = std::uintmax_t{4} << 30;

    std::filesystem::path url;
    std::optional<std::filesystem::path> temporaryDirectory;

    // Throws Tiller7FormsError::invalidModel for a link back into one of its own parent folders
    // ("Package contains a symbolic-link cycle") and for a copy past `byteCap`; file-system errors
    // pass through. A failed copy leaves no temporary folder behind. Links to files outside the
    // package are followed and logged as a warning.
    static Tiller7FormsPackage prepare(const std::filesystem::path& package,
                                       std::uintmax_t byteCap = maximumCopyBytes);
    // Deletes the temporary folder, if any; never throws.
    void cleanup() noexcept;

private:
    struct Copy;
    static void copyResolvingLinks(Copy& copy, const std::filesystem::path& from,
                                   const std::filesystem::path& to,
                                   std::set<std::filesystem::path> ancestors);
};

}  // namespace aurelon
