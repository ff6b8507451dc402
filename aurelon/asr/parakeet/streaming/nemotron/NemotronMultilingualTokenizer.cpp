/*
 * Turns token ids into text and a detected language in one pass over the ids: tag ids feed the
 * language, other ids add their piece to one string that is cleaned up at the end. The lookup from
 * a language code back to its tag id compares pieces with their brackets on, whereas decoding
 * takes the brackets off. Nothing is modified after construction.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualTokenizer.h"

#include <vector>

#include "platform/foundation/Unicode.h"

namespace aurelon {

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(Tokenizer base,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(std::move(base)), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const std::int64_t> ids) const {
    NemotronMultilingualDecoded decoded;
    std::string joined;
    for (const std::int64_t id : ids) {
        const auto& table = base_.vocabulary();
        const auto found = table.find(id);
        // The tag test comes before the piece is used, so a tag's piece never reaches the text,
        // even when it has no brackets.
        if (langTagTokenIds_.count(id) != 0) {
            // A tag without a piece detects nothing, so a later tag can still name the language.
            if (!decoded.detectedLanguage && found != table.end())
                decoded.detectedLanguage = stripAngleBrackets(found->second);
            continue;
        }
        if (found != table.end()) joined += found->second;
    }
    const std::string trimmed = Tokenizer::joinPieces(std::move(joined));
    decoded.text.reserve(trimmed.size());
    for (const char c : trimmed) {
        // Comparing with the last character written, not the last one read, shrinks a run of any
        // length: "a", three spaces, "b" becomes "a b".
        if (c == ' ' && !decoded.text.empty() && decoded.text.back() == ' ') continue;
        decoded.text += c;
    }
    return decoded;
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(std::string_view language) const {
    std::string tag;
    tag.reserve(language.size() + 2);
    tag += '<';
    tag += language;
    tag += '>';
    // The set iterates in ascending order, which is why the lowest id wins when two tags share a
    // piece.
    for (const std::int64_t id : langTagTokenIds_) {
        const auto piece = base_.piece(id);
        if (piece && *piece == tag) return id;
    }
    return std::nullopt;
}

std::string NemotronMultilingualTokenizer::stripAngleBrackets(std::string_view text) {
    const std::vector<std::string> characters = platform::foundation::unicode::graphemes(text);
    if (characters.size() < 2 || characters.front() != "<" || characters.back() != ">")
        return std::string(text);
    // Both outer characters are known to be one-byte brackets here, so cutting by bytes cannot
    // split a character.
    return std::string(text.substr(1, text.size() - 2));
}

}  // namespace aurelon
