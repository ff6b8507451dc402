#pragma once

#include <cstdint>

namespace aurelon {

// The transformer's widths as the table checks and the pipelines read them. Managers always use the
// engine's constants; tests load narrow model sets (a 2-layer, 16-wide transformer) while windows,
// buckets, token ids and vocabularies stay real.
struct ChatterboxDimensions {
    std::int64_t hiddenSize = 0;  // columns of the embedding tables and of the voice conditioning
    std::int64_t layerCount = 0;
    std::int64_t kvHeads = 0;
    std::int64_t headDim = 0;

    // The multilingual engine's constants (1024 wide, 30 layers, 16 heads of 64).
    static ChatterboxDimensions multilingual();
    // Chatterbox Nano's constants (768 wide, 12 layers, 12 heads of 64).
    static ChatterboxDimensions nano();

    bool operator==(const ChatterboxDimensions&) const = default;
};

}  // namespace aurelon
