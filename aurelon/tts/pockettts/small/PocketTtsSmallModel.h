#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// The small PocketTTS packs: one stateful model each, downloaded from a sub-folder of the small-pack
// repository. Six English packs in three sizes, each plain and "refl", and the Tessel pack, which brings
// its own English text front end.
enum class PocketTtsSmallModel {
    english18m,
    english18mRefl,
    english7m,
    english7mRefl,
    english2m,
    english2mRefl,
    tessel31m,
};

// How a pack's latent frames become audio.
enum class PocketTtsSmallMimiPrecision {
    fp32,       // the separate decoder "mimi_decoder.mlmodelc", in 32-bit float
    fp16Fused,  // the main model's fused "generate_decode" function, in 16-bit float
};

// "english_18m_2026-10", "english_18m_refl_2026-10", ..., "english_2m_refl_2026-10", "tessel-31m-en".
const char* rawValue(PocketTtsSmallModel model);
// The pack whose raw value is exactly this text (case-sensitive).
std::optional<PocketTtsSmallModel> pocketTtsSmallModel(std::string_view rawValue);
// The lenient lookup for names callers type: lower-cased, then an exact raw value, else (with "_" read
// as "-") one of the short aliases such as "18m", "english-7m-refl", "2m" or "tessel". Nothing else is
// normalised, so "18m " and "english18m" name no pack.
std::optional<PocketTtsSmallModel> pocketTtsSmallModelNamed(std::string_view name);
// The seven packs, english18m first and tessel31m last.
const std::vector<PocketTtsSmallModel>& allPocketTtsSmallModels();
// The pack's folder in the small-pack repository: "v4/" + raw value for the English packs,
// "tessel/tessel-31m-en" for Tessel.
std::string repoSubdirectory(PocketTtsSmallModel model);
// The voice a session speaks with when its caller names none: the PocketTTS default voice for the
// English packs, "default" for Tessel.
std::string defaultVoice(PocketTtsSmallModel model);

// "fp32", "fp16-fused".
const char* rawValue(PocketTtsSmallMimiPrecision precision);
// Exact raw values only: "FP32" and "fp16_fused" name nothing.
std::optional<PocketTtsSmallMimiPrecision> pocketTtsSmallMimiPrecision(std::string_view rawValue);
const std::vector<PocketTtsSmallMimiPrecision>& allPocketTtsSmallMimiPrecisions();

}  // namespace aurelon
