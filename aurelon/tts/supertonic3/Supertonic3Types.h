#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace aurelon {

// The model configuration of "tts.json": the audio rate and the latent geometry.
struct Supertonic3Config {
    struct AEConfig {
        int sampleRate = 44100;   // "sample_rate"
        int baseChunkSize = 512;  // "base_chunk_size"
        bool operator==(const AEConfig&) const = default;
    };
    struct TTLConfig {
        int chunkCompressFactor = 6;  // "chunk_compress_factor"
        int latentDim = 24;           // "latent_dim"
        bool operator==(const TTLConfig&) const = default;
    };
    AEConfig ae;
    TTLConfig ttl;

    static Supertonic3Config defaults() { return {}; }
    // All six keys are required (other keys are ignored); throws std::runtime_error naming what is
    // wrong with the text.
    static Supertonic3Config decode(std::string_view json);
    std::string encode() const;
    bool operator==(const Supertonic3Config&) const = default;
};

enum class Supertonic3Quantization { int8, int6, int4 };
inline constexpr std::array<Supertonic3Quantization, 3> kSupertonic3QuantizationAllCases{
    Supertonic3Quantization::int8, Supertonic3Quantization::int6, Supertonic3Quantization::int4};
std::string_view rawValue(Supertonic3Quantization quantization);
std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view raw);

// Which vector estimator to fetch and run: one of flexible length at a quantization, three fixed-length
// buckets for the Neural Engine, or the 16-bit float one.
class Supertonic3VectorEstimator {
public:
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };

    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) { return {Kind::dynamic, q}; }
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) {
        return {Kind::aneBucketed, q};
    }
    static Supertonic3VectorEstimator fp16Dynamic() {
        return {Kind::fp16Dynamic, Supertonic3Quantization::int8};
    }
    // aneBucketed(int6).
    static Supertonic3VectorEstimator defaultValue() { return aneBucketed(Supertonic3Quantization::int6); }

    Kind kind() const { return kind_; }
    // Meaningful for dynamic and aneBucketed only.
    Supertonic3Quantization quantization() const { return quantization_; }
    // "dyn-int8", "ane-int6", ...; none for fp16Dynamic.
    std::optional<std::string> downloadVariant() const;

    bool operator==(const Supertonic3VectorEstimator& other) const {
        return kind_ == other.kind_ && (kind_ == Kind::fp16Dynamic || quantization_ == other.quantization_);
    }

private:
    Supertonic3VectorEstimator(Kind kind, Supertonic3Quantization q) : kind_(kind), quantization_(q) {}
    Kind kind_;
    Supertonic3Quantization quantization_;
};

// The ten prepared voice styles.
enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };
inline constexpr std::array<Supertonic3Voice, 10> kSupertonic3VoiceAllCases{
    Supertonic3Voice::f1, Supertonic3Voice::f2, Supertonic3Voice::f3, Supertonic3Voice::f4,
    Supertonic3Voice::f5, Supertonic3Voice::m1, Supertonic3Voice::m2, Supertonic3Voice::m3,
    Supertonic3Voice::m4, Supertonic3Voice::m5};
inline constexpr Supertonic3Voice kSupertonic3DefaultVoice = Supertonic3Voice::m1;
// "F1" ... "M5".
std::string_view rawValue(Supertonic3Voice voice);
// The exact raw value.
std::optional<Supertonic3Voice> supertonic3VoiceFromRawValue(std::string_view raw);
// The name upper-cased first: "m3" and "M3" both give m3.
std::optional<Supertonic3Voice> supertonic3VoiceFromName(std::string_view name);
// "voice_styles/" + raw value + ".json": the voice's path inside the model repository.
std::string fileName(Supertonic3Voice voice);

}  // namespace aurelon
