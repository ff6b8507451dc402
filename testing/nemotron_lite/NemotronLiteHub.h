#pragma once

// The Nemotron 3.5 Transcribe Lite repository for suites that link the speech library: publish a
// scripted set on a local hub where the download code looks for it. Header-only, because only the
// speech library's tests know the repository catalogue.

#include <filesystem>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "testing/hub/LocalHub.h"
#include "testing/nemotron_lite/NemotronLiteModelSet.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace testing::nemotron_lite {

// Publishes every file and bundle of `folder` (coreml/ and assets/) under the repository at its
// effective revision.
inline void serveOnHub(LocalHub& hub, const std::filesystem::path& folder) {
    const aurelon::Repo repo = aurelon::Repo::nemotron35TranscribeLite;
    testing::parakeet::serveOnHub(hub, folder, repo.remotePath(), repo.subPath(),
                                  aurelon::ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
}

}  // namespace testing::nemotron_lite
