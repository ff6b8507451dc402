#pragma once

#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

// Speaker activity of a whole recording: frame-major, 8 slot probabilities per 10 ms frame.
struct NemotronTranscribeLiteDiarization {
    std::vector<float> probabilities;
    int frameCount = 0;
};

// How the recogniser reaches the diarizer that gives its words speakers. Each call diarizes one whole
// recording from scratch (models loaded, run and released); it may run on any thread and should stop
// early, with an error, when `stop` fires.
class NemotronTranscribeLiteDiarizer {
public:
    virtual ~NemotronTranscribeLiteDiarizer() = default;
    virtual NemotronTranscribeLiteDiarization diarize(std::span<const float> audio,
                                                      platform::coreml::MLComputeUnits computeUnits,
                                                      std::stop_token stop) = 0;

    // The Nemotron 3 diarizer with its whole-recording settings: each call loads the model set (from
    // the default models root, downloading what is missing), diarizes and releases it. Download,
    // load and inference errors pass through; a stop ends the download, or the diarization between
    // chunks, with platform::dispatch::CancellationError.
    static std::shared_ptr<NemotronTranscribeLiteDiarizer> nemotron3();
};

}  // namespace aurelon
