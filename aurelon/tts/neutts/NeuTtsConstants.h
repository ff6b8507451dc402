#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// The fixed numbers of the NeuTts engine: its audio rate, the NeuCodec code space, the language
// model's prefill window and cache, the sampling defaults, the reference speakers and the emotions.
struct NeuTtsConstants {
    NeuTtsConstants() = delete;

    static constexpr std::int64_t sampleRate = 24000;
    // Samples per code (20 ms, 50 codes per second); the pipeline takes the codec's output as it comes.
    static constexpr std::int64_t hopLength = 480;
    static constexpr std::int64_t codebookSize = 65536;
    static constexpr std::int64_t prefillLength = 768;
    static constexpr std::int64_t maxContext = 2048;
    static constexpr std::int64_t maxCodecCodes = 2000;
    static constexpr float temperature = 1.0f;
    static constexpr std::int64_t topK = 50;
    static constexpr std::int64_t minNewTokens = 50;
    static constexpr std::int64_t layerCount = 28;
    static constexpr std::int64_t kvHeads = 4;
    static constexpr std::int64_t headDim = 128;
    // Values of one layer's key (or value) state: kvHeads × maxContext × headDim.
    static constexpr std::int64_t layerElements = kvHeads * maxContext * headDim;

    // The reference speakers, ascending; each names "samples/<id>.json" of the repository. One table,
    // so the published identifiers go in one place (and tests can use their own).
    static std::vector<std::string> speakers();
    // Replaces the table (ascending identifiers); for tests.
    static void replaceSpeakers(std::vector<std::string> ascending);
    // The first of speakers().
    static std::string defaultSpeaker();

    static constexpr std::array<std::string_view, 7> emotions{"angry",   "disgusted", "fearful",  "happy",
                                                              "neutral", "sad",       "surprised"};
    static constexpr std::string_view defaultEmotion = "neutral";

    // The table's identifiers (or the emotions) joined with ", ", as the errors list them.
    static std::string speakerList();
    static std::string emotionList();
};

}  // namespace aurelon
