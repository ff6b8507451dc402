#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/Error.h"

namespace platform::coreml {
class MLModel;
struct MLModelDescription;
}  // namespace platform::coreml

namespace aurelon {

// The output names of a conditioning or flow-LM step model that carry its key/value caches, position
// counters and (flow LM) transformer and end-of-speech outputs. The converted models name these
// outputs after internal variables, so they are found by shape once per load; the Neural Engine builds
// use fixed names.
struct PocketTtsLayerKeys {
    enum class ModelKind { conditioner, flowLM };

    class DiscoveryError : public Error {
    public:
        enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };

        static DiscoveryError shapeMismatch(std::string modelName, int expectedLayers, int actualCaches);
        static DiscoveryError positionMismatch(std::string modelName, int cacheCount, int positionCount);
        static DiscoveryError missingFlowLMOutputs(std::string modelName, bool hasTransformer, bool hasEos);

        Kind kind() const noexcept { return kind_; }
        const std::string& modelName() const noexcept { return modelName_; }

    private:
        DiscoveryError(Kind kind, std::string modelName, const std::string& message)
            : Error(message), kind_(kind), modelName_(std::move(modelName)) {}
        Kind kind_;
        std::string modelName_;
    };

    std::vector<std::string> cacheKeys;  // per layer, layer 0 first (the key caches when split)
    std::optional<std::vector<std::string>> vCacheKeys;  // per layer, only for the split-cache builds
    std::vector<std::string> positionKeys;               // per layer
    std::optional<std::string> transformerOut;           // flow LM only
    std::optional<std::string> eosLogit;                 // flow LM only
    bool operator==(const PocketTtsLayerKeys&) const = default;

    // Outputs classified by declared shape: [2, 1, 512, 16, 64] caches (ordered by the layer index
    // "new_cache_<n>_..." encodes as (n - 1) / 2), [1] positions (ordered by their trailing number),
    // [1, 1, 1024] transformer, [1, 1, 1] end-of-speech; other shapes are ignored. `modelName` is
    // used in messages only.
    static PocketTtsLayerKeys discover(const platform::coreml::MLModel& model, ModelKind kind,
                                       int expectedLayers, std::string_view modelName);
    static PocketTtsLayerKeys discover(const platform::coreml::MLModelDescription& description,
                                       ModelKind kind, int expectedLayers, std::string_view modelName);

    // "new_k_cache<i>", "new_v_cache<i>", "new_position<i>", and for the flow LM "transformer_out"
    // and "is_eos".
    static PocketTtsLayerKeys aneKeys(int layers, ModelKind kind);
};

namespace pocket_tts_keys {
// The number the name ends in (its longest trailing run of digits), or nothing when it ends in
// something else or the run is too long for 64 bits.
std::optional<std::int64_t> trailingNumber(std::string_view name);
// Sorts names by (key, name), names without a key after all others.
void sortByKeyThenName(std::vector<std::string>& names,
                       std::optional<std::int64_t> (*key)(std::string_view name));
// "[1, 1, 1920]"
std::string shapeText(const std::vector<std::int64_t>& shape);
}  // namespace pocket_tts_keys

}  // namespace aurelon
