// Cutting long audio into windows and joining the windows' tokens.
#include <algorithm>
#include <cmath>

#include "aurelon/asr/cohere/CoherePipeline.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

// Returns no geometry when the audio should not be cut at pauses. Automatic mode uses pauses just
// for a known language written without spaces and then takes the configured lengths; pauseAligned
// keeps the caller's.
std::optional<CoherePipeline::PauseGeometry> CoherePipeline::pauseGeometry(const ChunkingMode& chunking,
                                                                           std::optional<Language> language,
                                                                           int sampleRate) {
    float maxSeconds = chunking.maxSeconds;
    float searchSeconds = chunking.searchSeconds;
    switch (chunking.kind) {
        case ChunkingMode::Kind::sliding:
            return std::nullopt;
        case ChunkingMode::Kind::automatic:
            if (!language || !CohereAsrConfig::writesWithoutSpaces(*language)) return std::nullopt;
            maxSeconds = CohereAsrConfig::pauseChunkSeconds;
            searchSeconds = CohereAsrConfig::pauseSearchSeconds;
            break;
        case ChunkingMode::Kind::pauseAligned:
            break;
    }
    // NaN is replaced first because clamp would pass it through, and converting it to an integer
    // below is undefined. The limit is at least 5, so its half stays above 1 and the bounds of the
    // second clamp are in order. A request for 60 and 30 seconds becomes 35 and 17.5.
    const float limited = std::isnan(maxSeconds) ? 5.0f : std::clamp(maxSeconds, 5.0f, 35.0f);
    const float search = std::isnan(searchSeconds) ? 1.0f : std::clamp(searchSeconds, 1.0f, limited / 2.0f);
    const float rate = static_cast<float>(sampleRate);
    return PauseGeometry{static_cast<std::int64_t>(limited * rate), static_cast<std::int64_t>(search * rate)};
}

// Cuts greedily from the front into adjoining half-open ranges that cover all samples, each no
// longer than maxChunkSamples. A limit of zero or less means a single chunk.
std::vector<CoherePipeline::SampleRange> CoherePipeline::pauseAlignedChunks(std::span<const float> samples,
                                                                            std::int64_t maxChunkSamples,
                                                                            std::int64_t searchSamples,
                                                                            std::int64_t windowSamples) {
    const auto n = static_cast<std::int64_t>(samples.size());
    if (maxChunkSamples <= 0 || maxChunkSamples >= n) {
        if (n == 0) return {};
        return {{0, n}};
    }
    std::vector<SampleRange> chunks;
    std::int64_t start = 0;
    while (true) {
        const std::int64_t end = start + maxChunkSamples;
        if (end >= n) {
            chunks.push_back({start, n});
            break;
        }
        // Held at the chunk's start, since a search longer than the chunk would otherwise reach
        // into samples already handed out.
        const std::int64_t searchStart = std::max(end - searchSamples, start);
        // Stands as the cut when the region is no longer than one energy window: a region from 900
        // to 1000 is cut at 950.
        std::int64_t cut = (searchStart + end) / 2;
        if (windowSamples > 0 && windowSamples < end - searchStart) {
            // The quietest whole window that ends before the limit; the earlier one among equals.
            double quietest = 0.0;
            bool found = false;
            // The guard above ensures that at least the first window fits, so the midpoint is
            // always replaced here. A window ending exactly at the limit is left out.
            for (std::int64_t w = searchStart; w + windowSamples < end; w += windowSamples) {
                double energy = 0.0;
                for (std::int64_t k = w; k < w + windowSamples; ++k) {
                    const double v = samples[static_cast<std::size_t>(k)];
                    energy += v * v;
                }
                if (!found || energy < quietest) {
                    quietest = energy;
                    cut = w;
                    found = true;
                }
            }
        }
        // The quietest window may begin at the chunk's own start; without at least one sample of
        // progress the loop would not end.
        const std::int64_t chunkEnd = std::max(cut, start + 1);
        chunks.push_back({start, chunkEnd});
        if (chunkEnd >= n) break;
        start = chunkEnd;
    }
    return chunks;
}

// Overlapping windows arise when the hop is shorter than the window. The last one is clipped to
// count, and a count of zero or less gives none.
std::vector<CoherePipeline::SampleRange> CoherePipeline::slidingWindowRanges(std::int64_t count,
                                                                             std::int64_t windowSamples,
                                                                             std::int64_t hopSamples) {
    std::vector<SampleRange> windows;
    if (windowSamples < 1) return windows;
    for (std::int64_t start = 0; start < count;) {
        windows.push_back({start, std::min(count, start + windowSamples)});
        // Stops once a window reaches the end, as a further one would hold samples already
        // covered. A hop of zero or less would not advance, so it yields a single window.
        if (start + windowSamples >= count || hopSamples <= 0) break;
        start += hopSamples;
    }
    return windows;
}

