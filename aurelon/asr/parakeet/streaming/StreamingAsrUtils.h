#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace platform::avfoundation {
class AVAudioPCMBuffer;
}

namespace aurelon {

class AudioConverter;
class Tokenizer;

// Stateless steps a streaming recogniser needs around its chunk loop, for recognisers built on this
// library. The recognisers of the library carry these steps in their own code.
struct StreamingAsrUtils {
    StreamingAsrUtils() = delete;

    // Converts the buffer with the converter and appends the samples. On a conversion error the list
    // is unchanged and the error is passed on.
    static void appendAudio(const platform::avfoundation::AVAudioPCMBuffer& buffer, AudioConverter& converter,
                            std::vector<float>& audioBuffer);
    // Empties the sample and token lists and sets the chunk counter to 0.
    static void resetSharedState(std::vector<float>& audioBuffer,
                                 std::vector<std::int64_t>& accumulatedTokenIds,
                                 std::int64_t& processedChunks);
    // The last chunk: nothing (false) for an empty list; otherwise zeros are appended up to
    // `chunkSamples`, the step runs once on the first `chunkSamples` samples, and the list is emptied,
    // dropping anything past them (true). A failure of the step is passed on and leaves the padded list.
    static bool processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                                      const std::function<void(std::span<const float>)>& processChunk);
    // Tokenizer::decode.
    static std::string decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer);
};

}  // namespace aurelon
