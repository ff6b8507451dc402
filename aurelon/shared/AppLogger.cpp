/*
 * Sends messages to the system log and mirrors warnings and above to standard error. Level,
 * mirroring and output functions live in one process-wide box guarded by a mutex; log copies them
 * under the lock and does its writing after releasing it. A logger itself holds just its subsystem
 * and category, so a configuration change reaches existing loggers with their next message.
 */
#include "aurelon/shared/AppLogger.h"

#include "aurelon/shared/OptionalWork.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "platform/foundation/DateFormat.h"
#include "platform/foundation/SystemLog.h"

namespace aurelon {
namespace {

using platform::foundation::SystemLog;

// Warnings share the error type, so the two cannot be told apart by level in the system log.
SystemLog::Level systemLogType(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug: return SystemLog::Level::debug;
        case AppLogger::Level::info: return SystemLog::Level::info;
        case AppLogger::Level::notice: return SystemLog::Level::defaultLevel;
        case AppLogger::Level::warning:
        case AppLogger::Level::error: return SystemLog::Level::error;
        case AppLogger::Level::fault: return SystemLog::Level::fault;
    }
    return SystemLog::Level::defaultLevel;
}

bool writeToStandardError(std::string_view line) {
    // One write call per line, so lines of different threads do not interleave.
    const char* data = line.data();
    std::size_t left = line.size();
    // write may accept part of the line; the loop then sends the remainder, and an interrupted
    // call is retried from the same position.
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

void writeToSystemLog(AppLogger::Level level, std::string_view subsystem, std::string_view category,
                      std::string_view message) {
    SystemLog::write(systemLogType(level), subsystem, category, message);
}

bool systemLogEnabled(AppLogger::Level level) { return SystemLog::isEnabled(systemLogType(level)); }

// The one configuration of the process, with the sinks, behind one lock held only to copy.
struct ConfigurationBox {
    std::mutex mutex;
    AppLogger::Configuration configuration;
    AppLogger::Sinks sinks = AppLogger::defaultSinks();
};

// Built on the first call, so a logger used during static initialisation still finds a ready box.
ConfigurationBox& box() {
    static ConfigurationBox instance;
    return instance;
}

}  // namespace

std::string AppLogger::defaultSubsystem = "com.aurelonlabs";

AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystem), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

AppLogger::Level AppLogger::minimumLevel() {
    std::lock_guard lock(box().mutex);
    return box().configuration.minimumLevel;
}

void AppLogger::setMinimumLevel(Level level) {
    std::lock_guard lock(box().mutex);
    box().configuration.minimumLevel = level;
}

bool AppLogger::mirrorsToConsole() {
    std::lock_guard lock(box().mutex);
    return box().configuration.mirrorsToConsole;
}

void AppLogger::setMirrorsToConsole(bool mirrors) {
    std::lock_guard lock(box().mutex);
    box().configuration.mirrorsToConsole = mirrors;
}

AppLogger::Sinks AppLogger::defaultSinks() { return Sinks{writeToStandardError, writeToSystemLog, systemLogEnabled}; }

void AppLogger::setSinks(Sinks sinks) {
    // Missing functions are filled in from the defaults, so log can call all three without a null
    // check.
    const Sinks defaults = defaultSinks();
    if (!sinks.writeConsole) sinks.writeConsole = defaults.writeConsole;
    if (!sinks.writeSystemLog) sinks.writeSystemLog = defaults.writeSystemLog;
    if (!sinks.systemLogEnabled) sinks.systemLogEnabled = defaults.systemLogEnabled;
    std::lock_guard lock(box().mutex);
    box().sinks = sinks;
}

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int raw) {
    // Checked before the cast, so a number outside the enumerators never becomes a Level.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Level>(raw);
}

const char* AppLogger::consoleWord(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::notice: return "NOTICE";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
        case Level::fault: return "FAULT";
    }
    return "INFO";
}

std::string AppLogger::consoleLine(Level level, std::string_view category, std::string_view message) {
    std::string line = "[";
    line += platform::foundation::timeOfDayMilliseconds(std::chrono::system_clock::now());
    line += "] [";
    line += consoleWord(level);
    line += "] [Aurelon.";
    line += category;
    line += "] ";
    line += message;
    line += "\n";
    return line;
}

void AppLogger::log(Level level, std::string_view message) const {
    // Lowering happens before the filter: with a minimum of info, a warning raised during optional
    // work is dropped altogether, while a fault passes unchanged.
    if (OptionalWork::active() && (level == Level::warning || level == Level::error)) level = Level::debug;
    // Local copies let the sinks run without the lock, so a slow write does not hold up other
    // threads and a sink may itself read or change the configuration.
    Configuration snapshot;
    Sinks sinks;
    {
        std::lock_guard lock(box().mutex);
        snapshot = box().configuration;
        sinks = box().sinks;
    }
    if (level < snapshot.minimumLevel) return;
    // The two outputs are decided separately: a level switched off in the system log can still
    // reach the console.
    if (sinks.systemLogEnabled(level)) sinks.writeSystemLog(level, subsystem_, category_, message);
    if (snapshot.mirrorsToConsole && level >= Level::warning) {
        if (!sinks.writeConsole(consoleLine(level, category_, message))) {
            // Reported on standard output, since the default console sink writes to standard
            // error, which has just failed.
            std::printf("Failed to write to stderr: %s\n", std::strerror(errno));
            std::fflush(stdout);
        }
    }
}

}  // namespace aurelon