bool CoherePipeline::isEffectivelySilent(std::span<const float> samples, float peakThreshold) {
    if (samples.empty()) return true;
    // Compares the largest absolute value, so negative peaks count, and a peak equal to the
    // threshold is not silent.
    return platform::accelerate::maxmgv(samples.data(), samples.size()) < peakThreshold;
}

// Joins two token lists at the longest run shared by the prefix's last windowTokens and the
// suffix's first ones. Without a usable run the lists are simply appended, so no token is lost.
std::vector<int> CoherePipeline::mergeTokenStreams(const std::vector<int>& prefix,
                                                   const std::vector<int>& suffix, int windowTokens,
                                                   int minMatch) {
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    // A negative size has to become 0 before the cast, which would otherwise turn it into a huge
    // number.
    const std::size_t window = static_cast<std::size_t>(std::max(windowTokens, 0));
    const std::size_t xLength = std::min(window, prefix.size());
    const std::size_t yLength = std::min(window, suffix.size());
    std::vector<int> joined;
    joined.reserve(prefix.size() + suffix.size());
    if (xLength > 0 && yLength > 0) {
        const int* x = prefix.data() + (prefix.size() - xLength);
        const int* y = suffix.data();
        // Longest common run: run(i, j) over positions counted from 1, two rows at a time.
        std::vector<std::size_t> previous(yLength + 1, 0), current(yLength + 1, 0);
        std::size_t best = 0, bestI = 0, bestJ = 0;
        for (std::size_t i = 1; i <= xLength; ++i) {
            for (std::size_t j = 1; j <= yLength; ++j) {
                current[j] = x[i - 1] == y[j - 1] ? previous[j - 1] + 1 : 0;
                // Longer wins; among equals the one ending later in the prefix, then earlier in the
                // suffix.
                if (current[j] > best || (current[j] == best && best > 0 && i > bestI)) {
                    best = current[j];
                    bestI = i;
                    bestJ = j;
                }
            }
            // The row that becomes current holds old values, but the inner loop overwrites each
            // column from 1 on, and column 0 stays 0.
            std::swap(previous, current);
        }
        // The tokens left out of both lists, counting the run once, may not exceed the window:
        // with 44 after the run in the prefix and 48 up to its end in the suffix, 92 > 48 and the
        // lists are appended. The test for best > 0 matters when minMatch is 0 or less.
        if (best >= static_cast<std::size_t>(std::max(minMatch, 0)) && best > 0 &&
            (xLength - bestI) + bestJ <= window) {
            // The run is kept from the prefix. With 9 1 2 3 4 8 and 1 2 3 4 5 the trailing 8 is
            // dropped and the suffix continues at 5.
            joined.assign(prefix.begin(), prefix.end() - static_cast<std::ptrdiff_t>(xLength - bestI));
            joined.insert(joined.end(), suffix.begin() + static_cast<std::ptrdiff_t>(bestJ), suffix.end());
            return joined;
        }
    }
    joined.assign(prefix.begin(), prefix.end());
    joined.insert(joined.end(), suffix.begin(), suffix.end());
    return joined;
}

// Folds the windows from left to right, so they must come in the order of the audio.
std::vector<int> CoherePipeline::stitchTokens(const std::vector<WindowTokens>& windows) {
    if (windows.empty()) return {};
    std::vector<int> tokens = windows.front().tokens;
    std::int64_t upper = windows.front().range.upper;
    for (std::size_t k = 1; k < windows.size(); ++k) {
        const auto& window = windows[k];
        // Windows that merely touch share no audio, so equal tokens at their border are a real
        // repetition and both copies stay.
        if (window.range.lower >= upper)
            tokens.insert(tokens.end(), window.tokens.begin(), window.tokens.end());
        else
            tokens = mergeTokenStreams(tokens, window.tokens, stitchWindowTokens, stitchMinMatch);
        upper = window.range.upper;
    }
    return tokens;
}

bool CoherePipeline::looksSpaceless(std::string_view text) {
    for (const char32_t c : platform::foundation::unicode::toCodePoints(text)) {
        // The ranges are hiragana and katakana, CJK extension A, the main CJK block, compatibility
        // ideographs and halfwidth katakana. One such character is enough; Hangul and the
        // ideographic full stop lie outside.
        if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
            (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F))
            return true;
    }
    return false;
}

}  // namespace aurelon
