#pragma once

// Audio that spells an English Nemotron tier's script, and the tiers' repositories on a local hub.
// Header-only, because only the speech library's tests know the mel filterbank and the repository
// catalogue.

#include <filesystem>
#include <string>
#include <vector>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "testing/hub/LocalHub.h"
#include "testing/nemotron/NemotronModelSet.h"
#include "testing/parakeet/ParakeetModelSet.h"
#include "testing/streaming/ToneAudio.h"

namespace testing::nemotron {

using testing::streaming::pcmBuffer;
using testing::streaming::toneFrequency;

// Audio whose stream frame n (80 ms, one encoder frame) carries tone frames[n] (-1: silence).
inline std::vector<float> spell(const std::vector<int>& frames, float amplitude = 0.5f) {
    return testing::streaming::spellFrames(kFrameSamples, frames, amplitude);
}

inline aurelon::Repo repoOf(Tier tier) {
    switch (tier) {
        case Tier::ms2240:
            return aurelon::Repo::nemotronStreaming2240;
        case Tier::ms1120:
            return aurelon::Repo::nemotronStreaming1120;
        case Tier::ms560:
            return aurelon::Repo::nemotronStreaming560;
    }
    return aurelon::Repo::nemotronStreaming2240;
}

// The hub folder of a tier's v2 encoder: "encoder-v2/<ms>ms".
inline std::string encoderV2Folder(Tier tier) {
    return "encoder-v2/" + geometryOf(tier).folder;
}

struct ServedTier {
    std::filesystem::path regularFiles;  // the tier folder as published (older encoder included)
    std::filesystem::path encoderV2;     // the published v2 bundle
};

// Writes the tier under `staging` (never the models root the code under test downloads into) and
// publishes it where the download code looks: the regular files and the older encoder in the tier's
// folder of its repository, the v2 encoder at "encoder-v2/<ms>ms/encoder_int8_v2.mlmodelc".
inline ServedTier serveTier(LocalHub& hub, const std::filesystem::path& staging, const ModelSetScript& script,
                            ModelSetOptions options = {}) {
    const aurelon::Repo repo = repoOf(options.tier);
    const std::string revision = aurelon::ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    ServedTier served;
    // A published tier holds every file of its set, the fused model included.
    options.olderEncoder = true;
    options.v2Encoder = false;
    options.fused = true;
    served.regularFiles =
        writeModelSet(staging / "tier" / geometryOf(options.tier).folder, script, options).folder;
    testing::parakeet::serveOnHub(hub, served.regularFiles, repo.remotePath(), repo.subPath(), revision);
    served.encoderV2 = staging / "v2" / geometryOf(options.tier).folder / "encoder_int8_v2.mlmodelc";
    writeEncoder(served.encoderV2, script, options, 2);
    hub.addTree(repo.remotePath(), served.encoderV2,
                encoderV2Folder(options.tier) + "/encoder_int8_v2.mlmodelc", {}, revision);
    return served;
}

}  // namespace testing::nemotron
