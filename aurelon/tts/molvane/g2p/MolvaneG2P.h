#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aurelon/tts/molvane/MolvaneLanguage.h"
#include "aurelon/tts/molvane/g2p/MolvaneG2PData.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

// Molvane's grapheme-to-phoneme converter for Hindi, French and Spanish text and for single English
// words. A word is looked up in its language's lexicon, with and without its neighbouring characters;
// every word the lexicons lack is spelled by the G2P model, all misses of one text together, in
// batches of 64. Immutable: calls may run from any thread.
class MolvaneG2P {
public:
    // A word job: the word as written, and its left and right context (one lower-cased character, or
    // "#" at a boundary).
    struct Job {
        std::string word;
        std::string before;
        std::string after;
    };
    // A model request: the job with its language.
    struct Request {
        MolvaneLanguage language;
        std::string before;
        std::string word;
        std::string after;
    };
    // The word of one white-space piece: its scalars without the punctuation, symbols and separators
    // around them, where it starts in the piece, and whether anything was stripped before or after.
    struct Word {
        std::u32string core;
        std::size_t start = 0;
        bool lead = false;
        bool trail = false;
        bool operator==(const Word&) const = default;
    };
    // The left and right context of a piece's word.
    using Context = std::pair<std::string, std::string>;
    // A maximal stretch of a word whose scalars all are, or all are not, decimal digits.
    struct Run {
        bool isDigits = false;
        std::u32string scalars;
        bool operator==(const Run&) const = default;
    };

    static constexpr std::size_t kBatchSize = 64;
    // Words are cut to this many scalars for the model.
    static constexpr std::size_t kMaxWordScalars = 60;

    // `model` is the compiled "MolvaneG2P.mlmodelc", loaded for the CPU.
    MolvaneG2P(MolvaneG2PData data, std::shared_ptr<const platform::coreml::MLModel> model);

    const MolvaneG2PData& data() const { return *data_; }
    const std::shared_ptr<const platform::coreml::MLModel>& model() const { return model_; }

    // The whole text as one phoneme string: normalised, cut at white space, numbers read out, words
    // resolved through the lexicon and (together) the model, punctuation kept in place, hyphens
    // removed. Throws MolvaneError::predictionFailed when the model fails.
    std::string phonemize(std::string_view text, MolvaneLanguage language) const;
    // One phoneme string per job, in order: the lexicon's context entry (when not empty), else its
    // word entry, else the model.
    std::vector<std::string> words(MolvaneLanguage language, const std::vector<Job>& jobs) const;
    // One phoneme string per request, in order, in batches of 64 rows.
    std::vector<std::string> predict(const std::vector<Request>& requests) const;
    // One English word for the English front end: nothing for a word with decimal digits or without a
    // letter or numeral; else the lower-cased English lexicon, else the model.
    std::optional<std::string> englishWord(std::string_view word, bool british) const;

    // The output ids of each row of "best": for row r of `lengths[r]` input ids, the 3·n ids at r·s0 +
    // j·s1. Throws MolvaneError::predictionFailed for an array of rank below 2, one too small for a
    // row, one of another data type than Int32 or Float32, or a float that is no 32-bit id.
    static std::vector<std::vector<std::int32_t>> bestIds(const platform::coreml::MLMultiArray& best,
                                                          std::span<const std::size_t> lengths);

    // The words that replace a percent sign after a number, by language ("" for English).
    static std::string_view percentWords(MolvaneLanguage language);
    // NFC; Devanagari digits to ASCII, « » to “ ”, zero-widths dropped; a space after a danda that
    // touches the next word; French thousands groups joined; a percent sign after a digit spelled.
    static std::u32string prepare(std::string_view text, MolvaneLanguage language, std::string_view percent);
    // Cut at white space and the information separators U+001C..U+001F; no empty pieces.
    static std::vector<std::u32string> splitWhitespace(std::u32string_view scalars);
    static std::optional<Word> word(std::u32string_view piece);
    static std::vector<std::optional<Context>> contexts(const std::vector<std::optional<Word>>& words);
    static std::vector<Run> digitRuns(std::u32string_view scalars);
    // `scalars` without the members of `characters` at both ends.
    static std::u32string strip(std::u32string_view scalars, std::u32string_view characters);
    // A letter (Lu, Ll, Lt, Lm, Lo) or a scalar with a numeric type.
    static bool isAlphanumeric(char32_t scalar);

private:
    std::vector<std::string> predictBatch(std::span<const std::vector<std::int32_t>> rows) const;

    std::shared_ptr<const MolvaneG2PData> data_;
    std::shared_ptr<const platform::coreml::MLModel> model_;
};

}  // namespace aurelon
