#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace aurelon {

// A voice stored as a filled key/value cache of the flow model.
struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        // Keys then values for cacheSeqLen positions, [2][1][T][16][64]: the first T × 1024 values are
        // the keys, the next T × 1024 the values.
        std::vector<float> cache;
        // The layer's position counter: where generation continues.
        std::int64_t offset = 0;
        bool operator==(const LayerCache&) const = default;
    };

    std::vector<LayerCache> layers;  // by transformer layer, from 0
    int cacheSeqLen = 0;             // T

    // The first layer whose cache holds NaN or an infinity, which no synthesis takes; none when every
    // value is finite.
    std::optional<std::size_t> firstNonFiniteLayer() const {
        for (std::size_t layer = 0; layer < layers.size(); ++layer)
            for (const float value : layers[layer].cache)
                if (!std::isfinite(value)) return layer;
        return std::nullopt;
    }
    bool operator==(const PocketTtsVoiceCacheSnapshot&) const = default;
};

// One voice's conditioning, in one of two forms: prompt rows (from raw prompt files or cloning) with no
// snapshot, or a snapshot with no rows (a voice file of the pack).
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;  // promptLength × 1024, row-major
    int promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
    bool operator==(const PocketTtsVoiceData&) const = default;
};

}  // namespace aurelon
