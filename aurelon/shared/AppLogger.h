#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace aurelon {

// The logger of every component of the library. A logger is a cheap value holding a subsystem and a
// category; messages go to the system log, and warnings and above are mirrored to standard error as
//   [HH:mm:ss.SSS] [WARN] [Aurelon.<category>] <message>
// The minimum level and the mirroring are process-wide; both may be changed from any thread.
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    struct Configuration {
        Level minimumLevel = Level::debug;
        bool mirrorsToConsole = true;
        bool operator==(const Configuration&) const = default;
    };

    // The subsystem loggers take when none is given. Set it, if at all, at start-up before
    // components create their loggers; it is not synchronised.
    static std::string defaultSubsystem;

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

    static Level minimumLevel();
    static void setMinimumLevel(Level level);
    static bool mirrorsToConsole();
    static void setMirrorsToConsole(bool mirrors);

    // The level with this raw value (0 to 5), or nothing.
    static std::optional<Level> levelFromRawValue(int raw);
    // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
    static const char* consoleWord(Level level);
    // The full console line for a message, line break included.
    static std::string consoleLine(Level level, std::string_view category, std::string_view message);

    // Where console lines and system-log entries go; replaced by tests to capture output. The
    // defaults write to file descriptor 2 and to the system log.
    struct Sinks {
        // Returns false when the write failed.
        bool (*writeConsole)(std::string_view line) = nullptr;
        void (*writeSystemLog)(Level level, std::string_view subsystem, std::string_view category,
                               std::string_view message) = nullptr;
        bool (*systemLogEnabled)(Level level) = nullptr;
    };
    static void setSinks(Sinks sinks);
    static Sinks defaultSinks();

private:
    void log(Level level, std::string_view message) const;

    std::string subsystem_;
    std::string category_;
};

inline bool operator<(AppLogger::Level a, AppLogger::Level b) { return static_cast<int>(a) < static_cast<int>(b); }
inline bool operator<=(AppLogger::Level a, AppLogger::Level b) { return static_cast<int>(a) <= static_cast<int>(b); }
inline bool operator>(AppLogger::Level a, AppLogger::Level b) { return static_cast<int>(a) > static_cast<int>(b); }
inline bool operator>=(AppLogger::Level a, AppLogger::Level b) { return static_cast<int>(a) >= static_cast<int>(b); }

}  // namespace aurelon
