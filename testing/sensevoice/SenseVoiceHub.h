#pragma once

// The SenseVoice repository for suites that link the speech library: publish a scripted set on a local
// hub where the download code looks for it. Header-only, because only the speech library's tests know
// the repository catalogue.

#include <filesystem>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "testing/hub/LocalHub.h"
#include "testing/parakeet/ParakeetModelSet.h"
#include "testing/sensevoice/SenseVoiceModelSet.h"

namespace testing::sensevoice {

// Publishes every file and bundle of `folder` under the SenseVoice repository at its effective revision.
inline void serveOnHub(LocalHub& hub, const std::filesystem::path& folder) {
    const aurelon::Repo repo = aurelon::Repo::senseVoiceSmall;
    testing::parakeet::serveOnHub(hub, folder, repo.remotePath(), repo.subPath(),
                                  aurelon::ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
}

}  // namespace testing::sensevoice
