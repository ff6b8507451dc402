#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The character-level BERT tokenizer of the g2pW polyphone model, read from its "vocab.txt" (one token
// per line, the 0-based line number being the id). Each character is one token, looked up as it is
// (no lower-casing, no word pieces); unknown characters are [UNK]. An immutable value.
class MandarinBertTokenizer {
public:
    class LoadError : public Error {
    public:
        enum class Kind { missingSpecialToken, emptyVocab };
        // "BERT vocab is missing required special token '<token>'"
        static LoadError missingSpecialToken(const std::string& token);
        // "BERT vocab <path> is empty"
        static LoadError emptyVocab(const std::filesystem::path& file);
        Kind kind() const noexcept { return kind_; }

    private:
        LoadError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
        Kind kind_;
    };

    // The sequence length used when the model states none.
    static constexpr std::int64_t defaultMaxLength = 512;

    struct Encoded {
        // Exactly maxLength entries each: [CLS], the characters' ids, [SEP], then [PAD] (mask 0).
        std::vector<std::int32_t> inputIds;
        std::vector<std::int32_t> attentionMask;
        std::vector<std::int32_t> tokenTypeIds;
        // For each character read, the index of its token in inputIds; a whitespace character takes
        // the position the next token would take. Characters past the length limit have none.
        std::vector<std::int64_t> tokenPositionForChar;

        bool operator==(const Encoded&) const = default;
    };

    // Fails with missingSpecialToken for the first of [CLS], [SEP], [PAD], [UNK] it lacks.
    explicit MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab);

    // Reads "vocab.txt": lines at LF (a CR before it is dropped); an empty last line is no token; a
    // token given twice keeps the later id. A read error passes through; no text fails emptyVocab.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabFile);
    static MandarinBertTokenizer parse(std::string_view text, const std::filesystem::path& vocabFile);

    // Precondition: maxLength >= 2 (one [CLS] and one [SEP]).
    Encoded encode(const std::vector<std::string>& chars, std::int64_t maxLength) const;

    const std::unordered_map<std::string, std::int32_t>& vocab() const { return vocab_; }
    std::int32_t clsId() const { return clsId_; }
    std::int32_t sepId() const { return sepId_; }
    std::int32_t padId() const { return padId_; }
    std::int32_t unkId() const { return unkId_; }

private:
    std::unordered_map<std::string, std::int32_t> vocab_;
    std::int32_t clsId_ = 0, sepId_ = 0, padId_ = 0, unkId_ = 0;
};

}  // namespace aurelon
