#pragma once

// A fixture for the PocketTTS download and store tests: a local hub serving a scripted repository, and
// the cache folder a test hands the code as its `directory`. Header-only, because only the speech
// library's tests use it.

#include <filesystem>

#include "testing/hub/HubTestSupport.h"
#include "testing/pockettts/PocketTtsPack.h"

namespace testing::pockettts {

class PocketTtsHubTest : public testing::HubTest {
protected:
    // The repository as the hub publishes it.
    std::filesystem::path hubRepo() const { return models / "hub"; }
    // The `directory` given to the code, and the repository folder it keeps below it.
    std::filesystem::path cache() const { return models / "cache"; }
    std::filesystem::path repoDir() const { return cache() / "Models" / "pocket-tts"; }

    // Writes the pack and the shared encoder files into the hub's repository and publishes it all.
    void publishPack(const PackOptions& options = {}) {
        writePack(hubRepo(), options);
        writeSharedFiles(hubRepo());
        publish(hub, hubRepo());
    }
};

}  // namespace testing::pockettts
