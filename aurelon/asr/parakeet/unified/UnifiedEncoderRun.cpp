/*
 * Runs an encoder model on one window's features and loads such models. runUnifiedEncoder wraps
 * the arrays in a UnifiedEncoderFeatureProvider, gathers the array outputs by name, then checks
 * presence, shape and length in that order before it fills encoded and validFrames, so a caller
 * gets either a checked result or an exception. The two functions after it settle which compute
 * units the models get.
 */
#include "aurelon/asr/parakeet/unified/UnifiedEncoderRun.h"

#include <algorithm>
#include <cmath>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/unified/UnifiedFeatureProviders.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {}  // namespace

UnifiedEncoding runUnifiedEncoder(const platform::coreml::MLModel& encoder,
                                  const UnifiedMelExtractor::Features& features,
                                  const UnifiedEncoding::Array& promptIdArray) {
    const UnifiedEncoderFeatureProvider input(features.mel, features.length, promptIdArray);
    const auto output = encoder.prediction(input);
    UnifiedEncoding encoding;
    for (const auto& name : output->featureNames()) {
        const auto value = output->featureValue(name);
        // Outputs without an array are skipped, so an "encoder" of another kind fails the lookup
        // below just like a missing one.
        if (value && value->multiArrayValue()) encoding.outputs[name] = value->multiArrayValue();
    }
    const auto encoded = encoding.outputs.find("encoder");
    const auto length = encoding.outputs.find("encoder_length");
    if (encoded == encoding.outputs.end() || length == encoding.outputs.end())
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    const auto& shape = encoded->second->shape();
    // The size test comes first so that the indexing stays in range. T itself may be 0, which
    // gives validFrames 0 and no error.
    if (shape.size() != 3 || shape[0] != 1 || shape[1] < 1)
        throw ASRError::processingFailed("Unified encoder output has an unexpected shape " +
                                         ModelOutputs::shapeText(shape));
    const MLMultiArray& lengths = *length->second;
    if (lengths.count() < 1) throw ASRError::processingFailed("Unified encoder output has no encoder_length");
    const double reported = lengths.dataType() == MLMultiArrayDataType::int32
                                ? static_cast<double>(lengths.data<std::int32_t>()[0])
                                : lengths.value(std::int64_t{0});
    // Without this test a NaN would lose the comparison in std::min below and count as a full T
    // frames, and minus infinity would reach the integer cast, which is undefined.
    if (!std::isfinite(reported))
        throw ASRError::processingFailed("Unified encoder output has no encoder_length");
    encoding.encoded = encoded->second;
    // The cap at T is applied as a double, before the cast, so a huge positive report cannot
    // overflow. With T = 40, a report of 12.7 gives 12, 52 gives 40 and -3 gives 0.
    encoding.validFrames = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(std::min(static_cast<double>(shape[2]), std::floor(reported))));
    return encoding;
}

std::shared_ptr<platform::coreml::MLModel> loadUnifiedEncoder(
    const std::filesystem::path& bundle, UnifiedEncoderPrecision precision,
    platform::coreml::MLModelConfiguration configuration, const AppLogger& logger) {
    using platform::coreml::MLComputeUnits;
    // The configuration was taken by value, so the caller's own copy keeps its compute units.
    if (precision == UnifiedEncoderPrecision::int8 && configuration.computeUnits == MLComputeUnits::all)
        configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    try {
        return platform::coreml::MLModel::load(bundle, configuration);
    } catch (const std::exception& error) {
        if (precision == UnifiedEncoderPrecision::int8)
            logger.error(
                "int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build "
                "an "
                "execution plan on any compute unit even from an intact download \u2014 retry with "
                "encoderPrecision: .fp16. Underlying error: " +
                std::string(error.what()));
        // A bare throw keeps the exception's dynamic type, so callers can still catch the specific
        // load error.
        throw;
    }
}

platform::coreml::MLModelConfiguration unifiedSmallModelConfiguration() {
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = platform::coreml::MLComputeUnits::cpuOnly;
    return configuration;
}

}  // namespace aurelon
