/*
 * Plans how a run of rows is cut into model calls of the given block sizes. The allocating
 * overload forwards to the one that fills a caller's vector. That one brings the sizes into
 * strictly descending order, then takes either the padded layout for a fresh cache or the unpadded
 * one.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioLanguageModel.h"

#include <algorithm>
#include <functional>

namespace aurelon {

std::vector<LFM3AudioChunk> LFM3AudioPrefill::plan(std::int64_t n, const std::vector<std::int64_t>& buckets,
                                                   bool padFirst, std::int64_t startSlot) {
    std::vector<LFM3AudioChunk> chunks;
    plan(n, buckets, padFirst, startSlot, chunks);
    return chunks;
}

void LFM3AudioPrefill::plan(std::int64_t n, const std::vector<std::int64_t>& buckets, bool padFirst,
                            std::int64_t startSlot, std::vector<LFM3AudioChunk>& chunks) {
    chunks.clear();
    // Distinct sizes, largest first; sizes below 1 could never make progress. Sizes that already come
    // that way (the backbone's) are used as they are.
    const bool ready =
        std::adjacent_find(buckets.begin(), buckets.end(), std::less_equal<>()) == buckets.end() &&
        (buckets.empty() || buckets.back() >= 1);
    std::vector<std::int64_t> normalised;
    if (!ready) {
        for (const auto b : buckets)
            if (b >= 1) normalised.push_back(b);
        std::sort(normalised.begin(), normalised.end(), std::greater<>());
        normalised.erase(std::unique(normalised.begin(), normalised.end()), normalised.end());
    }
    const std::vector<std::int64_t>& sizesList = ready ? buckets : normalised;
    const std::int64_t* sizes = sizesList.data();
    const std::size_t count = sizesList.size();
    if (count == 0 || n <= 0) return;

    // Example: 70 rows with sizes 32, 16 and 8 leave r = 6 and d = 2, giving {0, 8, 2}, {8, 32, 0}
    // and {40, 32, 0}.
    if (padFirst && startSlot == 0) {
        const std::int64_t largest = sizes[0], r = n % largest, d = n / largest;
        std::int64_t next = 0;
        if (r > 0) {
            std::int64_t s = largest;
            // Sizes descend, so the last match is the smallest that fits; r is below the largest
            // size, so there is a match.
            for (std::size_t i = 0; i < count; ++i)
                if (sizes[i] >= r) s = sizes[i];
            chunks.push_back({0, s, s - r});
            next = s;
        }
        for (std::int64_t k = 0; k < d; ++k) chunks.push_back({next + k * largest, largest, 0});
        return;
    }
    std::int64_t pos = startSlot;
    for (std::size_t i = 0; i < count; ++i) {
        while (n >= sizes[i]) {
            chunks.push_back({pos, sizes[i], 0});
            pos += sizes[i];
            n -= sizes[i];
        }
    }
    // Rows remain here only if 1 is not among the sizes.
    for (std::int64_t j = 0; j < n; ++j) chunks.push_back({pos + j, 1, 0});
}

}  // namespace aurelon
