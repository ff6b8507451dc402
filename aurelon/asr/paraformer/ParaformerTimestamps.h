#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

// One recognised piece with its time: a character, or a word joined from "@@" pieces, without its
// word mark.
struct TimestampedSegment {
    double startTime = 0;  // seconds from the start of the audio, never negative
    double endTime = 0;
    std::string text;

    TimestampedSegment() = default;
    TimestampedSegment(double startTime, double endTime, std::string text)
        : startTime(startTime), endTime(endTime), text(std::move(text)) {}
    bool operator==(const TimestampedSegment&) const = default;
};

// Times the pieces of a Paraformer transcription from two sources: the alpha weights of the
// integrate-and-fire, spread over 20 ms steps and fired again to get one boundary per token, and the
// loudness of the audio every 10 ms, which moves each piece onto the nearest stretch of sound.
struct ParaformerTimestamps {
    ParaformerTimestamps() = delete;

    // The pieces of the decoder's best ids over the first `tokenCount` positions: ids of 3 or more
    // that the vocabulary holds with a piece that is not empty, in order.
    static std::vector<std::string> pieces(const platform::coreml::MLMultiArray& logits, int tokenCount,
                                           const std::unordered_map<int, std::string>& vocabulary);

    // The segments of `pieces` (decoder order) given the alphas of the T encoder frames and the whole
    // input (16 kHz samples), in time order; possibly empty. Never fails.
    static std::vector<TimestampedSegment> segments(const std::vector<std::string>& pieces,
                                                    std::span<const float> alphas,
                                                    std::span<const float> audio);

    // pieces() then segments(): what a transcription with timestamps returns for its decoder logits.
    static std::vector<TimestampedSegment> decodeWithTimestamps(
        const platform::coreml::MLMultiArray& logits, int tokenCount, std::span<const float> alphas,
        std::span<const float> audio, const std::unordered_map<int, std::string>& vocabulary);

    // The indices at which a running sum of the weights reaches `threshold`; each firing takes 1 off
    // the sum. At most one index per weight, ascending.
    static std::vector<int> cifWoHiddenFireIndices(std::span<const float> alphas, float threshold);
    // The root mean square of every whole hop (sampleRate × hopSec samples, at least 1); empty when one
    // hop holds all the samples or more. A trailing part shorter than a hop is ignored.
    static std::vector<float> energyEnvelope(std::span<const float> audio, double sampleRate, double hopSec);
    // The centred moving average over `window` values (window / 2 on each side, fewer at the ends),
    // always of the unsmoothed input; the values unchanged when window < 2 or window >= their count.
    static std::vector<float> smooth(std::span<const float> values, int window);
    // The value at index min(count - 1, int(q × (count - 1))) of the values sorted ascending, without
    // interpolation; 0 for no values.
    static float percentile(std::span<const float> values, float q);
};

}  // namespace aurelon
