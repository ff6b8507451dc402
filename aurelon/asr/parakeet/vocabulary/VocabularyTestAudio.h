#pragma once

// Test-only: utterances for the CTC test model pair, spoken with the pair's own tokenizer, and the
// token timings a recogniser would give for them.

#include <string>
#include <utility>
#include <vector>

#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"
#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "testing/ctc/CtcModelPair.h"

namespace aurelon::testaudio {

namespace pair = ::testing::ctc;
using Strings = std::vector<std::string>;
inline const std::string mark = "\xE2\x96\x81";

inline constexpr double frameSeconds = 0.075;  // 1200 samples a frame

// The frames that make the test pair predict these token ids, two frames each and a blank after.
inline std::vector<int> framesOf(const std::vector<int>& ids) {
    std::vector<int> frames;
    for (int id : ids) {
        frames.insert(frames.end(), 2, id);
        frames.push_back(pair::blankId());
    }
    return frames;
}

inline std::vector<int> silence(int count) {
    return std::vector<int>(static_cast<std::size_t>(count), pair::blankId());
}

// An utterance of words, each said with the tokens of the pair's own tokenizer; returns its audio
// and the recogniser's token timings for the given transcript words (one token per word, spanning
// the frames of the spoken word in the same place).
struct Utterance {
    std::vector<float> audio;
    std::vector<std::pair<double, double>> wordTimes;
};

inline Utterance say(const CtcTokenizer& tokenizer, const Strings& spoken) {
    std::vector<int> frames = silence(3);
    Utterance utterance;
    for (const auto& word : spoken) {
        const double start = static_cast<double>(frames.size()) * frameSeconds;
        const auto wordFrames = framesOf(tokenizer.encode(word));
        frames.insert(frames.end(), wordFrames.begin(), wordFrames.end());
        utterance.wordTimes.emplace_back(start, static_cast<double>(frames.size()) * frameSeconds);
        const auto gap = silence(2);
        frames.insert(frames.end(), gap.begin(), gap.end());
    }
    const auto tail = silence(4);
    frames.insert(frames.end(), tail.begin(), tail.end());
    utterance.audio = pair::audioFor(frames);
    return utterance;
}

inline std::vector<TokenTiming> timingsFor(const Strings& written, const Utterance& utterance,
                                           float confidence = 0.9f) {
    std::vector<TokenTiming> timings;
    for (std::size_t i = 0; i < written.size(); ++i) {
        timings.emplace_back(mark + written[i], 0, utterance.wordTimes[i].first,
                             utterance.wordTimes[i].second, confidence);
    }
    return timings;
}

// Timings of written words at given times, one token each.
inline std::vector<TokenTiming> timingsAt(
    const std::vector<std::pair<std::string, std::pair<double, double>>>& words, float confidence = 0.9f) {
    std::vector<TokenTiming> timings;
    for (const auto& [word, time] : words)
        timings.emplace_back(mark + word, 0, time.first, time.second, confidence);
    return timings;
}

}  // namespace aurelon::testaudio
