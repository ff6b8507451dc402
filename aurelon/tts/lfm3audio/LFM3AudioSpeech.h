#pragma once

#include <memory>
#include <vector>

#include "aurelon/tts/lfm3audio/LFM3AudioCodec.h"
#include "aurelon/tts/lfm3audio/LFM3AudioDepthDecoder.h"
#include "aurelon/tts/lfm3audio/LFM3AudioSpeechModels.h"
#include "aurelon/tts/lfm3audio/LFM3AudioSynthesis.h"

namespace aurelon {

// The speech state of an LFM3 manager: the loaded speech models, the depth decoder, the codebook
// embedding, the codec worker, the presence history and the scratch of the per-frame draw. One run
// at a time uses it (the manager's request lock); the history is reset by every run.
class LFM3AudioSpeechRuntime {
public:
    // Builds the depth decoder of a CoreML depth pair and the codec worker. invalidModel("no depth
    // decoder loaded") when there is neither a CoreML depth pair nor `coreAIDepth`; errors of building
    // the decoder and the worker pass unchanged.
    LFM3AudioSpeechRuntime(std::shared_ptr<const LFM3AudioSpeechModels> models,
                           std::shared_ptr<LFM3AudioDepthModel> coreAIDepth);

    std::shared_ptr<const LFM3AudioSpeechModels> models;
    LFM3AudioSpeechSampling sampling;  // temperature 1, topK 128, penalty 1.1, window 4096
    std::unique_ptr<LFM3AudioDepthDecoder> coreMLDepth;
    std::shared_ptr<LFM3AudioDepthModel> coreAIDepth;
    LFM3AudioCodebookEmbedding codebook;
    std::unique_ptr<LFM3AudioCodecWorker> codecWorker;
    LFM3AudioPresenceHistory history;
    std::vector<float> uniforms;
};

}  // namespace aurelon
