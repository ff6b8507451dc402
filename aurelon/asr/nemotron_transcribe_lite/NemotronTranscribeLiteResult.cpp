/*
 * Turns recognised words into JSON and back, and derives the joined text, the speaker turns and
 * the speed factor from a result. Nothing derived is kept: each call works again from `words`,
 * `durationSeconds` and `timings`, and a turn holds copies of its words, so later changes to the
 * result do not reach turns already returned.
 */
#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteResult.h"

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/foundation/BoundedJson.h"

namespace aurelon {

namespace {

std::string joinTexts(const std::vector<NemotronTranscribeLiteWord>& words) {
    std::string text;
    for (const auto& word : words) {
        // Compares addresses, not texts, so a later word that equals the first still gets its
        // space. This needs the loop variable to be a reference.
        if (&word != &words.front()) text += ' ';
        text += word.text;
    }
    return text;
}

}  // namespace

std::string NemotronTranscribeLiteWord::toJson() const {
    // The ordered type keeps insertion order, so the keys come out as written here instead of
    // sorted.
    nlohmann::ordered_json json;
    json["text"] = text;
    json["start"] = start;
    if (speaker) json["speaker"] = *speaker;
    return json.dump();
}

NemotronTranscribeLiteWord NemotronTranscribeLiteWord::fromJson(std::string_view text) {
    const nlohmann::json json = platform::foundation::parseBoundedJson(text);
    if (json.is_discarded() || !json.is_object()) throw std::invalid_argument("a word is a JSON object");
    const auto textValue = json.find("text");
    const auto startValue = json.find("start");
    if (textValue == json.end() || !textValue->is_string())
        throw std::invalid_argument("a word needs a \"text\" string");
    if (startValue == json.end() || !startValue->is_number())
        throw std::invalid_argument("a word needs a \"start\" number");
    NemotronTranscribeLiteWord word;
    word.text = textValue->get<std::string>();
    word.start = startValue->get<double>();
    const auto speakerValue = json.find("speaker");
    if (speakerValue != json.end() && !speakerValue->is_null()) {
        // Read wide and checked, so that a number past an int is refused rather than cut to another
        // speaker's.
        const bool fits = speakerValue->is_number_unsigned()
                              ? speakerValue->get<std::uint64_t>() <=
                                    static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                              : speakerValue->is_number_integer() &&
                                    speakerValue->get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                    speakerValue->get<std::int64_t>() <= std::numeric_limits<int>::max();
        // The unsigned case is tested first because 2^64 - 1 read as a signed 64-bit value would
        // become -1 and pass the range check. A float such as 1.0 is refused too, as it is not an
        // integer type to the library.
        if (!fits) throw std::invalid_argument("\"speaker\" is an integer");
        word.speaker = static_cast<int>(speakerValue->get<std::int64_t>());
    }
    return word;
}

std::string NemotronTranscribeLiteResult::Turn::text() const {
    return joinTexts(words);
}

std::string NemotronTranscribeLiteResult::text() const {
    return joinTexts(words);
}

std::vector<NemotronTranscribeLiteResult::Turn> NemotronTranscribeLiteResult::turns() const {
    std::vector<Turn> result;
    for (const auto& word : words) {
        // Only neighbours are merged: speakers 0, 0, 1, 0 give three turns, each starting at its
        // first word's time.
        if (result.empty() || result.back().speaker != word.speaker)
            result.push_back(Turn{word.speaker, word.start, {}});
        result.back().words.push_back(word);
    }
    return result;
}

double NemotronTranscribeLiteResult::rtfx() const {
    // Above 1 is faster than real time: 30 s of audio in 2 s gives 15.
    return timings.totalSeconds > 0 ? durationSeconds / timings.totalSeconds : 0.0;
}

}  // namespace aurelon
