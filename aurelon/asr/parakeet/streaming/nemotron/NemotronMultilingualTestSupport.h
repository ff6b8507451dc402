#pragma once

// Shared by the tests of the multilingual Nemotron recogniser: the rescue switches set for one test.

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronBlankRescue.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon::nemotrontest {

// Sets "AURELON_DISABLE_BLANK_RESCUE" and "AURELON_RESCUE_RMS_THRESHOLD" (nullptr unsets) and makes
// the process read them again; on destruction the variables are restored and read again, so no other
// test sees them.
class RescueSwitches {
public:
    RescueSwitches(const char* disable, const char* threshold)
        : disable_("AURELON_DISABLE_BLANK_RESCUE", disable),
          threshold_("AURELON_RESCUE_RMS_THRESHOLD", threshold) {
        NemotronBlankRescue::reloadSwitches();
    }
    RescueSwitches(const RescueSwitches&) = delete;
    RescueSwitches& operator=(const RescueSwitches&) = delete;

private:
    struct ReloadOnExit {
        ReloadOnExit() = default;
        ReloadOnExit(const ReloadOnExit&) = delete;
        ReloadOnExit& operator=(const ReloadOnExit&) = delete;
        ~ReloadOnExit() { NemotronBlankRescue::reloadSwitches(); }
    };
    // Members are destroyed in reverse order: the variables are restored before the reload.
    ReloadOnExit reload_;
    testing::ScopedEnvironment disable_, threshold_;
};

}  // namespace aurelon::nemotrontest
