/*
 * Cuts a long token sequence into spans of bounded length, estimates how many pauses each span
 * should contain, measures the pauses in audio samples and joins audio slices. The functions keep
 * no mutable state, so results travel as arguments: the limit of maxSpanTokens suits chunks, chunk
 * sizes suit spanPauseAllowances, and innerPauseCount needs the runs that speechRuns found at the
 * same sample rate. Pauses are thus counted from two sides, from tokens and text on one and from
 * signal power on the other.
 */
#include "aurelon/tts/vesktts/VeskTtsContinuation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "aurelon/tts/vesktts/VeskTtsConstants.h"
#include "platform/foundation/Unicode.h"

namespace aurelon::VeskTtsContinuation {

namespace C = VeskTtsConstants;

// Starts from the free token slots and tightens the limit by frames. With 300 prompt frames for 50
// tokens the pace is 6 frames per token, so at speed 0.5 the budget of 468 frames holds 234 / 6 =
// 39 tokens.
std::int64_t maxSpanTokens(std::int64_t promptFrames, std::int64_t promptTokenCount, double speed) {
    std::int64_t budget = std::min<std::int64_t>(C::maxTokens - 1 - promptTokenCount, C::continuationSpanTokens);
    if (promptFrames > 0 && promptTokenCount > 0 && speed > 0) {
        const double perToken = static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount);
        const double fit = std::floor(speed * C::continuationSpanFrameBudget / perToken);
        // Comparing as double first means a huge quotient is never converted to an integer type
        // that cannot hold it.
        if (fit < static_cast<double>(budget)) budget = static_cast<std::int64_t>(fit);
    }
    // A prompt that fills the slots leaves a budget of zero or less, which chunks would reject
    // with an exception.
    return std::max<std::int64_t>(budget, 1);
}

// Each cut aims at an equal share of the tokens still left, so a cut moved to a boundary is evened
// out over the later chunks. Joined in order, the chunks give back the input.
std::vector<std::vector<std::int32_t>> chunks(std::span<const std::int32_t> tokenIds, std::int64_t maxTokens,
                                              const TokenSet& boundaryTokenIds) {
    if (maxTokens <= 0) throw std::invalid_argument("VeskTtsContinuation::chunks: maxTokens must be > 0");
    const auto n = static_cast<std::int64_t>(tokenIds.size());
    if (n == 0) return {};
    if (maxTokens >= n) return {std::vector<std::int32_t>(tokenIds.begin(), tokenIds.end())};
    const std::int64_t a = maxTokens;
    // Division rounded up; the returns above leave n > a, so d is at least 2. For n = 250 and a =
    // 78 it is 4.
    const std::int64_t d = (n + a - 1) / a;
    const std::int64_t m = std::max<std::int64_t>(a, 4) / 4;
    std::vector<std::vector<std::int32_t>> out;
    out.reserve(static_cast<std::size_t>(d));
    std::int64_t e = 0;
    for (std::int64_t i = 0; i + 1 < d; ++i) {
        const auto g = e + static_cast<std::int64_t>(
                               std::round(static_cast<double>(n - e) / static_cast<double>(d - i)));
        const std::int64_t later = d - i - 1;
        // An earlier cut would leave more tokens than the later chunks can hold, and one beyond hi
        // would overfill this chunk or leave a later one empty. For n = 250, a = 78 and e = 0 the
        // range is 16 to 78.
        const std::int64_t lo = std::max(n - a * later, e + 1);
        const std::int64_t hi = std::min(n - later, e + a);
        std::int64_t best = -1;
        // j counts the tokens before the cut, so the boundary token j - 1 ends its chunk. Scanning
        // upwards with a strict comparison lets the earlier of two equally near boundaries win.
        for (std::int64_t j = std::max(lo, g - m); j <= std::min(g + m, hi); ++j)
            if (boundaryTokenIds.count(tokenIds[static_cast<std::size_t>(j - 1)]) &&
                (best < 0 || std::abs(j - g) < std::abs(best - g)))
                best = j;
        const std::int64_t cut = best >= 0 ? best : std::min(hi, std::max(lo, g));
        out.emplace_back(tokenIds.begin() + e, tokenIds.begin() + cut);
        e = cut;
    }
    out.emplace_back(tokenIds.begin() + e, tokenIds.end());
    return out;
}

