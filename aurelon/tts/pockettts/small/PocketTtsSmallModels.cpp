/*
 * Loads the compiled models of one pack in the form its precision calls for. The constructor first
 * checks that the bundles it needs are on disk, then loads one function at a time through a shared
 * helper, and last points stateSource at the frame function it has just loaded.
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallModels.h"

#include <optional>
#include <string>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {

namespace {

using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;

// A function of nullopt names none, which is how the decoder bundle is loaded.
std::shared_ptr<MLModel> loadFunction(const std::filesystem::path& bundle, MLComputeUnits units,
                                      std::optional<std::string> function) {
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.functionName = std::move(function);
    return MLModel::load(bundle, configuration);
}

}  // namespace

PocketTtsSmallModels::PocketTtsSmallModels(const std::filesystem::path& packDirectory,
                                           MLComputeUnits computeUnits, PocketTtsSmallMimiPrecision precision)
    : mimiPrecision(precision) {
    const auto state = packDirectory / "pocket_state.mlmodelc";
    // Given an error code, exists() returns false instead of throwing, so a path that cannot be
    // examined is reported as missing too.
    std::error_code ignored;
    if (!std::filesystem::exists(state, ignored))
        throw PocketTTSError::modelNotFound("pocket_state.mlmodelc missing in " + packDirectory.string());
    const auto decoder = packDirectory / "mimi_decoder.mlmodelc";
    const bool fused = precision == PocketTtsSmallMimiPrecision::fp16Fused;
    if (!fused && !std::filesystem::exists(decoder, ignored))
        throw PocketTTSError::modelNotFound(
            "mimi_decoder.mlmodelc missing in " + packDirectory.string() +
            " (needed for mimiPrecision .fp32; re-download the pack or use .fp16Fused)");

    // If a load throws from here on, the members already set release their models as the
    // constructor unwinds.
    prefill = loadFunction(state, computeUnits, "prefill");
    if (fused) {
        generateDecode = loadFunction(state, computeUnits, "generate_decode");
        stateSource = generateDecode;
    } else {
        generate = loadFunction(state, computeUnits, "generate");
        // The single-precision decoder runs on the CPU whatever the caller asked for.
        mimiDecoder = loadFunction(decoder, MLComputeUnits::cpuOnly, std::nullopt);
        stateSource = generate;
    }
}

}  // namespace aurelon
