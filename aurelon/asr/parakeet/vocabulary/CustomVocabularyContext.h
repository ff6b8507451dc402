#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace aurelon {

class CtcModelVariant;
struct CtcModels;

// One entry of a user's custom vocabulary: the spelling to write into transcripts, other forms it
// may be heard or written as, and the token ids the acoustic side spots it by.
struct CustomVocabularyTerm {
    std::string text;
    std::optional<float> weight;
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::vector<int>> tokenIds;
    std::optional<std::vector<int>> ctcTokenIds;
    // Always within [0, 1] when present (clamped on construction and decoding; NaN becomes 0).
    std::optional<float> minSimilarity;
    // `text` lower-cased with the root locale; derived, never encoded.
    std::string textLowercased;

    CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                         std::optional<std::vector<std::string>> aliases = std::nullopt,
                         std::optional<std::vector<int>> tokenIds = std::nullopt,
                         std::optional<std::vector<int>> ctcTokenIds = std::nullopt,
                         std::optional<float> minSimilarity = std::nullopt);

    bool operator==(const CustomVocabularyTerm&) const = default;
};

// The decoded form of a JSON vocabulary file.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<std::int64_t> minTermLength;

    bool operator==(const CustomVocabularyConfig&) const = default;
};

// JSON coding with the field names as keys; absent optionals are left out, null reads as absent,
// unknown keys are ignored. Decoding throws nlohmann::json::exception on a missing required key
// ("terms", a term's "text"), a value of the wrong type or a number outside its field's range.
CustomVocabularyTerm customVocabularyTermFromJson(const nlohmann::json& json);
void to_json(nlohmann::json& json, const CustomVocabularyTerm& term);
void to_json(nlohmann::json& json, const CustomVocabularyConfig& config);
void from_json(const nlohmann::json& json, CustomVocabularyConfig& config);

// A vocabulary with the thresholds that govern boosting. Immutable once made; duplicates stay.
struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = 0.5f;
    float minCtcScore = -12.0f;
    float minSimilarity = 0.52f;
    float minCombinedConfidence = 0.54f;
    // Terms with fewer characters (grapheme clusters) than this are left alone.
    int minTermLength = 3;

    bool operator==(const CustomVocabularyContext&) const = default;

    // A JSON vocabulary file. Read, UTF-8 and JSON errors reach the caller unchanged.
    static CustomVocabularyContext load(const std::filesystem::path& url);
    // A text file with one term per line, "term: alias, alias", "#" comments.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& url);
    // Picks the JSON reader when the first byte other than blank, tab, LF or CR is "{".
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& url);

    // Loads the variant's CTC model pair from its default folder, reads the vocabulary file (a
    // relative path is taken from the current folder) and spells every term in that pair's CTC
    // token ids; terms that spell to nothing are left out. Include CtcModels.h to call it.
    static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(const std::string& path,
                                                                           CtcModelVariant ctcVariant);

    // The cleaned term and the reasons it looked suspicious (warnings never reject a term).
    static std::pair<std::string, std::vector<std::string>> sanitizeVocabularyTerm(const std::string& text);
};

}  // namespace aurelon

// A term has no empty state, so JSON builds it through its initialiser.
template <>
struct nlohmann::adl_serializer<aurelon::CustomVocabularyTerm> {
    static aurelon::CustomVocabularyTerm from_json(const nlohmann::json& json) {
        return aurelon::customVocabularyTermFromJson(json);
    }
    static void to_json(nlohmann::json& json, const aurelon::CustomVocabularyTerm& term) {
        aurelon::to_json(json, term);
    }
};
