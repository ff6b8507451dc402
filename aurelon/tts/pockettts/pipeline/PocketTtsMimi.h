#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

struct PocketTtsMimiKeys;

// One step of the streaming Mimi decoder: a 32-value latent in, 1920 samples of 24 kHz audio out,
// with the decoder's streaming context carried from step to step.
namespace PocketTtsSynthesizer {

// The decoder's streaming context: for each state input, the array to feed on the next step. Copies
// share the arrays; a step replaces them with the model's outputs rather than writing into them.
struct MimiState {
    std::map<std::string, std::shared_ptr<platform::coreml::MLMultiArray>> tensors;
};

// One float32 tensor per entry of `keys.stateShapes`, from root/"constants_bin"/"mimi_init_state"/
// name + ".bin" (raw float32, exactly the tensor's size). A missing file, or one of another size (with a
// warning), leaves the tensor zero; a shape with a 0 dimension gives an empty tensor without looking
// for a file. Read errors and array-creation errors pass unchanged.
MimiState loadMimiInitialState(const std::filesystem::path& root, const PocketTtsMimiKeys& keys);

// Decodes the first 32 values of `latent` with the state's tensors and moves the state on to the
// model's outputs (the model's own arrays). Failures (PocketTTSError::processingFailed): fewer than 32
// latent values, "Mimi state missing tensor '<input>'" (before any prediction), "Missing Mimi audio
// output", an audio output of fewer than 1920 values, "Missing Mimi state output: <output> (for
// <input>)"; prediction errors pass unchanged and leave the state as it was.
std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state,
                                  const platform::coreml::MLModel& model, const PocketTtsMimiKeys& keys);

// The first `count` elements in logical order as floats, whatever the array's data type and strides
// (one block copy for dense float32). PocketTTSError::processingFailed when the array holds fewer.
std::vector<float> readFloatArray(const platform::coreml::MLMultiArray& array, std::size_t count);
// The same into `out`, reading out.size() elements.
void readFloatArray(const platform::coreml::MLMultiArray& array, std::span<float> out);

// An output of `model` checked to hold at least `count` elements, else processingFailed naming the
// model and the output ("mimi_decoder output var_1941 has 960 values, expected at least 1920").
void requireElements(const platform::coreml::MLMultiArray& output, std::size_t count,
                     const std::string& model, const std::string& name);

}  // namespace PocketTtsSynthesizer
}  // namespace aurelon
