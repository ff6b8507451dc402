#pragma once

// The offline diarizer repository for suites that link the speech library: publish a scripted set
// where the download code looks for it. Header-only, because only the speech library's tests know
// the repository catalogue.

#include <filesystem>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "testing/diarizer/OfflineModelSet.h"
#include "testing/hub/LocalHub.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace testing::diarizer {

// Publishes every file and bundle of `folder` under the diarizer repository at its effective revision.
inline void serveOfflineSetOnHub(LocalHub& hub, const std::filesystem::path& folder) {
    const aurelon::Repo repo = aurelon::Repo::diarizer;
    testing::parakeet::serveOnHub(hub, folder, repo.remotePath(), repo.subPath(),
                                  aurelon::ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
}

}  // namespace testing::diarizer
