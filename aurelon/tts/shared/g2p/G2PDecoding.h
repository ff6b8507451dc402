#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

// What the two grapheme-to-phoneme models share: their asset folder, the key of their per-folder
// registries, the inputs of one greedy step and the reading of its logits.
struct G2PDecoding {
    G2PDecoding() = delete;

    // (`modelsDirectory`, or the synthesis cache root + "Models") + "kokoro". Throws the cache
    // folder's error when no models folder is given and the root cannot be made.
    static std::filesystem::path kokoroDirectory(const std::optional<std::filesystem::path>& modelsDirectory);

    // The models folder as a registry key: the given folder, or the synthesis cache root + "Models",
    // made absolute with "." and ".." removed and symbolic links resolved, so that every spelling of
    // one folder gives one key. The empty string when the cache root cannot be made.
    static std::string registryKey(const std::optional<std::filesystem::path>& directory);

    // Whether the process runs under continuous integration ("CI" set, whatever its value), where a
    // model that cannot load gives no pronunciation instead of an error.
    static bool runsInCI();

    // A 32-bit integer array [1, n] holding `values`.
    static std::shared_ptr<platform::coreml::MLMultiArray> int32Row(std::span<const std::int32_t> values);

    // The index j of the largest logit at [..., row, j], read as 32-bit floats: the first value
    // greater than minus infinity and every later strictly greater one replace it, so the lowest
    // index wins a tie and index 0 is the answer when nothing exceeds minus infinity or the last
    // dimension is 0. The last two dimensions are the rows and the vocabulary; leading ones are read
    // at 0. Nothing when the array has fewer than two dimensions or no row `row`.
    static std::optional<std::int64_t> argmaxOfRow(const platform::coreml::MLMultiArray& logits,
                                                   std::int64_t row);
};

}  // namespace aurelon
