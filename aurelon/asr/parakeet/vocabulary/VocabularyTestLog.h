/*
 * Records log entries in memory so that a test can compare level, category and message. A
 * CapturedLog swaps the logger's global sinks, and its system-log sink appends to one process-wide
 * list guarded by a mutex. Because sinks and list are shared, keep one capture alive at a time:
 * constructing a second one empties the list, and destroying either restores the default sinks.
 */
#pragma once

// Test-only: captures what the library's loggers write, so tests can check exact log lines.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/shared/AppLogger.h"

namespace aurelon::testlog {

struct Entry {
    AppLogger::Level level;
    std::string category;
    std::string message;
    bool operator==(const Entry&) const = default;
};

// As a static inside an inline function, the mutex is one object for all files that include this
// header, created on first use.
inline std::mutex& entriesMutex() {
    static std::mutex mutex;
    return mutex;
}
inline std::vector<Entry>& entries() {
    static std::vector<Entry> all;
    return all;
}

// Installs capturing sinks for its lifetime and restores the defaults afterwards.
class CapturedLog {
public:
    CapturedLog() {
        clear();
        AppLogger::Sinks sinks;
        // Reports success without writing anything, which keeps captured lines off the console.
        sinks.writeConsole = [](std::string_view) { return true; };
        sinks.writeSystemLog = [](AppLogger::Level level, std::string_view, std::string_view category,
                                  std::string_view message) {
            // Code under test may log from several threads, so appending takes the same lock as
            // reading and clearing.
            std::lock_guard lock(entriesMutex());
            entries().push_back({level, std::string(category), std::string(message)});
        };
        sinks.systemLogEnabled = [](AppLogger::Level) { return true; };
        AppLogger::setSinks(sinks);
        AppLogger::setMinimumLevel(AppLogger::Level::debug);
    }
    ~CapturedLog() { AppLogger::setSinks(AppLogger::defaultSinks()); }
    // A copy's destructor would restore the default sinks while the first capture was still in
    // use.
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    void clear() {
        std::lock_guard lock(entriesMutex());
        entries().clear();
    }
    // Messages of one category, in order.
    std::vector<std::string> messages(const std::string& category) const {
        std::lock_guard lock(entriesMutex());
        std::vector<std::string> out;
        for (const auto& entry : entries()) {
            if (entry.category == category) out.push_back(entry.message);
        }
        return out;
    }
    std::vector<Entry> all() const {
        // The list is copied before the lock is released, so entries logged later do not change
        // the result.
        std::lock_guard lock(entriesMutex());
        return entries();
    }
};

}  // namespace aurelon::testlog
