/*
 * Works out from a decoder's description which output is the audio and which output continues each
 * state input. The outputs are listed in the model's order, the audio is picked by shape, and the
 * rest are split into those that share an input's name and queues of candidates per shape. The
 * states are then visited in the order of stateOrder(), taking outputs from the front of the
 * queues, so that order and the sorting of the queues together decide the pairing. A failure
 * throws a DiscoveryError and returns no partial keys.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimiKeys.h"

#include <algorithm>
#include <deque>
#include <set>

#include "aurelon/tts/pockettts/pipeline/PocketTtsLayerKeys.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelDescription.h"

namespace aurelon {

namespace {

using Shape = std::vector<std::int64_t>;

const Shape kAudioShape{1, 1, 1920};

}  // namespace

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(std::string name,
                                                                                         Shape shape) {
    // The text is built before `name` and `shape` are moved into the error, since it needs both.
    const std::string message = "PocketTTS Mimi decoder: no output of shape " +
                                pocket_tts_keys::shapeText(shape) + " for state input '" + name + "'";
    return {Kind::unmatchedStateInput, std::move(name), std::move(shape), message};
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return {
        Kind::missingAudioOutput, {}, {}, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
}

// When several states have the same shape, the earlier name here gets the output with the lower
// number, so reordering the list changes which output feeds which state. The array is static,
// which keeps the returned reference valid.
const std::array<std::string_view, 24>& PocketTtsMimiKeys::stateOrder() {
    static constexpr std::array<std::string_view, 24> order{
        "upsample_partial", "attn0_cache",      "attn0_offset",    "attn1_cache",      "attn1_offset",
        "conv0_prev",       "conv0_first",      "convtr0_partial", "res0_conv0_prev",  "res0_conv0_first",
        "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial", "res1_conv0_prev",  "res1_conv0_first",
        "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial", "res2_conv0_prev",  "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev", "conv_final_first",
    };
    return order;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::coreml::MLModel& model) {
    return discover(model.modelDescription());
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::coreml::MLModelDescription& description) {
    PocketTtsMimiKeys keys;
    // Shapes are kept for inputs outside stateOrder() too, although those never get a pair. Inputs
    // without a multi-array constraint are skipped.
    for (const auto& [name, feature] : description.inputDescriptionsByName)
        if (name != "latent" && feature.multiArrayConstraint)
            keys.stateShapes.emplace(name, feature.multiArrayConstraint->shape);

    // Outputs in the order the model returns them.
    std::vector<std::pair<std::string, const Shape*>> outputs;
    // Keeps the first entry of a name and ignores outputs that are not multi-arrays. The stored
    // pointers refer to shapes inside `description`, which must stay unchanged while they are
    // used.
    const auto addOutput = [&](const std::string& name) {
        const auto found = description.outputDescriptionsByName.find(name);
        if (found == description.outputDescriptionsByName.end() || !found->second.multiArrayConstraint)
            return;
        for (const auto& entry : outputs)
            if (entry.first == name) return;
        outputs.emplace_back(name, &found->second.multiArrayConstraint->shape);
    };
    for (const std::string& name : description.outputNames) addOutput(name);
    // Adds outputs that outputNames does not list; those already added are dropped by the name
    // check.
    for (const auto& [name, feature] : description.outputDescriptionsByName) addOutput(name);

    // The first output of the audio shape wins. Any later one stays a candidate for a state of
    // that shape.
    const auto audio = std::find_if(outputs.begin(), outputs.end(),
                                    [](const auto& entry) { return *entry.second == kAudioShape; });
    if (audio == outputs.end()) throw DiscoveryError::missingAudioOutput();
    keys.audioOutput = audio->first;

    std::set<std::string> sameName;
    std::map<Shape, std::vector<std::string>> candidates;
    for (const auto& [name, shape] : outputs) {
        if (name == keys.audioOutput) continue;
        const auto input = description.inputDescriptionsByName.find(name);
        // An output named like a multi-array input is kept out of the queues, so another state of
        // the same shape cannot take it.
        if (input != description.inputDescriptionsByName.end() && input->second.multiArrayConstraint)
            sameName.insert(name);
        else
            candidates[*shape].push_back(name);
    }
    std::map<Shape, std::deque<std::string>> remaining;
    for (auto& [shape, names] : candidates) {
        // Sorting by number puts var_7 before var_31, which text order would reverse.
        pocket_tts_keys::sortByKeyThenName(names, pocket_tts_keys::trailingNumber);
        remaining[shape].assign(names.begin(), names.end());
    }

    for (const std::string_view state : stateOrder()) {
        const std::string input(state);
        const auto feature = description.inputDescriptionsByName.find(input);
        // A decoder may have only some of the 24 states; the absent ones are passed over.
        if (feature == description.inputDescriptionsByName.end() || !feature->second.multiArrayConstraint)
            continue;
        if (sameName.count(input)) {
            keys.stateMapping.push_back({input, input});
            continue;
        }
        const Shape& shape = feature->second.multiArrayConstraint->shape;
        auto group = remaining.find(shape);
        // Either no output has this shape or earlier states have used them all.
        if (group == remaining.end() || group->second.empty())
            throw DiscoveryError::unmatchedStateInput(input, shape);
        keys.stateMapping.push_back({input, group->second.front()});
        // Removing the output ensures it serves one state only. With var_7 and var_31 queued,
        // conv0_prev takes var_7 and res0_conv0_prev then gets var_31.
        group->second.pop_front();
    }
    return keys;
}

}  // namespace aurelon
