/*
 * Makes a model package ready to compile by replacing symbolic links with what they point to.
 * prepare walks the package and returns its resolved path when it finds no link; otherwise
 * copyResolvingLinks rebuilds the tree in a new temporary folder, with one Copy object carrying
 * the byte count through the recursion. The caller must call cleanup after use, because the value
 * does not delete the folder by itself.
 */
#include "aurelon/decision/tiller7forms/Tiller7FormsPackage.h"

#include <algorithm>

#include "aurelon/decision/tiller7forms/Tiller7FormsTypes.h"
#include "aurelon/shared/AppLogger.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/Identifiers.h"

namespace aurelon {

namespace fs = std::filesystem;

namespace {

// The path without trailing separators, so its last component is the package's name.
fs::path withoutTrailingSeparator(fs::path path) {
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// Compares whole path components, so /a/pkg2 is not inside /a/pkg although the text begins alike.
// The root counts as inside itself. Both paths must already be resolved.
bool isInside(const fs::path& path, const fs::path& root) {
    auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end();
}

}  // namespace

struct Tiller7FormsPackage::Copy {
    fs::path root;         // the resolved package
    fs::path destination;  // the folder the copy goes to
    std::uintmax_t byteCap = 0;
    std::uintmax_t bytes = 0;
    AppLogger logger{"Tiller7FormsManager"};
};

Tiller7FormsPackage Tiller7FormsPackage::prepare(const fs::path& package, std::uintmax_t byteCap) {
    const fs::path given = withoutTrailingSeparator(package);
    const fs::path resolved = fs::canonical(given);

    bool hasLink = false;
    // The iterator does not follow directory links by default, so a link cycle cannot trap this
    // search.
    for (auto it = fs::recursive_directory_iterator(resolved); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->is_symlink()) {
            hasLink = true;
            break;
        }
    }
    if (!hasLink) return {resolved, std::nullopt};

    const fs::path temporary =
        platform::foundation::Directories::temporary() / platform::foundation::makeUuidString();
    fs::create_directories(temporary);
    // Uses the name as given, not the resolved one, so the copy keeps that name and extension when
    // the package path is itself a link.
    const fs::path destination = temporary / given.filename();
    try {
        Copy copy;
        copy.root = resolved;
        // Resolved because the temporary directory may itself lie behind a link, and isInside
        // compares it with resolved paths.
        copy.destination = fs::canonical(temporary);
        copy.byteCap = byteCap;
        copyResolvingLinks(copy, resolved, destination, {});
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
        throw;
    }
    return {destination, temporary};
}

void Tiller7FormsPackage::copyResolvingLinks(Copy& copy, const fs::path& from, const fs::path& to,
                                             std::set<fs::path> ancestors) {
    const fs::path resolved = fs::canonical(from);
    if (fs::is_symlink(fs::symlink_status(from)) && !isInside(resolved, copy.root))
        copy.logger.warning("Package link " + from.string() + " points outside the package, to " +
                            resolved.string() + "; copying what it points to");
    if (fs::is_directory(resolved)) {
        // A link into the copy itself would grow it without end, like a link to an ancestor.
        if (ancestors.count(resolved) || isInside(resolved, copy.destination))
            throw Tiller7FormsError::invalidModel("Package contains a symbolic-link cycle");
        // The set is passed by value, so it holds just the folders on the way down to this one;
        // two sibling links to the same folder are no cycle.
        ancestors.insert(resolved);
        fs::create_directory(to);
        for (const auto& entry : fs::directory_iterator(resolved))
            copyResolvingLinks(copy, entry.path(), to / entry.path().filename(), ancestors);
        return;
    }
    const std::uintmax_t size = fs::file_size(resolved);
    // bytes never exceeds byteCap, so the subtraction cannot wrap, while adding size to bytes
    // could. With a cap of 100 and 70 copied, 30 more fit and 31 do not.
    if (size > copy.byteCap - copy.bytes)
        throw Tiller7FormsError::invalidModel("Package copy would exceed " + std::to_string(copy.byteCap) +
                                              " bytes");
    copy.bytes += size;
    fs::copy_file(resolved, to);
}

void Tiller7FormsPackage::cleanup() noexcept {
    if (!temporaryDirectory) return;
    std::error_code ignored;
    fs::remove_all(*temporaryDirectory, ignored);
}

}  // namespace aurelon
