/*
 * Sends messages to syslog, with the level mapped to a syslog priority and the subsystem and
 * category put in front of the text. Writing does not consult isEnabled, so a caller that wants
 * debug messages held back has to ask first.
 */
#include "platform/foundation/SystemLog.h"

#include <cstdlib>
#include <string>
#include <syslog.h>

namespace platform::foundation {

bool SystemLog::isEnabled(Level level) {
    if (level != Level::debug) return true;
    // Read once, at the first query for debug; later changes to the environment have no effect.
    static const bool debugEnabled = std::getenv("VOXTIL_LOG_DEBUG") != nullptr;
    return debugEnabled;
}

void SystemLog::write(Level level, std::string_view subsystem, std::string_view category, std::string_view message) {
    int priority = LOG_NOTICE;
    switch (level) {
        case Level::debug: priority = LOG_DEBUG; break;
        case Level::info: priority = LOG_INFO; break;
        case Level::defaultLevel: priority = LOG_NOTICE; break;
        case Level::error: priority = LOG_ERR; break;
        case Level::fault: priority = LOG_CRIT; break;
    }
    const std::string line = std::string(subsystem) + " [" + std::string(category) + "] " + std::string(message);
    // Passing the text as an argument keeps percent signs in a message from being read as format
    // directives.
    syslog(LOG_USER | priority, "%s", line.c_str());
}

}  // namespace platform::foundation
