/*
 * Gives decoded text pieces a start and an end in seconds. Pieces come from the best id at each
 * decoder position; the encoder weights are spread to 20 ms steps and fired again to get one
 * boundary more than there are pieces. Each boundary then looks for a loud stretch in the audio's
 * energy envelope, going forward from the end of the previous piece, and falls back to a nominal
 * length where none is found. Finally, split pieces are joined into words.
 */
#include "aurelon/asr/paraformer/ParaformerTimestamps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "aurelon/asr/paraformer/ParaformerConfig.h"
#include "aurelon/shared/LogitsArgmax.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

namespace {

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581
constexpr std::string_view kJoinMark = "@@";
// The fire threshold of the re-fired 20 ms weights, a hair below 1 so that weights summing to one
// token in 32-bit arithmetic still fire.
constexpr float kFireThreshold = 0.9999f;
// Fire indices count 20 ms steps and envelope frames are 10 ms long, so times pass through seconds
// when going from one to the other.
constexpr double kStepSeconds = 0.02;
constexpr double kHopSeconds = 0.01;
// A stretch of sound needs this many loud envelope frames.
constexpr std::int64_t kMinLoudFrames = 3;

// Points into the caller's list of pieces, so it must not outlive the call that builds it.
struct RawSegment {
    const std::string* piece;
    double start;
    double end;
};

// Removes a single mark, by its three UTF-8 bytes.
void dropLeadingWordMark(std::string& text) {
    if (text.starts_with(kWordMark)) text.erase(0, kWordMark.size());
}

// Integer part of a non-negative double, saturating; NaN and negatives give 0.
std::int64_t wholePart(double value) {
    // Written as a negation so that NaN, which fails every comparison, ends here too.
    if (!(value > 0)) return 0;
    // Converting a double beyond the 64-bit range is undefined; the limit lies a little below
    // 2^63, about 9.22e18.
    if (value >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::vector<std::string> ParaformerTimestamps::pieces(
    const platform::coreml::MLMultiArray& logits, int tokenCount,
    const std::unordered_map<int, std::string>& vocabulary) {
    std::vector<std::string> result;
    for (const int id : LogitsArgmax::argmaxPerFrame(logits, tokenCount)) {
        // Ids up to and including eosId carry no text.
        if (id <= ParaformerConfig::eosId) continue;
        const auto found = vocabulary.find(id);
        // Unknown ids and empty pieces are dropped silently, so the list can be shorter than
        // tokenCount. The timing works from this shorter list.
        if (found != vocabulary.end() && !found->second.empty()) result.push_back(found->second);
    }
    return result;
}

std::vector<TimestampedSegment> ParaformerTimestamps::decodeWithTimestamps(
    const platform::coreml::MLMultiArray& logits, int tokenCount, std::span<const float> alphas,
    std::span<const float> audio, const std::unordered_map<int, std::string>& vocabulary) {
    return segments(pieces(logits, tokenCount, vocabulary), alphas, audio);
}

std::vector<TimestampedSegment> ParaformerTimestamps::segments(const std::vector<std::string>& pieces,
                                                               std::span<const float> alphas,
                                                               std::span<const float> audio) {
    if (pieces.empty()) return {};

    // Every encoder frame spans three 20 ms steps; the tail weight follows the last one.
    std::vector<float> spread;
    spread.reserve(alphas.size() * 3 + 1);
    // Eight weights become 24 steps, and 25 with the tail. The total is roughly tripled, which the
    // scaling below makes up for.
    for (const float a : alphas) spread.insert(spread.end(), 3, a);
    spread.push_back(ParaformerConfig::cifTailThreshold);
    std::vector<int> indices = cifWoHiddenFireIndices(spread, kFireThreshold);

    // One boundary more than pieces is wanted; otherwise the weights are scaled to make that many.
    const std::size_t target = pieces.size() + 1;
    if (indices.size() != target) {
        float total = 0.0f;
        for (const float v : spread) total += v;
        // After scaling, the weights sum to about the target, so a weight lost in rounding is what
        // the threshold just under 1 absorbs. The lower bound prevents a division by zero.
        const float scale = static_cast<float>(target) / std::max(total, 0.000001f);
        for (float& v : spread) v *= scale;
        // The count can still miss the target, because a step fires at most once even when its
        // weight exceeds 1. Later code therefore takes the smaller of the two counts.
        indices = cifWoHiddenFireIndices(spread, kFireThreshold);
    }
    // A single boundary encloses no interval.
    if (indices.size() < 2) return {};

    std::vector<double> times(indices.size());
    for (std::size_t k = 0; k < indices.size(); ++k)
        times[k] = static_cast<double>(indices[k]) * kStepSeconds;

    const std::vector<float> env =
        smooth(energyEnvelope(audio, ParaformerConfig::sampleRate, kHopSeconds), 3);
    // The quietest tenth of the frames stands for the background: a 10th percentile of 0.002 gives
    // a threshold of 0.005. The floor keeps near silence from counting as sound.
    const float thr = env.empty() ? 0.0001f : std::max(2.5f * percentile(env, 0.1f), 0.0001f);
    const std::size_t segmentCount = std::min(times.size() - 1, pieces.size());

    // Twice the median gap between fire times; the last segment's nominal length.
    double typicalGap = static_cast<double>(0.6f);
    if (segmentCount >= 2) {
        std::vector<float> gaps;
        gaps.reserve(segmentCount - 1);
        // Gaps of 0.2, 0.2 and 0.4 s have the median 0.2, so the typical gap becomes about 0.4 s.
        // With fewer than two segments the preset 0.6 stays.
        for (std::size_t k = 1; k < segmentCount; ++k)
            gaps.push_back(static_cast<float>(times[k] - times[k - 1]));
        typicalGap = 2.0 * static_cast<double>(percentile(gaps, 0.5f));
    }

    const double duration = static_cast<double>(audio.size()) / ParaformerConfig::sampleRate;
    const auto envCount = static_cast<std::int64_t>(env.size());
    // The end of the piece placed last; the search for the next one starts here, which keeps the
    // pieces in order.
    double cursor = 0.0;
    std::vector<RawSegment> raw;
    raw.reserve(segmentCount);
    struct Stretch {
        std::int64_t first, last;
    };
    std::vector<Stretch> stretches;
    for (std::size_t k = 0; k < segmentCount; ++k) {
        const double fireTime = times[k];
        double nominal = 0;
        if (k + 1 < segmentCount) {
            nominal = times[k + 1] - fireTime;
        } else {
            // The last piece has no next fire to measure against: it gets the typical gap, at
            // least 0.4 s, but no more than the audio left. That remainder is negative when the
            // fire lies past the end of the audio.
            const double left = duration - fireTime;
            nominal = typicalGap > 0.4 ? std::min(typicalGap, left) : std::min(0.4, left);
        }
        // A fire at 1.0 s with a nominal length of 0.2 s is searched up to 1.0 + 0.3 + 0.15 = 1.45
        // s.
        const double windowEnd = std::min(fireTime + 1.5 * nominal + 0.15, duration);

        stretches.clear();
        if (!env.empty() && windowEnd > cursor) {
            const std::int64_t i0 = wholePart(cursor / kHopSeconds);
            // Kept from falling below i0 and inside the envelope; the check that follows handles a
            // cursor already past the last frame.
            const std::int64_t i1 = std::min(std::max(wholePart(windowEnd / kHopSeconds), i0), envCount - 1);
            if (i0 < envCount) {
                for (std::int64_t j = i0; j <= i1;) {
                    // The two negated comparisons treat NaN differently: a NaN frame cannot begin
                    // a stretch, but it does not end one either.
                    if (!(env[static_cast<std::size_t>(j)] > thr)) {
                        ++j;
                        continue;
                    }
                    std::int64_t m = j;
                    while (m <= i1 && !(env[static_cast<std::size_t>(m)] <= thr)) ++m;
                    // Both ends are inclusive: with frames 10 to 12 loud, j is 10 and m is 13,
                    // just long enough to keep.
                    if (m - j >= kMinLoudFrames) stretches.push_back({j, m - 1});
                    j = m;
                }
            }
        }

        RawSegment segment{&pieces[k], 0.0, 0.0};
        if (!stretches.empty()) {
            // The stretch whose middle is nearest the fire time; the earlier one on ties.
            const std::int64_t f = wholePart(fireTime / kHopSeconds);
            const Stretch* best = &stretches.front();
            // Comparing first + last with 2f avoids halving. For f = 50, stretches 40–48 and 52–60
            // are both 12 away, and the strict comparison keeps the earlier.
            std::int64_t bestDistance = std::llabs(best->first + best->last - 2 * f);
            for (const auto& s : stretches) {
                const std::int64_t distance = std::llabs(s.first + s.last - 2 * f);
                if (distance < bestDistance) {
                    best = &s;
                    bestDistance = distance;
                }
            }
            segment.start = static_cast<double>(best->first) * kHopSeconds;
            segment.end = static_cast<double>(best->last) * kHopSeconds;
        } else {
            // No sound to hold on to: the piece follows the previous one.
            segment.start = cursor;
            // The fallback length is at least 0.1 s, cut at the end of the audio.
            segment.end =
                nominal > 0.1 ? std::min(cursor + nominal, duration) : std::min(cursor + 0.1, duration);
        }
        raw.push_back(segment);
        cursor = segment.end;
    }

    // Pieces ending in "@@" are joined with the next one into one word.
    std::vector<TimestampedSegment> result;
    for (std::size_t i = 0; i < raw.size();) {
        std::string text = *raw[i].piece;
        const double start = raw[i].start;
        double end = raw[i].end;
        std::size_t j = i;
        // "he@@" and "llo" become "hello", with the start of the first and the end of the second.
        // The loop goes on while the appended piece itself ends in the mark.
        while (text.ends_with(kJoinMark)) {
            text.resize(text.size() - kJoinMark.size());
            ++j;
            // When the last piece ends in the mark there is nothing to append; it just loses the
            // mark.
            if (j < raw.size()) {
                std::string next = *raw[j].piece;
                dropLeadingWordMark(next);
                text += next;
                end = raw[j].end;
            }
        }
        dropLeadingWordMark(text);
        // A piece that was nothing but marks leaves no text and yields no segment.
        if (!text.empty()) result.emplace_back(std::max(start, 0.0), end, std::move(text));
        i = j + 1;
    }
    return result;
}

// Adds up weights and fires when the sum reaches the threshold, then takes off 1 and carries the
// rest. Six weights of 0.4 fire at indices 2 and 4.
std::vector<int> ParaformerTimestamps::cifWoHiddenFireIndices(std::span<const float> alphas,
                                                              float threshold) {
    std::vector<int> indices;
    float sum = 0.0f;
    for (std::size_t i = 0; i < alphas.size(); ++i) {
        sum = sum + alphas[i];
        if (sum >= threshold) {
            indices.push_back(static_cast<int>(i));
            sum = sum - 1.0f;
        }
    }
    return indices;
}

std::vector<float> ParaformerTimestamps::energyEnvelope(std::span<const float> audio, double sampleRate,
                                                        double hopSec) {
    const double hopSamples = sampleRate * hopSec;
    // The hop is at least one sample, so the loop below moves on, and is capped before a
    // conversion could overflow. 16000 Hz at 0.01 s gives 160.
    const std::size_t hop = hopSamples >= 1.0
                                ? (hopSamples >= 1.0e18 ? std::numeric_limits<std::size_t>::max()
                                                        : static_cast<std::size_t>(hopSamples))
                                : 1;
    // Audio of exactly one hop also gives no envelope.
    if (hop >= audio.size()) return {};
    std::vector<float> envelope;
    envelope.reserve(audio.size() / hop);
    // Only whole hops count: 400 samples at a hop of 160 give two frames. Subtracting from the
    // size avoids overflow in start + hop.
    for (std::size_t start = 0; audio.size() - start >= hop; start += hop) {
        float sum = 0.0f;
        for (std::size_t i = start; i < start + hop; ++i) sum += audio[i] * audio[i];
        envelope.push_back(std::sqrt(sum / static_cast<float>(hop)));
    }
    return envelope;
}

std::vector<float> ParaformerTimestamps::smooth(std::span<const float> values, int window) {
    const std::size_t count = values.size();
    // A window as long as the input leaves the values unsmoothed.
    if (window < 2 || static_cast<std::size_t>(window) >= count) return {values.begin(), values.end()};
    const std::size_t half = static_cast<std::size_t>(window / 2);
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // At the edges the mean covers fewer values: with a window of 3, the first is averaged
        // with its one neighbour.
        const std::size_t lo = i >= half ? i - half : 0;
        const std::size_t hi = std::min(i + half, count - 1);
        float sum = 0.0f;
        for (std::size_t k = lo; k <= hi; ++k) sum += values[k];
        out[i] = sum / static_cast<float>(hi - lo + 1);
    }
    return out;
}

float ParaformerTimestamps::percentile(std::span<const float> values, float q) {
    if (values.empty()) return 0.0f;
    std::vector<float> sorted(values.begin(), values.end());
    // Not-a-number sorts last, so the order is total and the sort well defined.
    std::sort(sorted.begin(), sorted.end(),
              [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    const float position = q * static_cast<float>(sorted.size() - 1);
    // The position is rounded down without interpolation: four values at q = 0.5 give 1.5, hence
    // index 1. Positions below 1, or NaN, take the smallest value.
    const std::size_t index =
        position >= 1.0f ? std::min(sorted.size() - 1, static_cast<std::size_t>(std::min(position, 1.0e18f)))
                         : 0;
    return sorted[index];
}

}  // namespace aurelon
