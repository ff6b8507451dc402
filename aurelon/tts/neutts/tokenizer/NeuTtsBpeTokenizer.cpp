/*
 * Loads a tokenizer.json into lookup tables and a split regex, then turns text into token ids in
 * two stages. The constructor checks the JSON from the root inwards and fills the vocabulary,
 * merges and added tokens before it settles the split pattern. Encoding cuts the text with that
 * regex and hands the pieces, in text order, to the byte-level BPE, which appends to one id list.
 * The added tokens are stored for lookup and take no part in encoding.
 */
#include "aurelon/tts/neutts/tokenizer/NeuTtsBpeTokenizer.h"

#include <nlohmann/json.hpp>

#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

using Json = nlohmann::json;
namespace unicode = platform::foundation::unicode;

// Alternatives are tried from left to right. The lookahead in \s+(?!\S) leaves the last space of a
// run to the word after it: "a  b" splits into "a", " " and " b".
constexpr std::string_view kDefaultPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

using TokenizerError = NeuTtsBpeTokenizer::TokenizerError;

platform::foundation::Regex::Options boundedOptions() {
    platform::foundation::Regex::Options options;
    options.bounded = true;
    return options;
}

}  // namespace

// The base is initialised before detail_, so the message is built from detail before the move
// empties it.
NeuTtsBpeTokenizer::TokenizerError::TokenizerError(std::string detail)
    : Error("Malformed tokenizer.json: " + detail), detail_(std::move(detail)) {}

NeuTtsBpeTokenizer::TokenizerError NeuTtsBpeTokenizer::TokenizerError::malformedTokenizerJson(
    std::string detail) {
    return TokenizerError(std::move(detail));
}

std::optional<std::string> NeuTtsBpeTokenizer::extractSplitPattern(const Json& root) {
    // A split description: {"type": "Split", "pattern": {"Regex": "..."}}. A plain "String"
    // pattern is not a regular expression and is not used.
    auto patternOf = [](const Json& description) -> std::optional<std::string> {
        if (!description.is_object()) return std::nullopt;
        const auto type = description.find("type");
        // The is_string test has to come before get_ref, which throws on a value of another type.
        if (type == description.end() || !type->is_string() || type->get_ref<const std::string&>() != "Split")
            return std::nullopt;
        const auto pattern = description.find("pattern");
        if (pattern == description.end() || !pattern->is_object()) return std::nullopt;
        const auto regex = pattern->find("Regex");
        if (regex == pattern->end() || !regex->is_string()) return std::nullopt;
        return regex->get<std::string>();
    };
    const auto pre = root.find("pre_tokenizer");
    if (pre == root.end() || !pre->is_object()) return std::nullopt;
    // A pre-tokenizer that is itself a usable split wins over a "pretokenizers" list; within a
    // list the first usable step wins and later ones are not looked at.
    if (auto pattern = patternOf(*pre)) return pattern;
    const auto steps = pre->find("pretokenizers");
    if (steps == pre->end() || !steps->is_array()) return std::nullopt;
    for (const auto& step : *steps) {
        if (auto pattern = patternOf(step)) return pattern;
    }
    return std::nullopt;
}

// The regex starts out with the default pattern, which stays in force when the file names none.
NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL)
    : splitRegex_(kDefaultPattern, boundedOptions()) {
    const Json root =
        platform::foundation::parseBoundedJsonOrThrow(platform::foundation::readFile(tokenizerJsonURL));
    if (!root.is_object()) throw TokenizerError::malformedTokenizerJson("root is not an object");
    auto missingVocab = [] { return TokenizerError::malformedTokenizerJson("missing model.vocab"); };
    if (root.empty()) throw missingVocab();
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object() || model->empty()) throw missingVocab();
    const auto vocab = model->find("vocab");
    // An empty vocab object passes, so {"model": {"vocab": {}}} fails only at the merges check.
    if (vocab == model->end() || !vocab->is_object()) throw missingVocab();

    // Members whose value is no 32-bit integer stand for nothing the model knows and are left out.
    bpe_.vocab.reserve(vocab->size());
    for (const auto& [symbol, value] : vocab->items()) {
        if (const auto id = bpeTokenId(value)) bpe_.vocab.emplace(symbol, *id);
    }

    const auto merges = model->find("merges");
    if (merges == model->end() || !merges->is_array())
        throw TokenizerError::malformedTokenizerJson("missing model.merges");
    bpe_.merges = BpeMergeTable::fromTokenizerJson(*merges);

    // An element without a string content and an integer id is skipped; a repeated content keeps
    // its last id.
    if (const Json* added = tokenizerJsonAddedTokens(root)) {
        for (const auto& element : *added) {
            if (auto token = tokenizerJsonAddedToken(element))
                addedTokens_.insert_or_assign(std::move(token->content), token->id);
        }
    }

    // The pattern comes from a downloaded file: its searches are bounded (see encode).
    if (const auto pattern = extractSplitPattern(root))
        splitRegex_ = platform::foundation::Regex(*pattern, boundedOptions());
}

std::vector<std::int32_t> NeuTtsBpeTokenizer::encode(std::string_view raw) const {
    std::vector<std::int32_t> ids;
    if (raw.empty()) return ids;
    std::string repaired;
    // The assignment yields the outer string, so the view stays valid until the function returns.
    // Match ranges index this text, which may differ in length from raw.
    const std::string_view text =
        unicode::isValidUtf8(raw) ? raw : std::string_view(repaired = unicode::validUtf8(raw));
    std::vector<platform::foundation::Regex::Match> matches;
    try {
        matches = splitRegex_.matches(text);
    } catch (const platform::foundation::Regex::LimitExceeded&) {
        throw TokenizerError::malformedTokenizerJson("split pattern exceeded its time limit");
    }
    BpeScratch scratch;
    // Text that no match covers gives no ids: with the pattern (a+)+$, "ba" encodes only the "a".
    for (const auto& match : matches) {
        const auto range = match.range();
        // Merges never cross a match boundary. Under the default pattern "2024" gives four digit
        // ids even if the vocabulary holds "20" and "24".
        bpe_.appendIds(text.substr(range.location, range.length), ids, scratch);
    }
    return ids;
}

}  // namespace aurelon
