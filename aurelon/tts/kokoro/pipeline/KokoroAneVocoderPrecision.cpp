/*
 * Decides between the float16 and float32 vocoder bundles. A fixed precision answers by itself;
 * automatic looks at whether the compute units reach the GPU and, for a single pass, at its frame
 * count. The load-time question, the per-pass question and the log text share one GPU test, so
 * they have to change together.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAneVocoderPrecision.h"

#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {
namespace {

using platform::coreml::MLComputeUnits;

// The label of a compute-units value in the log text, raw values outside the four included.
std::string unitsLabel(MLComputeUnits units) {
    // The range is checked first, so a raw value such as 7 becomes "unknown(7)" and never reaches
    // computeUnitsName.
    const int raw = static_cast<int>(units);
    if (raw >= 0 && raw <= 3) return platform::coreml::computeUnitsName(units);
    return "unknown(" + std::to_string(raw) + ")";
}

// Raw values outside the enum count as not reaching the GPU, so automatic treats them like the CPU
// routes.
bool reachesGpu(MLComputeUnits units) {
    return units == MLComputeUnits::cpuAndGPU || units == MLComputeUnits::all;
}

}  // namespace

std::optional<KokoroAneVocoderPrecision> KokoroAneVocoderPrecision::fromRawValue(std::string_view rawValue) {
    // Matching goes through rawValue(), so a new case is parsed once it is in allCases() and has
    // its own text.
    for (const KokoroAneVocoderPrecision precision : allCases())
        if (precision.rawValue() == rawValue) return precision;
    return std::nullopt;
}

const std::vector<KokoroAneVocoderPrecision>& KokoroAneVocoderPrecision::allCases() {
    static const std::vector<KokoroAneVocoderPrecision> cases{automatic, float16, float32};
    return cases;
}

std::string_view KokoroAneVocoderPrecision::rawValue() const {
    switch (value_) {
        case automatic:
            return "automatic";
        case float16:
            return "float16";
        case float32:
            return "float32";
    }
    return "automatic";
}

const std::string& KokoroAneVocoderPrecision::bundleName() const {
    // The result is a reference, so both names must be strings that outlive the call.
    return value_ == float32 ? ModelNames::KokoroAne::vocoderFloat32 : ModelNames::KokoroAne::vocoder;
}

bool KokoroAneVocoderPrecision::mayRunFloat32(MLComputeUnits vocoderUnits) const {
    switch (value_) {
        case float32:
            return true;
        case float16:
            return false;
        case automatic:
            return !reachesGpu(vocoderUnits);
    }
    return false;
}

bool KokoroAneVocoderPrecision::usesFloat32(MLComputeUnits vocoderUnits, int acousticFrames) const {
    // Automatic on cpuOnly gives false at 639 frames and true at 640; on a GPU route 2000 frames
    // still give false.
    if (value_ != automatic) return value_ == float32;
    return !reachesGpu(vocoderUnits) && acousticFrames >= float32Frames;
}

std::string KokoroAneVocoderPrecision::loadDescription(MLComputeUnits vocoderUnits) const {
    if (value_ != automatic)
        return "Vocoder precision " + std::string(rawValue()) + " (" + bundleName() +
               "): requested by the caller";
    const std::string label = unitsLabel(vocoderUnits);
    if (reachesGpu(vocoderUnits))
        return "Vocoder precision automatic -> float16 (" + ModelNames::KokoroAne::vocoder +
               "): the Vocoder's " + label + " route reaches the GPU";
    return "Vocoder precision automatic: float16 (" + ModelNames::KokoroAne::vocoder + ") below " +
           std::to_string(float32Frames) + " acoustic frames, float32 (" +
           ModelNames::KokoroAne::vocoderFloat32 + ") from there on, per pass: the Vocoder's " + label +
           " route runs the flexible fp16 graph on the Core ML CPU path, which corrupts the opening of long "
           "passes";
}

}  // namespace aurelon
