#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace aurelon {

// One decision of the custom-vocabulary rescoring, as a recognition result carries it.
struct RescoringResult {
    // A half-open range lower..<upper; written in JSON as [lower, upper].
    using Range = std::pair<std::int64_t, std::int64_t>;

    std::string originalWord;
    float originalScore = 0;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace = false;
    std::string reason;
    std::optional<Range> wordRange;
    std::optional<Range> tokenRange;

    bool operator==(const RescoringResult&) const = default;
};

// JSON with the field names as keys, in field order; absent optionals are left out.
void to_json(nlohmann::json& json, const RescoringResult& result);
void to_json(nlohmann::ordered_json& json, const RescoringResult& result);
void from_json(const nlohmann::json& json, RescoringResult& result);
void from_json(const nlohmann::ordered_json& json, RescoringResult& result);

}  // namespace aurelon
