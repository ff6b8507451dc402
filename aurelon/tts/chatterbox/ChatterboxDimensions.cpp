/*
 * Builds the two stock sets of transformer widths from each engine's constants.
 */
#include "aurelon/tts/chatterbox/ChatterboxDimensions.h"

#include "aurelon/tts/chatterbox/ChatterboxConstants.h"
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoConstants.h"

namespace aurelon {

ChatterboxDimensions ChatterboxDimensions::multilingual() {
    // The values fill the aggregate by position, so their order must follow the field order:
    // hidden size, layers, heads, head width.
    return {ChatterboxConstants::hiddenSize, ChatterboxConstants::layerCount, ChatterboxConstants::kvHeads,
            ChatterboxConstants::headDim};
}

ChatterboxDimensions ChatterboxDimensions::nano() {
    return {ChatterboxNanoConstants::hiddenSize, ChatterboxNanoConstants::layerCount,
            ChatterboxNanoConstants::kvHeads, ChatterboxNanoConstants::headDim};
}

}  // namespace aurelon
