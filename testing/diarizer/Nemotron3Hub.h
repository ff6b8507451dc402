#pragma once

// The Nemotron 3 diarization repository for suites that link the speech library: a scripted set laid
// out as the repository publishes it, served on a local hub where the download code looks for it.
// Header-only, because only the speech library's tests know the repository catalogue.

#include <filesystem>

#include "aurelon/diarizer/nemotron3/Nemotron3Config.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "testing/diarizer/Nemotron3ModelSet.h"
#include "testing/hub/LocalHub.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace testing::diarizer {

inline Nemotron3Geometry geometryOf(const aurelon::Nemotron3Config& config) {
    return {config.chunkLen, config.chunkLeftContext, config.chunkRightContext, config.fifoLen,
            config.spkcacheLen};
}

inline Nemotron3BundleOptions nemotron3OptionsFor(const aurelon::Nemotron3Config& config) {
    Nemotron3BundleOptions options;
    options.geometry = geometryOf(config);
    options.split = config.splitGraph;
    return options;
}

// The configuration's bundle at its repository path under `repository`, with both asset files.
inline void writeNemotron3Repository(const std::filesystem::path& repository,
                                     const aurelon::Nemotron3Config& config) {
    writeNemotron3Repository(repository, config.hubSubdirectory(), config.modelFileName,
                             nemotron3OptionsFor(config));
}

// The bundle alone, beside its assets, as load(config, directory, ...) finds them.
inline void writeNemotron3Folder(const std::filesystem::path& folder, const aurelon::Nemotron3Config& config,
                                 Nemotron3BundleOptions options) {
    writeNemotron3Repository(folder, ".", config.modelFileName, options);
}

// Publishes everything under `repository` as the Nemotron 3 repository at its effective revision.
inline void serveNemotron3OnHub(LocalHub& hub, const std::filesystem::path& repository) {
    const aurelon::Repo repo = aurelon::Repo::nemotron3Diarization;
    testing::parakeet::serveOnHub(hub, repository, repo.remotePath(), repo.subPath(),
                                  aurelon::ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
}

}  // namespace testing::diarizer
