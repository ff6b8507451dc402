/*
 * Converts transcripts and their timings to and from JSON, and groups token timings into words.
 * Templates do the JSON work so that the sorted and the ordered JSON types share one set of keys;
 * the overloads at the end only pick the type. Writing leaves absent optionals out, and reading
 * takes a missing or null optional as absent. Word grouping is a single pass that relies on the
 * timings arriving in order.
 */
#include "aurelon/asr/parakeet/tdt/ASRResult.h"

#include <string_view>

#include "aurelon/shared/JsonNumbers.h"

namespace aurelon {

namespace {

// The UTF-8 form of U+2581 is three bytes long, so the sizes and offsets taken from it count
// bytes, not characters.
constexpr std::string_view kWordBoundary = "\xE2\x96\x81";  // "▁"

// substr stops at the end of a piece shorter than the marker instead of throwing, and front() is
// reached only for non-empty text.
bool startsWithMarker(std::string_view text) {
    return text.substr(0, kWordBoundary.size()) == kWordBoundary || (!text.empty() && text.front() == ' ');
}

// Spaces and tabs only: a line break inside a word is kept.
std::string trimSpacesAndTabs(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // Text made of blanks alone gives an empty string, which buildWordTimings takes as no word.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

template <class Json>
void writeToken(Json& json, const TokenTiming& t) {
    json = Json::object();
    json["token"] = t.token;
    json["tokenId"] = t.tokenId;
    json["startTime"] = t.startTime;
    json["endTime"] = t.endTime;
    json["confidence"] = t.confidence;
}

template <class Json>
void readToken(const Json& json, TokenTiming& t) {
    t.token = json.at("token").template get<std::string>();
    // The key name goes along so that a number that does not fit can be reported by field; a plain
    // get<int>() would convert it without a range check.
    t.tokenId = json_numbers::int32(json.at("tokenId"), "tokenId");
    t.startTime = json.at("startTime").template get<double>();
    t.endTime = json.at("endTime").template get<double>();
    t.confidence = json_numbers::float32(json.at("confidence"), "confidence");
}

template <class Json>
void writeWord(Json& json, const WordTiming& w) {
    json = Json::object();
    json["word"] = w.word;
    json["startTime"] = w.startTime;
    json["endTime"] = w.endTime;
}

template <class Json>
void readWord(const Json& json, WordTiming& w) {
    w.word = json.at("word").template get<std::string>();
    w.startTime = json.at("startTime").template get<double>();
    w.endTime = json.at("endTime").template get<double>();
}

// The metrics object in field order (the metrics' own coding writes sorted keys).
template <class Json>
Json metricsJson(const ASRPerformanceMetrics& m) {
    Json json = Json::object();
    json["preprocessorTime"] = m.preprocessorTime;
    json["encoderTime"] = m.encoderTime;
    json["decoderTime"] = m.decoderTime;
    json["totalProcessingTime"] = m.totalProcessingTime;
    json["rtfx"] = m.rtfx;
    json["peakMemoryMB"] = m.peakMemoryMB;
    // Left out when absent, not written as null.
    if (m.gpuUtilization) json["gpuUtilization"] = *m.gpuUtilization;
    return json;
}

template <class Json>
void writeResult(Json& json, const ASRResult& r) {
    json = Json::object();
    json["text"] = r.text;
    json["confidence"] = r.confidence;
    json["duration"] = r.duration;
    json["processingTime"] = r.processingTime;
    // An empty list is still written, as [], so it reads back as an empty list and not as an
    // absent one.
    if (r.tokenTimings) {
        Json list = Json::array();
        for (const auto& t : *r.tokenTimings) {
            Json item;
            writeToken(item, t);
            list.push_back(std::move(item));
        }
        json["tokenTimings"] = std::move(list);
    }
    if (r.performanceMetrics) json["performanceMetrics"] = metricsJson<Json>(*r.performanceMetrics);
    if (r.ctcDetectedTerms) json["ctcDetectedTerms"] = *r.ctcDetectedTerms;
    if (r.ctcAppliedTerms) json["ctcAppliedTerms"] = *r.ctcAppliedTerms;
    if (r.ctcReplacements) {
        Json list = Json::array();
        for (const auto& replacement : *r.ctcReplacements) {
            Json item;
            to_json(item, replacement);
            list.push_back(std::move(item));
        }
        json["ctcReplacements"] = std::move(list);
    }
}

// Gives null both for a missing key and for a JSON null. The pointer refers into json and must not
// outlive it.
template <class Json>
const Json* present(const Json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return nullptr;
    return &*it;
}

// Fields are assigned as they are read, so a throw part way leaves r partly changed. Optionals are
// reset first because r may hold earlier values, which a missing key would otherwise leave in
// place.
template <class Json>
void readResult(const Json& json, ASRResult& r) {
    r.text = json.at("text").template get<std::string>();
    r.confidence = json_numbers::float32(json.at("confidence"), "confidence");
    r.duration = json.at("duration").template get<double>();
    r.processingTime = json.at("processingTime").template get<double>();
    r.tokenTimings.reset();
    if (const Json* list = present(json, "tokenTimings")) {
        // Filled apart from r, so a bad token leaves tokenTimings absent, not half filled.
        std::vector<TokenTiming> timings;
        for (const auto& item : *list) {
            TokenTiming t;
            readToken(item, t);
            timings.push_back(std::move(t));
        }
        r.tokenTimings = std::move(timings);
    }
    r.performanceMetrics.reset();
    if (const Json* metrics = present(json, "performanceMetrics"))
        r.performanceMetrics = metrics->template get<ASRPerformanceMetrics>();
    r.ctcDetectedTerms.reset();
    if (const Json* terms = present(json, "ctcDetectedTerms"))
        r.ctcDetectedTerms = terms->template get<std::vector<std::string>>();
    r.ctcAppliedTerms.reset();
    if (const Json* terms = present(json, "ctcAppliedTerms"))
        r.ctcAppliedTerms = terms->template get<std::vector<std::string>>();
    r.ctcReplacements.reset();
    if (const Json* list = present(json, "ctcReplacements")) {
        std::vector<RescoringResult> replacements;
        for (const auto& item : *list) {
            RescoringResult replacement;
            from_json(item, replacement);
            replacements.push_back(std::move(replacement));
        }
        r.ctcReplacements = std::move(replacements);
    }
}

}  // namespace

// Both operands are narrowed to float before the division; 10 s of audio handled in 0.5 s gives
// 20.
float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied,
                                   std::optional<std::vector<RescoringResult>> replacements) const {
    // The token timings are carried over as they are, so they still describe the text before
    // rescoring.
    return ASRResult(std::move(newText), confidence, duration, processingTime, tokenTimings, performanceMetrics,
                     std::move(detected), std::move(applied), std::move(replacements));
}

// text, start and end describe the word being collected. With "▁hel" at 0 to 1, "lo" at 1 to 2 and
// "▁world" at 2 to 3, "lo" moves the end to 2, then "▁world" closes "hello" as 0 to 2 and opens
// the next word. Times are neither sorted nor checked.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string text;
    double start = 0, end = 0;
    // Adds the collected word unless trimming leaves nothing, as before the first piece or after a
    // bare marker. It does not clear text; the loop assigns a new value straight after the call.
    auto close = [&] {
        std::string trimmed = trimSpacesAndTabs(text);
        if (!trimmed.empty()) words.emplace_back(std::move(trimmed), start, end);
    };
    for (const auto& timing : tokenTimings) {
        const std::string& piece = timing.token;
        // Skipped before any time is taken, so a blank neither ends a word nor lengthens it.
        if (piece.empty() || piece == "<blank>" || piece == "<pad>") continue;
        // The test for empty text lets an unmarked piece open a word at the start of the list or
        // after a bare marker, with its own start time.
        if (!startsWithMarker(piece) && !text.empty()) {
            text += piece;
            end = timing.endTime;
            continue;
        }
        close();
        // Takes off one marker only; spaces left behind it go when the word is closed.
        if (piece.compare(0, kWordBoundary.size(), kWordBoundary) == 0) {
            text = piece.substr(kWordBoundary.size());
        } else if (piece.front() == ' ') {
            text = piece.substr(1);
        } else {
            text = piece;
        }
        start = timing.startTime;
        end = timing.endTime;
    }
    // No later marker follows the last word, so it is closed here.
    close();
    return words;
}

// The JSON library finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the types they convert.
void to_json(nlohmann::json& json, const TokenTiming& timing) { writeToken(json, timing); }
void to_json(nlohmann::ordered_json& json, const TokenTiming& timing) { writeToken(json, timing); }
void from_json(const nlohmann::json& json, TokenTiming& timing) { readToken(json, timing); }
void from_json(const nlohmann::ordered_json& json, TokenTiming& timing) { readToken(json, timing); }
void to_json(nlohmann::json& json, const WordTiming& timing) { writeWord(json, timing); }
void to_json(nlohmann::ordered_json& json, const WordTiming& timing) { writeWord(json, timing); }
void from_json(const nlohmann::json& json, WordTiming& timing) { readWord(json, timing); }
void from_json(const nlohmann::ordered_json& json, WordTiming& timing) { readWord(json, timing); }
void to_json(nlohmann::json& json, const ASRResult& result) { writeResult(json, result); }
void to_json(nlohmann::ordered_json& json, const ASRResult& result) { writeResult(json, result); }
void from_json(const nlohmann::json& json, ASRResult& result) { readResult(json, result); }
void from_json(const nlohmann::ordered_json& json, ASRResult& result) { readResult(json, result); }

}  // namespace aurelon
