#pragma once

#include <cstdint>
#include <string>

#include "aurelon/shared/Error.h"
#include "aurelon/shared/download/FamilyTypes.h"
#include "platform/coreml/MLModelConfiguration.h"

// The value types of HushlineVQE speech enhancement. The model variant and call size themselves
// (HushlineVariant, HushlineChunk, their raw values and parsers) live with the file-name catalogue in
// FamilyTypes.h, since the model names are built from them.

namespace aurelon {

// Samples one model call consumes and produces: 256 (realtime16ms) or 4096 (batch256ms).
std::int64_t samplesPerCall(HushlineChunk chunk);
// Hops of 256 samples per call: 1 or 16.
std::int64_t framesPerCall(HushlineChunk chunk);

struct HushlineConfig {
    HushlineVariant variant = HushlineVariant::v13;
    HushlineChunk chunk = HushlineChunk::batch256ms;
    platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::cpuOnly;

    HushlineConfig() = default;
    HushlineConfig(HushlineVariant variant, HushlineChunk chunk,
                   platform::coreml::MLComputeUnits computeUnits)
        : variant(variant), chunk(chunk), computeUnits(computeUnits) {}

    // v1.3, 256 ms calls, CPU only.
    static HushlineConfig defaultConfig() { return {}; }

    bool operator==(const HushlineConfig&) const = default;
};

class HushlineError : public Error {
public:
    enum class Kind { modelLoadingFailed, lengthMismatch, modelProcessingFailed, notInitialized };

    // "Failed to load HushlineVQE model: " followed by the text.
    static HushlineError modelLoadingFailed(std::string detail) {
        return HushlineError(Kind::modelLoadingFailed, std::move(detail), 0, 0);
    }
    // "HushlineVQE mic (<mic>) and reference (<reference>) sample counts differ"
    static HushlineError lengthMismatch(std::int64_t mic, std::int64_t reference) {
        return HushlineError(Kind::lengthMismatch, {}, mic, reference);
    }
    // "HushlineVQE processing failed: " followed by the text.
    static HushlineError modelProcessingFailed(std::string detail) {
        return HushlineError(Kind::modelProcessingFailed, std::move(detail), 0, 0);
    }
    // "HushlineVQE not initialized"
    static HushlineError notInitialized() { return HushlineError(Kind::notInitialized, {}, 0, 0); }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    std::int64_t micCount() const noexcept { return mic_; }
    std::int64_t referenceCount() const noexcept { return reference_; }

private:
    HushlineError(Kind kind, std::string detail, std::int64_t mic, std::int64_t reference);
    static std::string describe(Kind kind, const std::string& detail, std::int64_t mic,
                                std::int64_t reference);

    Kind kind_;
    std::string detail_;
    std::int64_t mic_;
    std::int64_t reference_;
};

}  // namespace aurelon
