#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::foundation {

// Where things live on disk, following the XDG base directory rules. Every location can be
// overridden (tests point them at temporary folders).
//   application support  $XDG_DATA_HOME   (default ~/.local/share)
//   configuration        $XDG_CONFIG_HOME (default ~/.config)
//   caches               $XDG_CACHE_HOME  (default ~/.cache)
class Directories {
public:
    enum class Kind { home, dataHome, configHome, cacheHome, temporary };

    static std::filesystem::path home();
    // The per-user data folder ("Application Support"): $XDG_DATA_HOME or ~/.local/share.
    static std::filesystem::path applicationSupport();
    static std::filesystem::path configHome();
    static std::filesystem::path cacheHome();
    static std::filesystem::path temporary();

    // Replaces one location for the whole process; nothing restores the XDG value.
    static void setOverride(Kind kind, std::optional<std::filesystem::path> path);
    static void clearOverrides();

    // Creates `path` and its parents when missing. Follows symbolic links when it checks whether a
    // folder is already there, and never removes anything.
    static void createDirectories(const std::filesystem::path& path);
};

// Sets a location override for the lifetime of the object (tests).
class ScopedDirectoryOverride {
public:
    ScopedDirectoryOverride(Directories::Kind kind, std::filesystem::path path);
    ~ScopedDirectoryOverride();
    ScopedDirectoryOverride(const ScopedDirectoryOverride&) = delete;
    ScopedDirectoryOverride& operator=(const ScopedDirectoryOverride&) = delete;

private:
    Directories::Kind kind_;
};

}  // namespace platform::foundation
