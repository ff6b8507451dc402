#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/download/Repo.h"

// Small value types that model families hand to the download layer to pick their files. Each
// belongs to its family; they live here because the file-name catalogue is built from them.

namespace aurelon {

// Precision of the unified recognisers' encoder bundles.
enum class UnifiedEncoderPrecision { int8, fp16 };
const char* rawValue(UnifiedEncoderPrecision precision);  // "int8", "fp16"
// Exactly "int8" or "fp16" (case-sensitive), else nothing.
std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecision(std::string_view rawValue);
// int8, fp16.
const std::vector<UnifiedEncoderPrecision>& allUnifiedEncoderPrecisions();

// The languages of the multilingual Nemotron unified models, and automatic detection (`auto_`,
// raw value "auto").
enum class NemotronUnifiedLanguage {
    auto_,
    bg,
    cs,
    da,
    de,
    el,
    en,
    es,
    et,
    fi,
    fr,
    hr,
    hu,
    it,
    lt,
    lv,
    mt,
    nl,
    pl,
    pt,
    ro,
    ru,
    sk,
    sl,
    sv,
    uk
};
// The case name: "auto", "bg", ... "uk".
const char* rawValue(NemotronUnifiedLanguage language);
// The language whose raw value is exactly this text (case-sensitive: "DE" is nothing).
std::optional<NemotronUnifiedLanguage> nemotronUnifiedLanguage(std::string_view rawValue);
// Every case in declaration order.
const std::vector<NemotronUnifiedLanguage>& allNemotronUnifiedLanguages();
// The language prompt the Nemotron encoder receives: auto 127, de 9, en 0, ...
std::int64_t promptId(NemotronUnifiedLanguage language);

// The two unified model families; the multilingual Nemotron one carries its language. One naming
// rule for the recognisers and the model registry: every file of a unified repository is named here.
struct UnifiedModelFamily {
    enum class Kind { nemotronMultilingual, parakeetEnglish };
    Kind kind = Kind::parakeetEnglish;
    NemotronUnifiedLanguage language = NemotronUnifiedLanguage::auto_;  // read for nemotronMultilingual

    static UnifiedModelFamily nemotronMultilingual(NemotronUnifiedLanguage language) {
        return {Kind::nemotronMultilingual, language};
    }
    static UnifiedModelFamily parakeetEnglish() {
        return {Kind::parakeetEnglish, NemotronUnifiedLanguage::auto_};
    }

    // "Parakeet Unified 0.6B", "Nemotron Unified ASR 0.6B (de)".
    std::string displayName() const;
    // Repo::parakeetUnified or Repo::nemotronUnified, whatever the language.
    Repo repo() const;
    // "parakeet_unified" or "nemotron_unified".
    std::string filePrefix() const;
    std::string decoderFile() const;        // <prefix>_decoder.mlmodelc
    std::string jointDecisionFile() const;  // <prefix>_joint_decision_single_step.mlmodelc
    std::string vocab() const;              // "vocab.json"
    std::string metadata() const;           // "metadata.json"
    // The blank token: 1024 (Parakeet) or 4095 (Nemotron).
    std::int64_t blankIdx() const;
    // The language prompt of the Nemotron family; nothing for Parakeet.
    std::optional<std::int64_t> promptId() const;
    // <prefix>_encoder_streaming_<contextSuffix> + "_int8.mlmodelc" or ".mlmodelc", e.g.
    // "parakeet_unified_encoder_streaming_70_2_2_int8.mlmodelc".
    std::string streamingEncoderFile(UnifiedEncoderPrecision precision,
                                     const std::string& contextSuffix) const;
    // "parakeet_unified_encoder_int8.mlmodelc", "nemotron_unified_encoder.mlmodelc", ...
    std::string offlineEncoderFile(UnifiedEncoderPrecision precision) const;

    // Parakeet equals Parakeet; Nemotron equals Nemotron of the same language.
    bool operator==(const UnifiedModelFamily& other) const {
        return kind == other.kind && (kind == Kind::parakeetEnglish || language == other.language);
    }
};

// Speech-enhancement model versions and chunk sizes.
enum class HushlineVariant { v13, v12 };
enum class HushlineChunk { realtime16ms, batch256ms };
const char* rawValue(HushlineVariant variant);  // "v1.3", "v1.2"
const char* rawValue(HushlineChunk chunk);      // "16ms", "256ms"
// Exactly one of the raw values (case-sensitive), else nothing.
std::optional<HushlineVariant> hushlineVariant(std::string_view rawValue);
std::optional<HushlineChunk> hushlineChunk(std::string_view rawValue);
// Every case in declaration order.
const std::vector<HushlineVariant>& allHushlineVariants();
const std::vector<HushlineChunk>& allHushlineChunks();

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
// Speech tokens generation may produce beside `promptTokens` of the voice's prompt: the flow bucket
// less the prompt and the 3 silence codes appended after the speech, never below 0.
std::int64_t generationBudget(ChatterboxNanoOutputCapacity capacity, std::int64_t promptTokens);

}  // namespace aurelon
