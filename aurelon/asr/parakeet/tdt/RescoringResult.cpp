/*
 * Converts RescoringResult to and from JSON for both the sorted and the insertion-ordered document
 * type of nlohmann::json. The two types are unrelated classes, so the work is done in templates
 * and the four public functions only forward to them. Optional fields without a value are left out
 * when writing, and reading takes a missing key and an explicit null alike as no value.
 */
#include "aurelon/asr/parakeet/tdt/RescoringResult.h"

#include "aurelon/shared/JsonNumbers.h"

namespace aurelon {

namespace {

template <class Json>
void write(Json& json, const RescoringResult& r) {
    // Starts from an empty object, so nothing the target held before survives. The order of the
    // assignments below is the key order in an ordered_json.
    json = Json::object();
    json["originalWord"] = r.originalWord;
    json["originalScore"] = r.originalScore;
    if (r.replacementWord) json["replacementWord"] = *r.replacementWord;
    if (r.replacementScore) json["replacementScore"] = *r.replacementScore;
    json["shouldReplace"] = r.shouldReplace;
    json["reason"] = r.reason;
    if (r.wordRange) json["wordRange"] = Json::array({r.wordRange->first, r.wordRange->second});
    if (r.tokenRange) json["tokenRange"] = Json::array({r.tokenRange->first, r.tokenRange->second});
}

// Returns nothing for a missing or null key and throws for anything that is not two ordered whole
// numbers: [3, 3] is accepted, [5, 3] and [1, 2, 3] are not.
template <class Json>
std::optional<RescoringResult::Range> readRange(const Json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_array() || it->size() != 2)
        throw nlohmann::json::type_error::create(302, std::string(key) + " is not a range", &json);
    // Each bound must be a whole number a 64-bit integer holds: a plain conversion read 7.5 as 7,
    // 2^64 - 1 as -1 and left 1e300 undefined.
    const std::int64_t bounds[2] = {json_numbers::int64((*it)[0], key), json_numbers::int64((*it)[1], key)};
    if (bounds[0] > bounds[1])
        throw nlohmann::json::type_error::create(302, std::string(key) + " is not a range", &json);
    return RescoringResult::Range{bounds[0], bounds[1]};
}

// Fields are assigned as they are read, so an exception part way leaves `r` with a mix of new and
// old values. The keys read with at() are required and throw when missing.
template <class Json>
void read(const Json& json, RescoringResult& r) {
    r.originalWord = json.at("originalWord").template get<std::string>();
    r.originalScore = json_numbers::float32(json.at("originalScore"), "originalScore");
    auto word = json.find("replacementWord");
    r.replacementWord = word == json.end() || word->is_null()
                            ? std::nullopt
                            : std::optional<std::string>(word->template get<std::string>());
    auto score = json.find("replacementScore");
    r.replacementScore = score == json.end() || score->is_null()
                             ? std::nullopt
                             : std::optional<float>(json_numbers::float32(*score, "replacementScore"));
    r.shouldReplace = json.at("shouldReplace").template get<bool>();
    r.reason = json.at("reason").template get<std::string>();
    r.wordRange = readRange(json, "wordRange");
    r.tokenRange = readRange(json, "tokenRange");
}

}  // namespace

// nlohmann::json finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of RescoringResult.
void to_json(nlohmann::json& json, const RescoringResult& result) { write(json, result); }
void to_json(nlohmann::ordered_json& json, const RescoringResult& result) { write(json, result); }
void from_json(const nlohmann::json& json, RescoringResult& result) { read(json, result); }
void from_json(const nlohmann::ordered_json& json, RescoringResult& result) { read(json, result); }

}  // namespace aurelon
