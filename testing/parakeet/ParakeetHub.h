#pragma once

// The model repositories of the scripted Parakeet sets, for suites that link the speech library:
// publish a version's set on a local hub exactly where the download code looks for it.
// Header-only, because only the speech library's tests know the repository catalogue.

#include <filesystem>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "testing/hub/LocalHub.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace testing::parakeet {

inline aurelon::Repo repoOf(ModelVersion version) {
    switch (version) {
        case ModelVersion::v2: return aurelon::Repo::parakeetV2;
        case ModelVersion::v3: return aurelon::Repo::parakeetV3;
        case ModelVersion::reprise: return aurelon::Repo::parakeetReprise;
        case ModelVersion::summit: return aurelon::Repo::parakeetSummit;
        case ModelVersion::tessel2: return aurelon::Repo::tessel2;
        case ModelVersion::tessel25: return aurelon::Repo::tessel25;
        case ModelVersion::wren3: return aurelon::Repo::wren3;
        case ModelVersion::wren3Clean: return aurelon::Repo::wren3Clean;
        case ModelVersion::tdtCtc110m: return aurelon::Repo::parakeetTdtCtc110m;
        case ModelVersion::tdtJa: return aurelon::Repo::parakeetJa;
    }
    return aurelon::Repo::parakeetV3;
}

// The version's model folder under a models root: <root>/<Repo.folderName>.
inline std::filesystem::path modelFolder(const std::filesystem::path& modelsRoot, ModelVersion version) {
    return modelsRoot / repoOf(version).folderName();
}

// Writes the version's set under `staging` (never the models root the code under test downloads into)
// and publishes it on the hub under the version's repository, folder and effective revision.
inline WrittenModelSet serveModelSet(LocalHub& hub, const std::filesystem::path& staging, ModelVersion version,
                                     const ModelSetScript& script, const ModelSetOptions& options = {}) {
    const aurelon::Repo repo = repoOf(version);
    WrittenModelSet written = writeModelSet(modelFolder(staging, version), version, script, options);
    serveOnHub(hub, written.folder, repo.remotePath(), repo.subPath(),
               aurelon::ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    return written;
}

}  // namespace testing::parakeet
