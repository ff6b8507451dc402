#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "aurelon/shared/SeededRNG.h"
#include "aurelon/tts/pockettts/PocketTtsLanguage.h"
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsBundle.h"
#include "aurelon/tts/pockettts/assets/PocketTtsVoiceData.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsLayerKeys.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimi.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimiKeys.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizer.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsTextChunking.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon::PocketTtsSynthesizer {

// The producer behind a frame stream: everything one synthesis needs, fixed when it is built, plus
// the two things that run on from chunk to chunk (the Mimi state and the noise generator). Each chunk
// gets a cache of its own. One generation at a time (its lock is held throughout).
class StreamingGenerator {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    struct Parts {
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        std::shared_ptr<const PocketTtsVoiceData> voiceData;
        std::vector<TextChunk> chunks;
        Model condModel;
        Model condPrefillModel;  // the conditioning model itself when batched prefill is off
        bool useCondPrefill = false;
        Model stepModel;
        Model flowModel;
        Model mimiModel;
        PocketTtsLayerKeys condLayerKeys;
        std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
        PocketTtsLayerKeys flowlmLayerKeys;
        PocketTtsMimiKeys mimiKeys;
        MimiState mimiState;
        std::shared_ptr<platform::coreml::MLMultiArray> bosEmb;
        SeededRNG rng{0};
        float temperature = 0;
        PocketTtsLanguage language = PocketTtsLanguage::english;
    };

    explicit StreamingGenerator(Parts parts);

    // Produces every frame into `continuation` and finishes it: normally after the last chunk or when
    // `stop` is seen (before each flow-LM step and at each chunk's end), with the error of any step
    // otherwise.
    void generate(const FrameStream::Stream::Continuation& continuation, std::stop_token stop);

private:
    // One chunk's frames; false when generation must end (stopped or failed the stream).
    bool generateChunk(int index, const FrameStream::Stream::Continuation& continuation,
                       std::stop_token stop);

    std::mutex mutex_;
    Parts parts_;
    int chunkCount_;
};

// Starts `generator` on a thread of its own and returns its frames; `stop` (when it can be requested)
// also ends generation.
FrameStream makeStream(std::shared_ptr<StreamingGenerator> generator, std::stop_token stop = {});

}  // namespace aurelon::PocketTtsSynthesizer
