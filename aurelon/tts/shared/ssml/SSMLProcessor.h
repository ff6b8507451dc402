#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// A pronunciation given for one word of a text.
struct TtsPhoneticOverride {
    // The word's position among the words of the text, from 0.
    std::size_t wordIndex = 0;
    // The pronunciation split at spaces ("t ə m eɪ t oʊ" gives six).
    std::vector<std::string> tokens;
    // The pronunciation as written, one string per Unicode scalar, spaces included.
    std::vector<std::string> scalarTokens;
    // The pronunciation exactly as written.
    std::string raw;
    // The word as written, without surrounding spaces and tabs.
    std::string word;

    bool operator==(const TtsPhoneticOverride&) const = default;
};

struct SSMLProcessingResult {
    // The input with every recognised element replaced by the text it speaks.
    std::string text;
    // One per phoneme element, in ascending word order.
    std::vector<TtsPhoneticOverride> phoneticOverrides;

    bool operator==(const SSMLProcessingResult&) const = default;
};

// Applies the SSML subset a caller may use to steer pronunciation inside plain text: <sub> speaks
// its alias, <say-as> reads its content as a number, date, time and so on (SayAsInterpreter), and
// <phoneme> keeps its word and hands its pronunciation back as an override addressed by word
// position. Everything else, other markup included, passes through unchanged.
//
// Words are runs of letters, number characters, emoji and the apostrophes ' ʼ ‛ ‵ ′ ("don't" is one
// word, and so is "#"); anything else separates them.
struct SSMLProcessor {
    SSMLProcessor() = delete;

    // Total and linear in the text's length; ill-formed UTF-8 is read with each bad sequence as U+FFFD.
    static SSMLProcessingResult process(std::string_view text);

    // The pronunciation split at spaces after trimming spaces and tabs; a pronunciation without a
    // space is one token, and the empty one gives one empty token.
    static std::vector<std::string> tokenizePhonemes(std::string_view ph);
};

}  // namespace aurelon
