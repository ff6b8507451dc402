/*
 * Loads a tokenizer.json into vocabulary, merge and added-token tables and encodes text with them.
 * load checks the JSON step by step and passes the tables to the constructor, which derives a rank
 * for each merge rule from its position. encode normalises the text, splits it into graphemes,
 * joins neighbouring symbols by rank until no rule fits, and has idOf turn each symbol into an id.
 * The tables do not change after construction, so encode depends on its arguments and the loaded
 * file alone.
 */
#include "aurelon/asr/parakeet/ctc/BpeTokenizer.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "aurelon/shared/ASRConstants.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

namespace fs = std::filesystem;
namespace unicode = platform::foundation::unicode;

// Accepts only numbers stored as integers that fit an int, so a later get<int>() cannot cut
// anything off: 3.0 and 2147483648 are both refused. Unsigned values are tested first because
// is_number_integer() is true for them too, and a huge one read as int64 could turn negative.
bool isIntegral(const nlohmann::json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
    }
    return false;
}

// "left right": leading spaces are passed over; the right part is everything after the space that
// ends the left one.
std::optional<std::pair<std::string, std::string>> splitMerge(const std::string& rule) {
    const std::size_t start = rule.find_first_not_of(' ');
    if (start == std::string::npos) return std::nullopt;
    const std::size_t space = rule.find(' ', start);
    // A rule without a right part gives nothing, as with "lonely" or "a ". With " a b c" the left
    // part is "a" and the right part "b c".
    if (space == std::string::npos || space + 1 >= rule.size()) return std::nullopt;
    return std::make_pair(rule.substr(start, space - start), rule.substr(space + 1));
}

}  // namespace

// The second argument is what detail() returns, here the bare path, while what() carries the whole
// sentence. The other factories follow the same pattern.
BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const fs::path& file) {
    return Error(Kind::fileNotFound, file.string(), "tokenizer.json not found at " + file.string());
}
BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(const std::string& text) {
    return Error(Kind::invalidJSON, text, "Invalid JSON: " + text);
}
BpeTokenizer::Error BpeTokenizer::Error::missingField(const std::string& keyPath) {
    return Error(Kind::missingField, keyPath, "Missing required field: " + keyPath);
}
BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(const std::string& type) {
    return Error(Kind::unsupportedTokenizerType, type,
                 "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.");
}

BpeTokenizer::BpeTokenizer(Passkey, std::unordered_map<std::string, int> vocab,
                           std::vector<std::pair<std::string, std::string>> merges,
                           std::unordered_map<std::string, int> addedTokens)
    : vocab_(std::move(vocab)), merges_(std::move(merges)), addedTokens_(std::move(addedTokens)) {
    // emplace leaves an existing key alone, so a rule listed twice keeps its first and lowest
    // rank. The loop reads merges_, since the parameter has already been moved from.
    for (std::size_t rank = 0; rank < merges_.size(); ++rank) ranks_.emplace(merges_[rank], rank);
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const fs::path& folder) {
    const fs::path file = folder / "tokenizer.json";
    std::error_code error;
    if (!fs::exists(file, error)) throw Error::fileNotFound(file);
    const std::string text(unicode::withoutByteOrderMark(platform::foundation::readFile(file)));
    // The depth is checked on the raw text, before a tree is built from it.
    if (!platform::foundation::jsonDepthWithin(text)) throw Error::invalidJSON("Nested too deeply");
    const auto root = nlohmann::json::parse(text);
    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");

    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw Error::missingField("model");
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
    // The type is checked ahead of vocab and merges, so a file of another type is reported as such
    // even when it lacks both.
    if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());

    const auto vocabJson = model->find("vocab");
    if (vocabJson == model->end() || !vocabJson->is_object()) throw Error::missingField("model.vocab");
    std::unordered_map<std::string, int> vocab;
    for (const auto& [piece, id] : vocabJson->items()) {
        if (!isIntegral(id)) throw Error::missingField("model.vocab");
        vocab[piece] = id.get<int>();
    }

    const auto mergesJson = model->find("merges");
    if (mergesJson == model->end() || !mergesJson->is_array()) throw Error::missingField("model.merges");
    std::vector<std::pair<std::string, std::string>> merges;
    for (const auto& rule : *mergesJson) {
        if (!rule.is_string()) throw Error::missingField("model.merges");
        // A string that does not split is dropped without an error, and the rules behind it move
        // up: ["lonely", "a b"] gives "a b" rank 0. An element that is not a string fails the
        // whole load.
        if (auto pair = splitMerge(rule.get<std::string>())) merges.push_back(std::move(*pair));
    }

    std::unordered_map<std::string, int> addedTokens;
    const auto added = root.find("added_tokens");
    // The list is optional. One element that is not an object makes the whole list ignored, while
    // an object without a string content or an int id is skipped alone.
    if (added != root.end() && added->is_array() &&
        std::all_of(added->begin(), added->end(), [](const nlohmann::json& e) { return e.is_object(); })) {
        for (const auto& entry : *added) {
            const auto content = entry.find("content");
            const auto id = entry.find("id");
            if (content == entry.end() || !content->is_string() || id == entry.end() || !isIntegral(*id))
                continue;
            // When content repeats, the last id wins.
            addedTokens[content->get<std::string>()] = id->get<int>();
        }
    }
    return std::make_shared<const BpeTokenizer>(Passkey{}, std::move(vocab), std::move(merges),
                                                std::move(addedTokens));
}

