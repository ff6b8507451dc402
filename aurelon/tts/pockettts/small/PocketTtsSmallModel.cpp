/*
 * Maps the small model and codec precision choices to the fixed strings used for lookup, logs and
 * pack folders, and back again. The enum-to-string switches are the single source of those
 * strings: parsing scans the list of values and compares each one's string, so the two directions
 * can't drift apart. A looser lookup for names typed by people is built on top of the exact one. A
 * new enumerator needs both a switch case and a place in its list, or parsing will not find it.
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallModel.h"

#include <algorithm>
#include <utility>

#include "aurelon/tts/pockettts/PocketTtsConstants.h"

namespace aurelon {

// The string is also the last part of the folder path in repoSubdirectory(), so changing one
// changes where that pack is looked for. With no default case, compilers can warn about an
// enumerator left out.
const char* rawValue(PocketTtsSmallModel model) {
    switch (model) {
        case PocketTtsSmallModel::english18m:
            return "english_18m_2026-10";
        case PocketTtsSmallModel::english18mRefl:
            return "english_18m_refl_2026-10";
        case PocketTtsSmallModel::english7m:
            return "english_7m_2026-10";
        case PocketTtsSmallModel::english7mRefl:
            return "english_7m_refl_2026-10";
        case PocketTtsSmallModel::english2m:
            return "english_2m_2026-10";
        case PocketTtsSmallModel::english2mRefl:
            return "english_2m_refl_2026-10";
        case PocketTtsSmallModel::tessel31m:
            return "tessel-31m-en";
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer.
    return "english_18m_2026-10";
}

// Exact and case-sensitive: "English_7m_2026-10" gives an empty result here, though
// pocketTtsSmallModelNamed() accepts it.
std::optional<PocketTtsSmallModel> pocketTtsSmallModel(std::string_view raw) {
    for (PocketTtsSmallModel model : allPocketTtsSmallModels())
        if (raw == rawValue(model)) return model;
    return std::nullopt;
}

std::optional<PocketTtsSmallModel> pocketTtsSmallModelNamed(std::string_view name) {
    // ASCII lower-casing: every raw value and alias is ASCII, so no other letter could match anyway.
    std::string lowered(name);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // Must come before the underscores are replaced, since most raw values contain them and would
    // no longer match.
    if (const auto exact = pocketTtsSmallModel(lowered)) return exact;

    // Lets one hyphenated alias cover both spellings: "English_7M_Refl" is lowered to
    // "english_7m_refl", matches no raw value, then becomes "english-7m-refl" and is found.
    std::replace(lowered.begin(), lowered.end(), '_', '-');
    static const std::pair<std::string_view, PocketTtsSmallModel> aliases[] = {
        {"18m", PocketTtsSmallModel::english18m},
        {"english-18m", PocketTtsSmallModel::english18m},
        {"18m-refl", PocketTtsSmallModel::english18mRefl},
        {"english-18m-refl", PocketTtsSmallModel::english18mRefl},
        {"7m", PocketTtsSmallModel::english7m},
        {"english-7m", PocketTtsSmallModel::english7m},
        {"7m-refl", PocketTtsSmallModel::english7mRefl},
        {"english-7m-refl", PocketTtsSmallModel::english7mRefl},
        {"2m", PocketTtsSmallModel::english2m},
        {"english-2m", PocketTtsSmallModel::english2m},
        {"2m-refl", PocketTtsSmallModel::english2mRefl},
        {"english-2m-refl", PocketTtsSmallModel::english2mRefl},
        {"tessel", PocketTtsSmallModel::tessel31m},
        {"tessel-31m", PocketTtsSmallModel::tessel31m},
        {"tessel31m", PocketTtsSmallModel::tessel31m},
        {"tessel-31m-en", PocketTtsSmallModel::tessel31m},
    };
    for (const auto& [alias, model] : aliases)
        if (lowered == alias) return model;
    return std::nullopt;
}

const std::vector<PocketTtsSmallModel>& allPocketTtsSmallModels() {
    // Built once on first use and never changed, so the returned reference stays valid for later
    // callers.
    static const std::vector<PocketTtsSmallModel> all{
        PocketTtsSmallModel::english18m, PocketTtsSmallModel::english18mRefl,
        PocketTtsSmallModel::english7m,  PocketTtsSmallModel::english7mRefl,
        PocketTtsSmallModel::english2m,  PocketTtsSmallModel::english2mRefl,
        PocketTtsSmallModel::tessel31m,
    };
    return all;
}

// Relative path of the pack, with "/" separators and none at the end. For english7mRefl it is
// "v4/english_7m_refl_2026-10"; tessel31m lies outside the versioned folder.
std::string repoSubdirectory(PocketTtsSmallModel model) {
    if (model == PocketTtsSmallModel::tessel31m) return "tessel/tessel-31m-en";
    return std::string("v4/") + rawValue(model);
}

std::string defaultVoice(PocketTtsSmallModel model) {
    if (model == PocketTtsSmallModel::tessel31m) return "default";
    return std::string(PocketTtsConstants::defaultVoice);
}

const char* rawValue(PocketTtsSmallMimiPrecision precision) {
    switch (precision) {
        case PocketTtsSmallMimiPrecision::fp32:
            return "fp32";
        case PocketTtsSmallMimiPrecision::fp16Fused:
            return "fp16-fused";
    }
    // As above, only for values that are no enumerator.
    return "fp32";
}

// Exact match only, with no aliases: "fp16-fused" is found, but "fp16" and "FP32" give an empty
// result.
std::optional<PocketTtsSmallMimiPrecision> pocketTtsSmallMimiPrecision(std::string_view raw) {
    for (PocketTtsSmallMimiPrecision precision : allPocketTtsSmallMimiPrecisions())
        if (raw == rawValue(precision)) return precision;
    return std::nullopt;
}

const std::vector<PocketTtsSmallMimiPrecision>& allPocketTtsSmallMimiPrecisions() {
    static const std::vector<PocketTtsSmallMimiPrecision> all{PocketTtsSmallMimiPrecision::fp32,
                                                              PocketTtsSmallMimiPrecision::fp16Fused};
    return all;
}

}  // namespace aurelon
