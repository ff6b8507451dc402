#pragma once

#include "platform/foundation/Directories.h"
#include "platform/foundation/UserDefaults.h"
#include "testing/TemporaryDirectory.h"

namespace testing::app {

// A dashboard snapshot run with its own support folder, defaults and environment switches.
struct SnapshotRig {
    TemporaryDirectory folder{"voxtil-snapshot"};
    platform::foundation::ScopedDirectoryOverride data{platform::foundation::Directories::Kind::dataHome,
                                                       folder / "data"};
    ScopedEnvironment appearance{"VOXTIL_APPEARANCE", nullptr};
    ScopedEnvironment page{"VOXTIL_PAGE", nullptr};
    ScopedEnvironment empty{"VOXTIL_EMPTY", nullptr};
    ScopedEnvironment keyed{"VOXTIL_KEYED", nullptr};
    ScopedEnvironment local{"VOXTIL_LOCAL", nullptr};

    SnapshotRig() {
        // The process-wide settings keep the standard store they were made over, so it is pointed at a
        // file of this suite once, and emptied for each test.
        static const TemporaryDirectory store{"voxtil-snapshot-defaults"};
        static const bool pointed = [] {
            platform::foundation::UserDefaults::setStandardFile(store / "defaults.json");
            return true;
        }();
        (void)pointed;
        for (const char* key : {"holdKey", "polishEnabled"})
            platform::foundation::UserDefaults::standard().remove(key);
    }
};

}  // namespace testing::app
