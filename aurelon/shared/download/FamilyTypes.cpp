#include "aurelon/shared/download/FamilyTypes.h"

namespace aurelon {

const char* rawValue(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

std::string UnifiedModelFamily::offlineEncoderFile(UnifiedEncoderPrecision precision) const {
    const std::string stem = kind == Kind::parakeetEnglish ? "parakeet_unified" : "nemotron_unified";
    return stem +
           (precision == UnifiedEncoderPrecision::int8 ? "_encoder_int8.mlmodelc" : "_encoder.mlmodelc");
}

const char* rawValue(HushlineVariant variant) {
    return variant == HushlineVariant::v13 ? "v1.3" : "v1.2";
}
const char* rawValue(HushlineChunk chunk) {
    return chunk == HushlineChunk::realtime16ms ? "16ms" : "256ms";
}

const char* rawValue(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::int4:
            return "int4";
        case CanaryPrecision::fp16:
            return "fp16";
        case CanaryPrecision::int8:
            return "int8";
    }
    return "int4";
}

std::optional<CanaryPrecision> canaryPrecision(std::string_view raw) {
    for (auto precision : {CanaryPrecision::int4, CanaryPrecision::fp16, CanaryPrecision::int8})
        if (raw == rawValue(precision)) return precision;
    return std::nullopt;
}

const char* rawValue(PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return "gpu";
        case PocketTtsModelPlacement::ane:
            return "ane";
        case PocketTtsModelPlacement::aneState:
            return "ane-state";
    }
    return "gpu";
}

std::optional<PocketTtsModelPlacement> pocketTtsModelPlacement(std::string_view raw) {
    for (auto placement :
         {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState})
        if (raw == rawValue(placement)) return placement;
    return std::nullopt;
}

const char* rawValue(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::standard ? "standard" : "extended";
}

std::optional<ChatterboxNanoOutputCapacity> chatterboxNanoOutputCapacity(std::string_view raw) {
    for (auto capacity : {ChatterboxNanoOutputCapacity::standard, ChatterboxNanoOutputCapacity::extended})
        if (raw == rawValue(capacity)) return capacity;
    return std::nullopt;
}

int flowTokenBucket(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::standard ? 500 : 1000;
}

int melFrameBucket(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::standard ? 1000 : 2000;
}

}  // namespace aurelon
