#pragma once

#include <string_view>

namespace platform::foundation {

// The system log: syslog on Linux, tagged with subsystem and category so entries can be filtered
// the way a unified log would allow.
class SystemLog {
public:
    // Levels in the system log's own terms.
    enum class Level { debug, info, defaultLevel, error, fault };

    static void write(Level level, std::string_view subsystem, std::string_view category, std::string_view message);
    // Whether messages of this level are kept (debug is kept only when VOXTIL_LOG_DEBUG is set).
    static bool isEnabled(Level level);
};

}  // namespace platform::foundation
