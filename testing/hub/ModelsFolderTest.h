#pragma once

// A fixture for the download tests of model families that keep their models in a folder of their own
// under the models root (Canary, Paraformer, SenseVoice, the FSMN detector, Transcribe Lite, ...).

#include <filesystem>
#include <string>

#include "aurelon/shared/download/Repo.h"
#include "platform/foundation/Directories.h"
#include "testing/hub/HubTestSupport.h"

namespace testing {

// Application support (and so the models root) is `models`; `staging` holds what a test writes before
// it serves or loads it; folder() is where the family's download puts the repository.
class ModelsFolderTest : public HubTest {
protected:
    ModelsFolderTest(aurelon::Repo repo, const std::string& stagingPrefix)
        : repo(repo), staging(stagingPrefix) {}

    std::filesystem::path folder() const { return models / "Aurelon" / "Models" / repo.folderName(); }
    // Files fetched, and every request of any kind.
    std::size_t fetched() const { return hub.requests("/resolve/").size(); }
    std::size_t requests() const { return hub.requests().size(); }

    const aurelon::Repo repo;
    TemporaryDirectory staging;
    platform::foundation::ScopedDirectoryOverride dataHome{platform::foundation::Directories::Kind::dataHome,
                                                           models.path()};
};

}  // namespace testing
