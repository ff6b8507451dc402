/*
 * Finds the per-user folders by trying a process-wide override first, then the environment, then a
 * fallback. The data, config and cache lookups fall back to a folder below home(), so overriding
 * home moves them too unless their own override or variable applies. Overrides sit in one table
 * guarded by one mutex.
 */
#include "platform/foundation/Directories.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace platform::foundation {
namespace {

std::mutex overrideMutex;
// Indexed by the numeric value of Kind, so the size must cover every enumerator: temporary is 4,
// the last slot.
std::array<std::optional<std::filesystem::path>, 5> overrides;

std::optional<std::filesystem::path> overrideFor(Directories::Kind kind) {
    std::lock_guard lock(overrideMutex);
    // Returns a copy made under the lock, so a later setOverride cannot change the path a caller
    // holds.
    return overrides[static_cast<std::size_t>(kind)];
}

std::filesystem::path fromEnvironment(const char* variable, const char* fallbackBelowHome) {
    // An unset, empty or relative value is ignored: XDG_CONFIG_HOME=relative/ignored gives
    // home()/.config.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
    return Directories::home() / fallbackBelowHome;
}

}  // namespace

std::filesystem::path Directories::home() {
    if (auto path = overrideFor(Kind::home)) return *path;
    if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') return value;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return "/tmp";
}

std::filesystem::path Directories::applicationSupport() {
    if (auto path = overrideFor(Kind::dataHome)) return *path;
    return fromEnvironment("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path Directories::configHome() {
    if (auto path = overrideFor(Kind::configHome)) return *path;
    return fromEnvironment("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path Directories::cacheHome() {
    if (auto path = overrideFor(Kind::cacheHome)) return *path;
    return fromEnvironment("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path Directories::temporary() {
    if (auto path = overrideFor(Kind::temporary)) return *path;
    std::error_code error;
    // The error_code overload reports a missing temporary folder without throwing, and /tmp is
    // returned instead.
    auto path = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : path;
}

void Directories::setOverride(Kind kind, std::optional<std::filesystem::path> path) {
    std::lock_guard lock(overrideMutex);
    overrides[static_cast<std::size_t>(kind)] = std::move(path);
}

void Directories::clearOverrides() {
    std::lock_guard lock(overrideMutex);
    for (auto& entry : overrides) entry.reset();
}

void Directories::createDirectories(const std::filesystem::path& path) {
    // is_directory follows symbolic links, so a link to a folder counts as the folder.
    if (std::filesystem::is_directory(path)) return;
    std::filesystem::create_directories(path);
}

ScopedDirectoryOverride::ScopedDirectoryOverride(Directories::Kind kind, std::filesystem::path path) : kind_(kind) {
    Directories::setOverride(kind, std::move(path));
}

// Leaves the kind with no override, whatever was set before the object was made.
ScopedDirectoryOverride::~ScopedDirectoryOverride() { Directories::setOverride(kind_, std::nullopt); }

}  // namespace platform::foundation
