/*
 * Turns a list of characters into fixed-length BERT input, using a vocabulary file in which a
 * token's id is its zero-based line number. Loading goes through parse() to the constructor, which
 * refuses a vocabulary without the four special tokens. encode() then frames the ids with [CLS]
 * and [SEP], pads them, and records which token position each character maps to.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinBertTokenizer.h"

#include <cassert>
#include <limits>
#include <utility>

#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(const std::string& token) {
    return LoadError(Kind::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'");
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(const std::filesystem::path& file) {
    return LoadError(Kind::emptyVocab, "BERT vocab " + file.string() + " is empty");
}

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab)
    : vocab_(std::move(vocab)) {
    // Reads the member, not the parameter, which has already been moved from.
    const auto id = [this](const char* token) {
        const auto found = vocab_.find(token);
        if (found == vocab_.end()) throw LoadError::missingSpecialToken(token);
        return found->second;
    };
    clsId_ = id("[CLS]");
    sepId_ = id("[SEP]");
    padId_ = id("[PAD]");
    unkId_ = id("[UNK]");
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabFile) {
    return parse(unicode::validUtf8(platform::foundation::readFile(vocabFile)), vocabFile);
}

MandarinBertTokenizer MandarinBertTokenizer::parse(std::string_view text, const std::filesystem::path& vocabFile) {
    // Catches only a file without bytes; one holding a lone line feed fails later, in the
    // constructor, for want of [CLS].
    if (text.empty()) throw LoadError::emptyVocab(vocabFile);
    std::unordered_map<std::string, std::int32_t> vocab;
    std::int64_t id = 0;
    std::size_t begin = 0;
    // The bound is inclusive so that the text after the last line feed gets its turn; begin then
    // moves past the size and ends the loop.
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(begin, end - begin);
        begin = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The file's final line feed leaves an empty last line that is no token.
        if (last && line.empty()) break;
        if (id > std::numeric_limits<std::int32_t>::max()) break;  // ids are 32-bit
        // On a repeated token the later line wins. Blank and repeated lines still use up an id,
        // which keeps ids equal to line numbers.
        vocab.insert_or_assign(std::string(line), static_cast<std::int32_t>(id));
        ++id;
    }
    return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars,
                                                             std::int64_t maxLength) const {
    // Room for [CLS] and [SEP] is required, as length - 2 below is unsigned and would wrap around.
    assert(maxLength >= 2);
    const auto length = static_cast<std::size_t>(maxLength);
    Encoded out;
    out.inputIds.reserve(length);
    out.tokenPositionForChar.reserve(chars.size());
    out.inputIds.push_back(clsId_);
    for (const std::string& ch : chars) {
        std::size_t at = 0;
        const char32_t first = ch.empty() ? U' ' : unicode::nextCodePoint(ch, at);
        if (unicode::isWhitespace(first)) {
            // White space adds no token and is given the position that the next token, or [SEP],
            // will take.
            out.tokenPositionForChar.push_back(static_cast<std::int64_t>(out.inputIds.size()));
            continue;
        }
        // Keeps the last place for [SEP]: with length 5, it stops once [CLS] and three characters
        // are in. Characters from there on get no position, so tokenPositionForChar can be shorter
        // than chars.
        if (out.inputIds.size() > length - 2) break;
        out.tokenPositionForChar.push_back(static_cast<std::int64_t>(out.inputIds.size()));
        const auto found = vocab_.find(ch);
        out.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
    }
    out.inputIds.push_back(sepId_);
    // Must come before the padding, while the size still counts real tokens: two characters at
    // length 6 give the mask 1 1 1 1 0 0.
    out.attentionMask.assign(out.inputIds.size(), 1);
    out.inputIds.resize(length, padId_);
    out.attentionMask.resize(length, 0);
    out.tokenTypeIds.assign(length, 0);
    return out;
}

}  // namespace aurelon
