#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform::foundation {

// The user's defaults: a small key-value store kept in one JSON object file. Every write is saved
// at once (atomically); a missing file reads as empty. A file that cannot be read as a JSON object
// (a stray comma from a hand edit, a damaged disk) is never overwritten: it is renamed aside
// ("defaults.json.unreadable-<UTC time>"), the store starts empty and says so once. Safe from any
// thread.
//
// Typed reads give nothing when the key is missing or holds another type; the callers decide the
// fallback.
class UserDefaults {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit UserDefaults(std::filesystem::path file, Clock clock = std::chrono::system_clock::now);

    // The application's store: $XDG_CONFIG_HOME/Voxtil/defaults.json, created on first use.
    static UserDefaults& standard();
    // Points the standard store at another file from now on (tests, diagnostics). The store object
    // stays the same, so references to standard() held elsewhere remain valid.
    static void setStandardFile(std::filesystem::path file);

    std::filesystem::path file() const;
    // Reads `file` instead from now on; values come from it.
    void setFile(std::filesystem::path file);

    std::optional<nlohmann::json> object(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    // Nothing also for a whole number outside the signed 64-bit range.
    std::optional<std::int64_t> integer(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;

    void set(const std::string& key, nlohmann::json value);
    void remove(const std::string& key);
    // Re-reads the file (another process may have changed it).
    void reload();

    // Where the last unreadable file was put aside (for the status line); nothing when none was.
    std::optional<std::filesystem::path> setAsideFile() const;

private:
    void save() const;  // caller holds mutex_

    std::filesystem::path file_;
    Clock clock_;
    std::optional<std::filesystem::path> setAside_;
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace platform::foundation
