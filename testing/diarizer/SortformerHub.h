#pragma once

// The Sortformer repository for suites that link the speech library: bundles laid out as the
// repository publishes them, served on a local hub where the download code looks for them.
// Header-only, because only the speech library's tests know the repository catalogue.

#include <filesystem>
#include <string>

#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "testing/diarizer/SortformerModelSet.h"
#include "testing/hub/LocalHub.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace testing::diarizer {

// The geometry of a diarizer configuration.
inline StreamingGeometry geometryOf(const aurelon::SortformerConfig& config) {
    return {config.chunkLen, config.chunkLeftContext, config.chunkRightContext, config.fifoLen,
            config.spkcacheLen};
}

// Options for a configuration's variant: its geometry, in its metadata.
inline StreamingBundleOptions streamingOptionsFor(const aurelon::SortformerConfig& config) {
    StreamingBundleOptions options;
    options.geometry = geometryOf(config);
    return options;
}

// Writes the streaming bundle of the configuration's variant and precision at its repository path
// under `repository` ("v3/fp16/Sortformer_v2.1.mlmodelc", ...); returns the bundle's path.
inline std::filesystem::path writeVariantBundle(const std::filesystem::path& repository,
                                                const aurelon::SortformerConfig& config) {
    const auto bundle = repository / *aurelon::ModelNames::Sortformer::bundle(config);
    writeStreamingBundle(bundle, streamingOptionsFor(config));
    return bundle;
}

// Writes the whole-file bundle of the precision at its repository path.
inline std::filesystem::path writeOfflineRepositoryBundle(
    const std::filesystem::path& repository, aurelon::ModelNames::Sortformer::ModelPrecision precision) {
    const auto bundle = repository / aurelon::ModelNames::Sortformer::offlineBundle(precision);
    writeOfflineBundle(bundle);
    return bundle;
}

// Publishes everything under `repository` as the Sortformer repository at its effective revision.
inline void serveOnHub(LocalHub& hub, const std::filesystem::path& repository) {
    const aurelon::Repo repo = aurelon::Repo::sortformer;
    testing::parakeet::serveOnHub(hub, repository, repo.remotePath(), repo.subPath(),
                                  aurelon::ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
}

}  // namespace testing::diarizer
