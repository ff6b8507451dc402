/*
 * Loads an id-to-piece table from a JSON vocabulary, then turns token ids into text by looking
 * them up in it. readVocabulary() checks the whole document before it keeps an entry and passes
 * each key through parseTokenId(). decode() concatenates the stored pieces first and hands the
 * joined text to joinPieces(), which replaces the word markers and trims the ends.
 */
#include "aurelon/asr/parakeet/streaming/Tokenizer.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace {

const std::string kWordStart = "\xE2\x96\x81";  // U+2581

Tokenizer::Vocabulary readVocabulary(const std::filesystem::path& path) {
    const std::string text = platform::foundation::readFile(path);
    const auto invalid = [&] {
        return ASRError::processingFailed("Vocabulary is not a JSON object of strings: " + path.string());
    };
    // Depth is measured on the raw text before parsing, so a document nested too deeply is refused
    // without being handed to the parser.
    if (!platform::foundation::jsonDepthWithin(text)) throw invalid();
    // ordered_json keeps the keys in file order, which the emplace() below needs to let the first
    // one win. A sorted object would put "+5" before "5" and keep the wrong piece when the file
    // lists "5" first.
    const auto document = nlohmann::ordered_json::parse(text);
    if (!document.is_object()) throw invalid();
    for (const auto& [key, value] : document.items())
        if (!value.is_string()) throw invalid();
    Tokenizer::Vocabulary vocabulary;
    vocabulary.reserve(document.size());
    for (const auto& [key, value] : document.items()) {
        if (const auto id = Tokenizer::parseTokenId(key)) vocabulary.emplace(*id, value.get<std::string>());
    }
    return vocabulary;
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) : idToToken_(readVocabulary(vocabPath)) {}

Tokenizer::Tokenizer(Vocabulary idToToken) : idToToken_(std::move(idToToken)) {}

std::optional<std::int64_t> Tokenizer::parseTokenId(std::string_view key) {
    bool negative = false;
    if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
        negative = key.front() == '-';
        key.remove_prefix(1);
    }
    if (key.empty()) return std::nullopt;
    // Catches a second sign too: "+-2" has become "-2" by now, and from_chars() would accept that
    // as a number.
    for (const char c : key)
        if (c < '0' || c > '9') return std::nullopt;
    // Parsed with its sign, so the most negative 64-bit value is still in range.
    std::string digits;
    digits.reserve(key.size() + 1);
    if (negative) digits.push_back('-');
    digits.append(key);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A value such as 9223372036854775808 passes the digit check but overflows; from_chars()
    // reports it here.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string Tokenizer::joinPieces(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size();) {
        if (text.compare(k, kWordStart.size(), kWordStart) == 0) {
            out += ' ';
            k += kWordStart.size();
        } else {
            out += text[k++];
        }
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t first = 0, last = out.size();
    while (first < last && blank(out[first])) ++first;
    while (last > first && blank(out[last - 1])) --last;
    // Text of blanks only leaves first == last, which gives an empty string.
    return out.substr(first, last - first);
}

std::string Tokenizer::decode(std::span<const std::int64_t> ids) const {
    std::string joined;
    for (const std::int64_t id : ids) {
        const auto found = idToToken_.find(id);
        if (found != idToToken_.end()) joined += found->second;
    }
    return joinPieces(std::move(joined));
}

std::optional<std::string> Tokenizer::piece(std::int64_t id) const {
    const auto found = idToToken_.find(id);
    if (found == idToToken_.end()) return std::nullopt;
    return found->second;
}

}  // namespace aurelon
