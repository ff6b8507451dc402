/*
 * Holds the steps around a recogniser's chunk loop: adding converted samples, flushing the last
 * chunk, clearing the stream's counters and lists, and decoding tokens. All state belongs to the
 * caller and is changed through references.
 */
#include "aurelon/asr/parakeet/streaming/StreamingAsrUtils.h"

#include <stdexcept>

#include "aurelon/asr/parakeet/streaming/Tokenizer.h"
#include "aurelon/shared/AudioConverter.h"

namespace aurelon {

void StreamingAsrUtils::appendAudio(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                    AudioConverter& converter, std::vector<float>& audioBuffer) {
    // Conversion finishes before the list is touched, so an error thrown here leaves it as it was.
    const std::vector<float> samples = converter.resampleBuffer(buffer);
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer,
                                         std::vector<std::int64_t>& accumulatedTokenIds,
                                         std::int64_t& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool StreamingAsrUtils::processRemainingAudio(
    std::vector<float>& audioBuffer, std::int64_t chunkSamples,
    const std::function<void(std::span<const float>)>& processChunk) {
    if (audioBuffer.empty()) return false;
    if (chunkSamples <= 0) throw std::invalid_argument("chunkSamples must be positive");
    const auto chunk = static_cast<std::size_t>(chunkSamples);
    // With 2560 samples to a chunk, 100 pending samples gain 2460 zeros, while 3000 stay as they
    // are and the span below covers the first 2560.
    if (audioBuffer.size() < chunk) audioBuffer.resize(chunk, 0.0f);
    processChunk(std::span<const float>(audioBuffer.data(), chunk));
    // Reached only when the step returned normally; the span points into this list, so it must not
    // be kept after the call.
    audioBuffer.clear();
    return true;
}

std::string StreamingAsrUtils::decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

}  // namespace aurelon
