#pragma once

#include <cstdint>
#include <vector>

namespace platform::coreml {
class MLMultiArray;
class MLState;
}  // namespace platform::coreml

namespace aurelon {

// The array routines of the Chatterbox decode loops: prefill key/value outputs into a decode state,
// and model outputs read as single-precision floats. Failures are ChatterboxError::processingFailed.
struct ChatterboxMLSupport {
    ChatterboxMLSupport() = delete;

    // Fills the state buffers "kv_k_<l>" and "kv_v_<l>" (l from 0 to layerCount − 1, each layerElements
    // half-precision values) with layer l's block of the layer-major prefill outputs, converted to half
    // precision; the whole block, positions past the prefill's valid length included. Both outputs are
    // read and every size and buffer checked before anything is written: outputs with fewer than
    // layerCount × layerElements values, or a buffer missing, not half precision or smaller than
    // layerElements, fail naming the output or buffer and leave the state untouched.
    static void seedState(platform::coreml::MLState& state, const platform::coreml::MLMultiArray& kvK,
                          const platform::coreml::MLMultiArray& kvV, std::int64_t layerCount,
                          std::int64_t layerElements);

    // A half- or single-precision array's values in row-major order of its shape, compacting padded
    // rows. Only arrays whose innermost stride is 1 are read.
    static std::vector<float> floatBuffer(const platform::coreml::MLMultiArray& array);
};

}  // namespace aurelon
