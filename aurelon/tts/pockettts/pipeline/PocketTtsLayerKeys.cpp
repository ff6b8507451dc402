/*
 * Decides which model output names carry each layer's cache, its position counter and, for a flow
 * model, the transformer output and EOS logit. `discover` recognises outputs by exact shape, sorts
 * the names by the number inside them and checks the counts, so that entry i of the cache and
 * position lists stands for the same layer. `aneKeys` instead builds fixed names for split caches
 * without looking at a model. Discovery failures are thrown as `DiscoveryError`, whose factories
 * compose the message.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsLayerKeys.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelDescription.h"

namespace aurelon {

namespace pocket_tts_keys {

// Walks back over the ASCII digits at the end: "new_position12" gives 12. A name without such
// digits, or with a number too large for 64 bits, gives nothing. A minus sign is not a digit, so
// it is left out of the number.
std::optional<std::int64_t> trailingNumber(std::string_view name) {
    std::size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    if (start == name.size()) return std::nullopt;
    std::int64_t value = 0;
    const char* first = name.data() + start;
    const char* last = name.data() + name.size();
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

// Sorts numbered names first in ascending order, then the ones without a number; ties fall back to
// the name. Plain text order would put "p10" before "p9" and pair caches with the wrong positions.
// Each key is computed once, ahead of the sort.
void sortByKeyThenName(std::vector<std::string>& names,
                       std::optional<std::int64_t> (*key)(std::string_view name)) {
    std::vector<std::pair<std::optional<std::int64_t>, std::string>> keyed;
    keyed.reserve(names.size());
    // `std::move` is only a cast here; the string is moved inside `emplace_back`, after
    // `key(name)` has returned, so the key is read from the intact name.
    for (auto& name : names) keyed.emplace_back(key(name), std::move(name));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first && b.first && *a.first != *b.first) return *a.first < *b.first;
        if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
        return a.second < b.second;
    });
    // The strings in `names` have been moved from, so they are dropped before the sorted ones are
    // put back.
    names.clear();
    for (auto& entry : keyed) names.push_back(std::move(entry.second));
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

}  // namespace pocket_tts_keys

namespace {

using platform::coreml::MLModelDescription;
using Shape = std::vector<std::int64_t>;

// The joint layout only: key and value on the first axis, 512 positions, 16 * 64 = 1024 elements
// per position.
const Shape kCacheShape{2, 1, 512, 16, 64};
const Shape kPositionShape{1};
const Shape kTransformerShape{1, 1, 1024};
// Holds one element, just like a position counter; only the number of axes tells the two apart, so
// shapes are compared whole and never by element count.
const Shape kEosShape{1, 1, 1};

// A whole decimal integer with an optional sign, as a layer number is written.
std::optional<std::int64_t> signedInteger(std::string_view text) {
    // `std::from_chars` accepts a minus sign but no plus sign, so the plus is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || (text.size() == 1 && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits followed by other text, such as "3a", are refused.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "new_cache_<n>_..." holds layer (n - 1) / 2: the converter numbers key and value updates in turn.
std::optional<std::int64_t> cacheLayerIndex(std::string_view name) {
    static constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const std::size_t underscore = rest.find('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    const auto n = signedInteger(rest.substr(0, underscore));
    // Subtracting 1 from the smallest 64-bit value would overflow, which is undefined for signed
    // integers.
    if (!n || *n == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    // 1 gives layer 0, 3 gives layer 1 and 5 gives layer 2. Division cuts toward zero, so 2 also
    // falls in layer 0.
    return (*n - 1) / 2;
}

}  // namespace

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(std::string modelName,
                                                                                     int expectedLayers,
                                                                                     int actualCaches) {
    // Composed before `modelName` is moved into the result, since the text still needs it.
    const std::string message = "PocketTTS layer-key discovery on " + modelName + ": expected " +
                                std::to_string(expectedLayers) + " cache outputs, found " +
                                std::to_string(actualCaches);
    return {Kind::shapeMismatch, std::move(modelName), message};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(std::string modelName,
                                                                                        int cacheCount,
                                                                                        int positionCount) {
    const std::string message = "PocketTTS layer-key discovery on " + modelName + ": " +
                                std::to_string(cacheCount) + " cache outputs but " +
                                std::to_string(positionCount) + " position outputs";
    return {Kind::positionMismatch, std::move(modelName), message};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(
    std::string modelName, bool hasTransformer, bool hasEos) {
    const std::string message = "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                                (hasTransformer ? "true" : "false") + ", eos=" + (hasEos ? "true" : "false") +
                                ")";
    return {Kind::missingFlowLMOutputs, std::move(modelName), message};
}

// Passes on just the description, the only part of the model that discovery needs.
PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::coreml::MLModel& model, ModelKind kind,
                                                int expectedLayers, std::string_view modelName) {
    return discover(model.modelDescription(), kind, expectedLayers, modelName);
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const MLModelDescription& description, ModelKind kind,
                                                int expectedLayers, std::string_view modelName) {
    std::vector<std::string> caches, positions;
    std::optional<std::string> transformer, eos;
    // In the order the model returns its outputs, so "the first" of several is well defined.
    std::vector<std::string> order = description.outputNames;
    // Outputs described but absent from the ordered list are appended, so they are still
    // classified and counted.
    for (const auto& [name, feature] : description.outputDescriptionsByName)
        if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    for (const std::string& name : order) {
        // Skips a listed name that has no description, and outputs that are not arrays, such as
        // plain numbers.
        const auto found = description.outputDescriptionsByName.find(name);
        if (found == description.outputDescriptionsByName.end() || !found->second.multiArrayConstraint)
            continue;
        // Every cache and counter match is collected, so a surplus shows up as a wrong count. For
        // the transformer and EOS shapes the first match wins and later ones are ignored.
        const Shape& shape = found->second.multiArrayConstraint->shape;
        if (shape == kCacheShape)
            caches.push_back(name);
        else if (shape == kPositionShape)
            positions.push_back(name);
        else if (shape == kTransformerShape && !transformer)
            transformer = name;
        else if (shape == kEosShape && !eos)
            eos = name;
    }
    pocket_tts_keys::sortByKeyThenName(caches, cacheLayerIndex);
    pocket_tts_keys::sortByKeyThenName(positions, pocket_tts_keys::trailingNumber);

    const std::string label(modelName);
    if (static_cast<int>(caches.size()) != expectedLayers)
        throw DiscoveryError::shapeMismatch(label, expectedLayers, static_cast<int>(caches.size()));
    // Reached only when the cache count equals `expectedLayers`, so that number can be reported as
    // the cache count.
    if (static_cast<int>(positions.size()) != expectedLayers)
        throw DiscoveryError::positionMismatch(label, expectedLayers, static_cast<int>(positions.size()));

    PocketTtsLayerKeys keys;
    keys.cacheKeys = std::move(caches);
    keys.positionKeys = std::move(positions);
    // Other kinds leave both fields empty, even if outputs with these shapes were found.
    if (kind == ModelKind::flowLM) {
        if (!transformer || !eos)
            throw DiscoveryError::missingFlowLMOutputs(label, transformer.has_value(), eos.has_value());
        keys.transformerOut = std::move(transformer);
        keys.eosLogit = std::move(eos);
    }
    return keys;
}

// Two layers give `new_k_cache0`, `new_k_cache1` and so on. Nothing is checked against a model
// here, so a name it lacks shows up only when the outputs are read.
PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(int layers, ModelKind kind) {
    PocketTtsLayerKeys keys;
    std::vector<std::string> values;
    for (int i = 0; i < layers; ++i) {
        const std::string index = std::to_string(i);
        keys.cacheKeys.push_back("new_k_cache" + index);
        values.push_back("new_v_cache" + index);
        keys.positionKeys.push_back("new_position" + index);
    }
    // Set even for zero layers, so the field then holds an empty list. `discover` leaves it unset.
    keys.vCacheKeys = std::move(values);
    if (kind == ModelKind::flowLM) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

}  // namespace aurelon