std::int64_t expectedPauseCount(std::span<const std::int32_t> tokens, const TokenSet& pauseTokenIds,
                                const TokenSet& boundaryTokenIds) {
    // Punctuation that closes the span makes no pause inside it, so it is stripped before
    // counting.
    std::size_t end = tokens.size();
    while (end > 0 && boundaryTokenIds.count(tokens[end - 1])) --end;
    return std::count_if(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(end),
                         [&](std::int32_t id) { return pauseTokenIds.count(id) > 0; });
}

std::vector<double> textPausePositions(std::string_view text) {
    const std::vector<std::string> characters = platform::foundation::unicode::graphemes(text);
    const std::size_t n = characters.size();
    std::vector<double> positions;
    if (n == 0) return positions;
    static const std::set<std::string, std::less<>> marks{"\u2026", "\"", "(", ")", "[", "]", "\u00AB", "\u00BB"};
    for (std::size_t i = 0; i < n;) {
        // Three dots give one position and are skipped together; a fourth dot, or one or two
        // alone, gives none.
        if (characters[i] == "." && i + 2 < n && characters[i + 1] == "." && characters[i + 2] == ".") {
            positions.push_back(static_cast<double>(i) / static_cast<double>(n));
            i += 3;
            continue;
        }
        if (marks.count(characters[i])) positions.push_back(static_cast<double>(i) / static_cast<double>(n));
        ++i;
    }
    return positions;
}

// Applies a share of the characters to the token total, so the result is an estimate that relies
// on text and tokens advancing at a similar pace.
std::vector<std::int64_t> spanPauseAllowances(std::span<const std::int64_t> spanLengths,
                                              std::span<const double> positions) {
    std::vector<std::int64_t> allowances(spanLengths.size(), 0);
    if (spanLengths.empty()) return allowances;
    std::int64_t total = 0;
    for (const auto length : spanLengths) total += length;
    if (total <= 0) return allowances;
    for (const double p : positions) {
        const auto x = static_cast<std::int64_t>(p * static_cast<double>(total));
        std::size_t k = spanLengths.size() - 1;
        std::int64_t cumulative = 0;
        // Takes the first span that ends beyond x, which passes over empty spans. With lengths 10
        // and 10, p = 0.5 gives x = 10 and the second span; a position of 1 or more stays with the
        // last.
        for (std::size_t i = 0; i < spanLengths.size(); ++i) {
            cumulative += spanLengths[i];
            if (cumulative > x) {
                k = i;
                break;
            }
        }
        ++allowances[k];
    }
    return allowances;
}

void fitPromptLength(std::vector<float>& samples, std::int64_t frames) {
    samples.resize(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0) * C::hopLength), 0.0f);
}

bool endsWithPausePunctuation(std::span<const std::int32_t> tokens, const TokenSet& pauseTokenIds,
                              const TokenSet& boundaryTokenIds) {
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        // A token may be in both sets, as a comma can be, so being a boundary alone is not enough
        // to skip it.
        if (boundaryTokenIds.count(*it) && !pauseTokenIds.count(*it)) continue;
        return pauseTokenIds.count(*it) > 0;
    }
    return false;
}

