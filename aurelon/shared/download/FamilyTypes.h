#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small value types that model families hand to the download layer to pick their files. Each
// belongs to its family; they live here because the file-name catalogue is built from them.

namespace aurelon {

// Precision of the unified recognisers' encoder bundles.
enum class UnifiedEncoderPrecision { int8, fp16 };
const char* rawValue(UnifiedEncoderPrecision precision);  // "int8", "fp16"

// The two unified model families; the multilingual Nemotron one carries its language.
struct UnifiedModelFamily {
    enum class Kind { nemotronMultilingual, parakeetEnglish };
    Kind kind = Kind::parakeetEnglish;
    std::string language;  // for nemotronMultilingual

    static UnifiedModelFamily nemotronMultilingual(std::string language) {
        return {Kind::nemotronMultilingual, std::move(language)};
    }
    static UnifiedModelFamily parakeetEnglish() { return {Kind::parakeetEnglish, {}}; }

    // "parakeet_unified_encoder_int8.mlmodelc", "nemotron_unified_encoder.mlmodelc", ...
    std::string offlineEncoderFile(UnifiedEncoderPrecision precision) const;
};

// Speech-enhancement model versions and chunk sizes.
enum class HushlineVariant { v13, v12 };
enum class HushlineChunk { realtime16ms, batch256ms };
const char* rawValue(HushlineVariant variant);  // "v1.3", "v1.2"
const char* rawValue(HushlineChunk chunk);      // "16ms", "256ms"

// Canary encoder and decoder precision.
enum class CanaryPrecision { int4, fp16, int8 };
const char* rawValue(CanaryPrecision precision);
std::optional<CanaryPrecision> canaryPrecision(std::string_view rawValue);

// PocketTTS precision and placement.
enum class PocketTtsPrecision { fp16, int8 };
enum class PocketTtsModelPlacement { gpu, ane, aneState };
const char* rawValue(PocketTtsModelPlacement placement);  // "gpu", "ane", "ane-state"
std::optional<PocketTtsModelPlacement> pocketTtsModelPlacement(std::string_view rawValue);

// Chatterbox Nano output capacity.
enum class ChatterboxNanoOutputCapacity { standard, extended };
const char* rawValue(ChatterboxNanoOutputCapacity capacity);  // "standard", "extended"
std::optional<ChatterboxNanoOutputCapacity> chatterboxNanoOutputCapacity(std::string_view rawValue);
int flowTokenBucket(ChatterboxNanoOutputCapacity capacity);  // 500, 1000
int melFrameBucket(ChatterboxNanoOutputCapacity capacity);   // 1000, 2000

}  // namespace aurelon