// Looks in the added tokens before the vocabulary, first for the symbol and then for the unknown
// token, and falls back to 0. It therefore gives an id for any symbol, and an added token
// overrides a vocabulary entry of the same text.
int BpeTokenizer::idOf(const std::string& symbol) const {
    if (auto found = addedTokens_.find(symbol); found != addedTokens_.end()) return found->second;
    if (auto found = vocab_.find(symbol); found != vocab_.end()) return found->second;
    static const std::string unknown(ASRConstants::sentencePieceUnknownToken);
    if (auto found = addedTokens_.find(unknown); found != addedTokens_.end()) return found->second;
    if (auto found = vocab_.find(unknown); found != vocab_.end()) return found->second;
    return 0;
}

std::vector<int> BpeTokenizer::encode(const std::string& text, bool /*addSpecialTokens*/,
                                      bool prependWordBoundary) const {
    const std::string boundary(ASRConstants::sentencePieceWordBoundary);
    // Normalising comes before the space replacement below because NFKC itself produces spaces,
    // for example from a no-break space. Those must become word marks as well.
    const std::string normalised = unicode::nfkc(unicode::lowercased(text));
    std::string marked = prependWordBoundary ? boundary : std::string();
    // Going byte by byte is sound in UTF-8, where the space byte never occurs inside a longer
    // character. Tabs and line breaks are not replaced.
    for (char c : normalised) {
        if (c == ' ')
            marked += boundary;
        else
            marked += c;
    }
    // Starting from graphemes keeps a letter and its combining accent together as one symbol.
    std::vector<std::string> symbols = unicode::graphemes(marked);

    std::vector<std::string> merged;
    // Each pass finds the lowest-ranked pair present and joins all its occurrences. With "a b" at
    // rank 1 and "b c" at rank 2, a b c becomes ab c, and the loop ends as no rule fits. A pass
    // with a winner shortens the list, so the loop terminates.
    while (symbols.size() >= 2) {
        std::size_t bestRank = std::numeric_limits<std::size_t>::max();
        const std::pair<std::string, std::string>* winner = nullptr;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto found = ranks_.find(std::make_pair(symbols[i], symbols[i + 1]));
            if (found != ranks_.end() && found->second < bestRank) {
                bestRank = found->second;
                // Points at the key inside ranks_, not into symbols, so it stays valid while the
                // symbols are moved out below.
                winner = &found->first;
            }
        }
        if (!winner) break;
        merged.clear();
        merged.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size();) {
            // Matches are taken from left to right without overlap: a a a with the rule "a a"
            // becomes aa a.
            if (i + 1 < symbols.size() && symbols[i] == winner->first && symbols[i + 1] == winner->second) {
                merged.push_back(symbols[i] + symbols[i + 1]);
                i += 2;
            } else {
                merged.push_back(std::move(symbols[i]));
                ++i;
            }
        }
        // The old list, partly moved from, ends up in merged and is cleared at the start of the
        // next pass.
        symbols.swap(merged);
    }

    std::vector<int> ids;
    ids.reserve(symbols.size());
    for (const auto& symbol : symbols) ids.push_back(idOf(symbol));
    return ids;
}

}  // namespace aurelon
