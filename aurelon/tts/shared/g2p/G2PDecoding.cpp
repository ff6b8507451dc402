/*
 * Supplies the folder, key and tensor helpers used around a greedy decoding loop. The path
 * functions fall back to the synthesis cache when no models folder is given, which may create the
 * cache root on disk. The tensor functions build a one-row input and pick the best index from one
 * row of the output; they keep no state.
 */
#include "aurelon/tts/shared/g2p/G2PDecoding.h"

#include <limits>
#include <system_error>
#include <vector>

#include "aurelon/tts/shared/TtsCacheDirectory.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/ProcessInfo.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

fs::path G2PDecoding::kokoroDirectory(const std::optional<fs::path>& modelsDirectory) {
    return (modelsDirectory ? *modelsDirectory : TtsCacheDirectory::ensure() / "Models") / "kokoro";
}

std::string G2PDecoding::registryKey(const std::optional<fs::path>& directory) {
    fs::path base;
    if (directory) {
        base = *directory;
    } else {
        // Only the fallback is guarded: a given folder never touches the cache. The error is
        // swallowed here, while kokoroDirectory lets it through.
        try {
            base = TtsCacheDirectory::ensure() / "Models";
        } catch (const std::exception&) {
            return "";
        }
    }
    std::error_code error;
    fs::path absolute = fs::absolute(base, error);
    if (error) absolute = base;
    // weakly_canonical also accepts paths whose last parts do not exist yet, so a folder has a key
    // before its first download. If it fails, the path is tidied by its text alone and links stay
    // unresolved.
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error) resolved = absolute.lexically_normal();
    // Trailing slashes are cut so that "/data/models/" and "/data/models" give one key; a lone "/"
    // is kept.
    std::string key = resolved.string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

bool G2PDecoding::runsInCI() {
    return platform::foundation::ProcessInfo::environment("CI").has_value();
}

std::shared_ptr<MLMultiArray> G2PDecoding::int32Row(std::span<const std::int32_t> values) {
    auto array =
        MLMultiArray::create({1, static_cast<std::int64_t>(values.size())}, MLMultiArrayDataType::int32);
    std::copy(values.begin(), values.end(), array->data<std::int32_t>());
    return array;
}

std::optional<std::int64_t> G2PDecoding::argmaxOfRow(const MLMultiArray& logits, std::int64_t row) {
    const auto& shape = logits.shape();
    const std::size_t rank = shape.size();
    if (rank < 2) return std::nullopt;
    // Written as d + 2 < rank to look at the leading dimensions only; an empty one means there is
    // no element at index 0 to read.
    for (std::size_t d = 0; d + 2 < rank; ++d)
        if (shape[d] < 1) return std::nullopt;
    if (row < 0 || row >= shape[rank - 2]) return std::nullopt;
    const std::int64_t vocabulary = shape[rank - 1];
    if (vocabulary <= 0) return 0;

    // A comparison with NaN is false, so a NaN logit never becomes the best, even in first place.
    float best = -std::numeric_limits<float>::infinity();
    std::int64_t bestIndex = 0;
    if (logits.dataType() == MLMultiArrayDataType::float32) {
        std::vector<std::int64_t> at(rank, 0);
        at[rank - 2] = row;
        // The direct read goes through the array's offset and stride, because neighbouring logits
        // need not be adjacent in memory.
        const float* values = logits.data<float>() + logits.storageOffset(at);
        const std::int64_t stride = logits.strides()[rank - 1];
        for (std::int64_t j = 0; j < vocabulary; ++j) {
            const float v = values[j * stride];
            if (v > best) {
                best = v;
                bestIndex = j;
            }
        }
        return bestIndex;
    }
    // Leading dimensions read at 0, so the row starts at this logical index.
    const std::int64_t first = row * vocabulary;
    // Other element types go through value(). For shape [1, 2, 3] and row 1, first is 3 and the
    // logical indices 3 to 5 are read.
    for (std::int64_t j = 0; j < vocabulary; ++j) {
        const float v = static_cast<float>(logits.value(first + j));
        if (v > best) {
            best = v;
            bestIndex = j;
        }
    }
    return bestIndex;
}

}  // namespace aurelon
