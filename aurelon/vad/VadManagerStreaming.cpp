#include "aurelon/vad/VadDecisions.h"
#include "aurelon/vad/VadManager.h"

namespace aurelon {

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    config.validate();
    // The caller's state is only read: when the model fails, it is still the state to continue from.
    VadResult scored = processChunk(chunk, state.modelState);
    VadStreamState next(std::move(scored.outputState), state.triggered, state.tempEndSample,
                        state.processedSamples);
    auto event = vad::advanceStream(next, static_cast<std::int64_t>(chunk.size()), scored.probability, config,
                                    config_.defaultThreshold, returnSeconds, timeResolution);
    return {std::move(next), event, scored.probability};
}

}  // namespace aurelon
