#pragma once

// Audio that spells an end-of-utterance model set's script, and the sets' repositories on a local
// hub. Header-only, because only the speech library's tests know the mel filterbank and the
// repository catalogue.

#include <filesystem>
#include <vector>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "testing/eou/EouModelSet.h"
#include "testing/hub/LocalHub.h"
#include "testing/parakeet/ParakeetModelSet.h"
#include "testing/streaming/ToneAudio.h"

namespace testing::eou {

using testing::streaming::pcmBuffer;
using testing::streaming::toneFrequency;

// Audio whose stream frame n carries tone frames[n] (-1: silence), frameSamples per frame.
inline std::vector<float> spell(ChunkSize size, const std::vector<int>& frames, float amplitude = 0.5f) {
    return testing::streaming::spellFrames(geometryOf(size).frameSamples, frames, amplitude);
}

// `count` frames of silence.
inline std::vector<int> silence(std::size_t count) {
    return std::vector<int>(count, -1);
}

inline aurelon::Repo repoOf(ChunkSize size) {
    switch (size) {
        case ChunkSize::ms160:
            return aurelon::Repo::parakeetEou160;
        case ChunkSize::ms320:
            return aurelon::Repo::parakeetEou320;
        case ChunkSize::ms1280:
            return aurelon::Repo::parakeetEou1280;
    }
    return aurelon::Repo::parakeetEou160;
}

// Writes the set under `staging` (never the models root the code under test downloads into) and
// publishes it on the hub where the download code looks for the chunk size's repository.
inline WrittenModelSet serveModelSet(LocalHub& hub, const std::filesystem::path& staging,
                                     const ModelSetScript& script, const ModelSetOptions& options = {}) {
    const aurelon::Repo repo = repoOf(options.chunkSize);
    WrittenModelSet written = writeModelSet(staging / repo.folderName(), script, options);
    testing::parakeet::serveOnHub(hub, written.folder, repo.remotePath(), repo.subPath(),
                                  aurelon::ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    return written;
}

}  // namespace testing::eou