namespace {

// The largest |s|, NaNs passed over, as one running maximum would find it (the maximum does not
// depend on the order), over eight running maxima at once.
float peakMagnitude(std::span<const float> samples) {
    constexpr std::size_t kLanes = 8;
    float lanes[kLanes] = {};
    const std::size_t whole = samples.size() / kLanes * kLanes;
    // std::max returns its first argument when the second is NaN, so the running maximum has to
    // come first.
    for (std::size_t i = 0; i < whole; i += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l) lanes[l] = std::max(lanes[l], std::fabs(samples[i + l]));
    float peak = 0.0f;
    for (const float lane : lanes) peak = std::max(peak, lane);
    for (std::size_t i = whole; i < samples.size(); ++i) peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

// The sum of squares of each of `windows` windows of w samples, each summed in order from its first
// sample; eight windows go side by side, so one sum's additions do not wait for each other's.
std::vector<float> windowSums(const float* samples, std::int64_t w, std::int64_t windows) {
    constexpr std::int64_t kSide = 8;
    std::vector<float> sums(static_cast<std::size_t>(windows), 0.0f);
    std::int64_t i = 0;
    for (; i + kSide <= windows; i += kSide) {
        float side[kSide] = {};
        const float* first = samples + i * w;
        // The sample index is the outer loop, so each window still adds its own samples in order
        // and rounds as the plain loop below does.
        for (std::int64_t k = 0; k < w; ++k)
            for (std::int64_t l = 0; l < kSide; ++l) {
                const float x = first[l * w + k];
                side[l] += x * x;
            }
        std::copy_n(side, kSide, sums.data() + i);
    }
    for (; i < windows; ++i) {
        float sum = 0.0f;
        const float* window = samples + i * w;
        for (std::int64_t k = 0; k < w; ++k) sum += window[k] * window[k];
        sums[static_cast<std::size_t>(i)] = sum;
    }
    return sums;
}

}  // namespace

SpeechRuns speechRuns(std::span<const float> samples, std::int64_t sampleRate) {
    SpeechRuns result;
    const auto n = static_cast<std::int64_t>(samples.size());
    if (sampleRate < 1 || n == 0) return result;
    const std::int64_t w = sampleRate < 100 ? 1 : sampleRate / 100;
    if (w > n) {
        result.windowSize = sampleRate / 100;
        return result;
    }
    result.windowSize = w;
    const float peak = peakMagnitude(samples);
    // Silence and input made up of NaNs both end here with a peak of 0.
    if (!(peak > 0.0f)) return result;
    const std::int64_t minimumRun =
        std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(static_cast<double>(sampleRate) * 0.05 / static_cast<double>(w))), 1);
    // −45 dB of power relative to the peak, as the single-precision constant.
    const float threshold = peak * peak * 3.1622778e-5f;
    // Samples after the last full window count towards the peak but are not searched for speech.
    const std::int64_t windows = n / w;
    const std::vector<float> power = windowSums(samples.data(), w, windows);
    std::int64_t start = -1;
    // The extra step at i == windows counts as silence and closes a run that reaches the end.
    for (std::int64_t i = 0; i <= windows; ++i) {
        const bool speech = i < windows && power[static_cast<std::size_t>(i)] / static_cast<float>(w) > threshold;
        if (speech && start < 0) start = i;
        if (!speech && start >= 0) {
            if (i - start >= minimumRun) result.runs.push_back({start, i});
            start = -1;
        }
    }
    return result;
}

// Silence before the first and after the last run does not count. Bursts too short to be runs are
// part of the gap around them. At 48 kHz a gap needs 3840 / 480 = 8 windows.
std::int64_t innerPauseCount(const SpeechRuns& runs, std::int64_t sampleRate) {
    if (runs.runs.size() < 2) return 0;
    const std::int64_t w = std::max<std::int64_t>(runs.windowSize, 1);
    const std::int64_t gap = std::max<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(static_cast<double>(sampleRate) * C::pauseMinimumSeconds / static_cast<double>(w))), 1);
    std::int64_t count = 0;
    for (std::size_t i = 1; i < runs.runs.size(); ++i)
        if (runs.runs[i].start - runs.runs[i - 1].end >= gap) ++count;
    return count;
}

void appendWithCrossfade(std::span<const float> slice, std::vector<float>& output, std::int64_t crossfadeSamples) {
    if (output.empty()) {
        output.assign(slice.begin(), slice.end());
        return;
    }
    if (slice.empty()) return;
    // The overlap is taken from both sides, so the output grows by the slice's size minus k. With
    // k at 0 or below the slice is simply appended.
    const std::int64_t k = std::min({static_cast<std::int64_t>(slice.size()),
                                     static_cast<std::int64_t>(output.size()), crossfadeSamples});
    std::size_t consumed = 0;
    if (k == 1) {
        // One sample has no ramp, and the weight below would divide by k - 1 = 0, so the two are
        // averaged.
        output.back() = (output.back() + slice[0]) * 0.5f;
        consumed = 1;
    } else if (k > 1) {
        const std::size_t s = output.size() - static_cast<std::size_t>(k);
        for (std::int64_t i = 0; i < k; ++i) {
            const float weight = static_cast<float>(i) / static_cast<float>(k - 1);
            float& sample = output[s + static_cast<std::size_t>(i)];
            sample = (1.0f - weight) * sample + weight * slice[static_cast<std::size_t>(i)];
        }
        consumed = static_cast<std::size_t>(k);
    }
    output.insert(output.end(), slice.begin() + static_cast<std::ptrdiff_t>(consumed), slice.end());
}

}  // namespace aurelon::VeskTtsContinuation
