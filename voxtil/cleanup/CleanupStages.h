#pragma once

#include "voxtil/dictation/DictationController.h"

namespace voxtil {

// The text clean-up stages of the application, as the menu-bar mode hands them to the controller:
// the rule tidy, the on-device cleaner with its model store, the cloud polish client with the
// stored provider settings and key, and the writer of the default provider settings.
class CleanupStages {
public:
    // Sets `makePolisher`, `cleaner`, `cleanupStore`, `polish` and `writeDefaultPolishConfig`.
    // The model store reports on `services.loop`.
    static void fill(DictationController::Services& services);

private:
    CleanupStages() = delete;
};

}  // namespace voxtil
