/*
 * Picks a padding length for a frame count and converts encoder precisions to and from their text
 * names.
 */
#include "aurelon/asr/sensevoice/SenseVoiceConfig.h"

namespace aurelon {

int SenseVoiceConfig::pickBucket(std::int64_t frames) {
    // The first match is the tightest only because the buckets ascend: 300 frames give 512. For
    // 2000 the result is 1800, shorter than the input, so callers must truncate.
    for (const int bucket : buckets)
        if (bucket >= frames) return bucket;
    return maxFrames;
}

const char* rawValue(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8:
            return "int8";
        case SenseVoiceEncoderPrecision::fp32:
            return "fp32";
        case SenseVoiceEncoderPrecision::fp16:
            break;
    }
    return "fp16";
}

// Matching is case-sensitive; "FP16" gives nothing.
std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecision(std::string_view rawValue) {
    if (rawValue == "fp16") return SenseVoiceEncoderPrecision::fp16;
    if (rawValue == "int8") return SenseVoiceEncoderPrecision::int8;
    if (rawValue == "fp32") return SenseVoiceEncoderPrecision::fp32;
    return std::nullopt;
}

}  // namespace aurelon
