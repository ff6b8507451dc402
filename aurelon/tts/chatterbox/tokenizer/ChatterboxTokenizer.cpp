/*
 * Turns text into model ids in stages: encode builds one string from the language tag and the
 * lower-cased, decomposed text, cuts it at added tokens, splits the rest with a regex and merges
 * each piece by BPE before the vocabulary lookup. The constructor fills the vocabulary, added
 * tokens, merge ranks and fallback id from the JSON, and the const methods then only read them.
 * puncNorm is a separate static step that encode does not call, so a caller wanting its
 * punctuation clean-up runs it first.
 */
#include "aurelon/tts/chatterbox/tokenizer/ChatterboxTokenizer.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

using Json = nlohmann::json;
namespace unicode = platform::foundation::unicode;

// Takes a run of word characters or a run of punctuation as one piece, so "hello," gives "hello"
// and "," and no merge can cross that boundary.
constexpr std::string_view kSplitPattern = R"([\w]+|[^\w\s]+)";
constexpr std::string_view kEmptyTextSentence = "You need to add some text for me to talk.";
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) unicode::nextCodePoint(text, i);
    return count;
}

// Replaces in one pass from left to right without rescanning what it inserted: "...." with "..."
// to ", " gives ", .". `from` must not be empty, since `last` would then never advance and the
// loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (text.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, last)) {
        out.append(text, last, at - last);
        out += to;
        last = at + from.size();
    }
    out.append(text, last);
    text = std::move(out);
}

// Whether the capital sigma at `i` ends a word: a cased scalar before it and none after it, looking
// past case-ignorable scalars (marks, apostrophes, full stops) on both sides.
bool endsWord(const std::u32string& scalars, std::size_t i) {
    std::size_t before = i;
    while (before > 0 && unicode::isCaseIgnorable(scalars[before - 1])) --before;
    // A lone sigma, or one with only ignorable scalars before it, has no word to end and keeps the
    // ordinary small form.
    if (before == 0 || !unicode::isCased(scalars[before - 1])) return false;
    std::size_t after = i + 1;
    while (after < scalars.size() && unicode::isCaseIgnorable(scalars[after])) ++after;
    return after == scalars.size() || !unicode::isCased(scalars[after]);
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte and decodes from there. The
// text must not be empty, or `size() - 1` wraps around.
char32_t lastScalar(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return unicode::nextCodePoint(text, start);
}

// Commas and the hyphen count as endings too, so a text ending in one gets no full stop. The
// numeric entries are the ideographic comma and full stop and the fullwidth comma, question mark
// and exclamation mark.
bool isSentenceEnder(char32_t c) {
    constexpr std::array<char32_t, 10> enders = {U'.',   U'!',   U'?',   U'-',   U',',
                                                 0x3001, 0xFF0C, 0x3002, 0xFF1F, 0xFF01};
    return std::find(enders.begin(), enders.end(), c) != enders.end();
}

}  // namespace

ChatterboxTokenizer::ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonURL)
    : splitRegex_(kSplitPattern) {
    const Json root =
        platform::foundation::parseBoundedJsonOrThrow(platform::foundation::readFile(tokenizerJsonURL));
    auto missingVocab = [] { return ChatterboxError::malformedAsset("tokenizer json missing model.vocab"); };
    if (!root.is_object() || root.empty()) throw missingVocab();
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object() || model->empty()) throw missingVocab();
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw missingVocab();

    vocab_.reserve(vocab->size());
    for (const auto& [symbol, value] : vocab->items()) {
        const auto id = bpeTokenId(value);
        if (!id)
            throw ChatterboxError::malformedAsset("tokenizer json: non-integer id for vocab entry '" +
                                                  symbol + "'");
        vocab_.emplace(symbol, *id);
    }

    // A null result means there is no usable list and leaves addedTokens_ empty; a list that is
    // usable but has one malformed entry fails the whole load.
    if (const Json* added = tokenizerJsonAddedTokens(root)) {
        for (const auto& element : *added) {
            auto token = tokenizerJsonAddedToken(element);
            if (!token) throw ChatterboxError::malformedAsset("tokenizer json: malformed added_tokens entry");
            addedTokens_.push_back(std::move(*token));
        }
        // splitAddedTokens takes the first token that fits, so this order is what makes the
        // longest win: at "[a]]" the token "[a]]" must be tried before "[a]". The stable sort
        // keeps file order among equal lengths.
        std::stable_sort(addedTokens_.begin(), addedTokens_.end(),
                         [](const AddedToken& a, const AddedToken& b) {
                             return scalarCount(a.content) > scalarCount(b.content);
                         });
    }

    if (const auto merges = model->find("merges"); merges != model->end())
        mergeRank_ = BpeMergeTable::fromTokenizerJson(*merges);

    // Without an "[UNK]" entry the fallback id stays at its default of 1.
    if (const auto unk = vocab_.find(std::string_view("[UNK]")); unk != vocab_.end()) unkId_ = unk->second;
}

std::vector<std::int32_t> ChatterboxTokenizer::encode(std::string_view text,
                                                      std::string_view languageId) const {
    std::string s = "[";
    s += unicode::lowercased(languageId);
    s += ']';
    s += unicode::nfkd(pythonLowercased(text));
    // Must follow lower-casing, which would turn the inserted "[SPACE]" into "[space]" and hide it
    // from the added-token search. It also follows NFKD, so a no-break space, which decomposes to
    // a plain space, is covered. "A b" with "EN" becomes "[en]a[SPACE]b".
    replaceAll(s, " ", "[SPACE]");

    std::vector<std::int32_t> ids;
    BpeScratch scratch;
    for (const auto& segment : splitAddedTokens(s)) {
        if (segment.added) {
            ids.push_back(segment.id);
            continue;
        }
        // Whitespace other than the spaces (tabs, line breaks) matches neither alternative and is dropped.
        for (const auto& match : splitRegex_.matches(segment.text)) {
            const auto range = match.range();
            bpe(segment.text.substr(range.location, range.length), ids, scratch);
        }
    }
    return ids;
}

std::vector<BpeSegment> ChatterboxTokenizer::splitAddedTokens(std::string_view text) const {
    std::vector<BpeSegment> segments;
    std::size_t bufferStart = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '[') {
            // `compare` clamps the length at the end of the text, so a token longer than what
            // remains simply does not match.
            const auto hit =
                std::find_if(addedTokens_.begin(), addedTokens_.end(), [&](const AddedToken& token) {
                    // An empty token would match without moving on; like any token not opening with "["
                    // it is never found in text.
                    return !token.content.empty() &&
                           text.compare(i, token.content.size(), token.content) == 0;
                });
            if (hit != addedTokens_.end()) {
                // Plain text gathered since the last hit goes out before the token, which keeps
                // the ids in text order.
                if (i > bufferStart) segments.push_back({text.substr(bufferStart, i - bufferStart)});
                segments.push_back({{}, true, hit->id});
                i += hit->content.size();
                bufferStart = i;
                continue;
            }
        }
        unicode::nextCodePoint(text, i);
    }
    if (i > bufferStart) segments.push_back({text.substr(bufferStart, i - bufferStart)});
    return segments;
}

// Symbols are byte ranges into `piece`, one per scalar at first; merging joins neighbours in
// place. Each range left gives exactly one id, so "hello" starts as five symbols and yields a
// single id if the merges reach the whole word.
void ChatterboxTokenizer::bpe(std::string_view piece, std::vector<std::int32_t>& ids,
                              BpeScratch& scratch) const {
    auto& symbols = scratch.symbols;
    symbols.clear();
    for (std::size_t i = 0; i < piece.size();) {
        const auto begin = static_cast<std::uint32_t>(i);
        unicode::nextCodePoint(piece, i);
        symbols.push_back({begin, static_cast<std::uint32_t>(i)});
    }
    mergeRank_.merge(piece, symbols, scratch);
    for (const auto symbol : symbols) {
        const auto it = vocab_.find(piece.substr(symbol.begin, symbol.end - symbol.begin));
        ids.push_back(it == vocab_.end() ? unkId_ : it->second);
    }
}

void ChatterboxTokenizer::validate(std::int64_t embeddingRows) const {
    validateBpeIds(vocab_, addedTokens_, embeddingRows, "tokenizer ");
    // The check above covers only ids present in the file. The default fallback of 1 may belong to
    // no entry, so a vocabulary holding just id 0 passes there with one row and fails here.
    if (unkId_ < 0 || unkId_ >= embeddingRows)
        throw ChatterboxError::malformedAsset("tokenizer [UNK] id " + std::to_string(unkId_) +
                                              " out of range");
}

std::string ChatterboxTokenizer::pythonLowercased(std::string_view text) {
    const std::u32string scalars = unicode::toCodePoints(text);
    std::string out;
    out.reserve(text.size());
    // Runs without a capital sigma lower-case as a whole: with the root locale the only mapping
    // that looks at its neighbours is the sigma's, so a run maps scalar by scalar.
    std::size_t runStart = 0;
    // Appends the lower-cased run from runStart up to `end` but leaves runStart alone; the loop
    // moves it past the sigma.
    auto flush = [&](std::size_t end) {
        if (end > runStart)
            out += unicode::lowercased(
                unicode::fromCodePoints(std::u32string_view(scalars).substr(runStart, end - runStart)));
    };
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        if (scalars[i] != kCapitalSigma) continue;
        flush(i);
        unicode::appendUtf8(out, endsWord(scalars, i) ? kFinalSigma : kSmallSigma);
        runStart = i + 1;
    }
    // Emits the run after the last sigma, or the whole text when there was none.
    flush(scalars.size());
    return out;
}

std::string ChatterboxTokenizer::puncNorm(std::string_view text) {
    if (text.empty()) return std::string(kEmptyTextSentence);
    const std::u32string scalars = unicode::toCodePoints(text);

    // Capitalise a lower-case first scalar (its full mapping may be longer), then split at white
    // space and the information separators and join the pieces with single spaces.
    std::string first;
    unicode::appendUtf8(first, scalars.front());
    // Only the very first scalar is considered, so a text with leading spaces keeps its lower-case
    // start: "  wait" stays "wait".
    if (unicode::isLowercase(scalars.front())) first = unicode::uppercased(first);
    std::string joined;
    joined.reserve(text.size());
    bool pendingSpace = false;
    auto isSeparator = [](char32_t c) { return unicode::isWhitespace(c) || (c >= 0x1C && c < 0x20); };
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        if (isSeparator(scalars[i])) {
            // A space is only noted here and written before the next visible scalar. Leading and
            // trailing white space therefore vanish and a run of it collapses to one space.
            pendingSpace = !joined.empty();
            continue;
        }
        if (pendingSpace) joined += ' ';
        pendingSpace = false;
        if (i == 0) {
            joined += first;
        } else {
            unicode::appendUtf8(joined, scalars[i]);
        }
    }

    // Order matters, as each rule sees the result of those before it. " ," comes after the rules
    // that create commas, so "a : b" becomes "a , b" and then "a, b". The dashes come after " - ",
    // so a spaced em dash ends as " - " and not as a comma.
    static constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
        {"...", ", "},
        {"\xE2\x80\xA6", ", "},  // horizontal ellipsis
        {":", ","},
        {" - ", ", "},
        {";", ", "},
        {"\xE2\x80\x94", "-"},  // em dash
        {"\xE2\x80\x93", "-"},  // en dash
        {" ,", ","},
        {"\xE2\x80\x9C", "\""},  // left double quotation mark
        {"\xE2\x80\x9D", "\""},  // right double quotation mark
        {"\xE2\x80\x98", "'"},   // left single quotation mark
        {"\xE2\x80\x99", "'"},   // right single quotation mark
    };
    for (const auto& [from, to] : kReplacements) replaceAll(joined, from, to);

    while (!joined.empty() && joined.back() == ' ') joined.pop_back();
    // Reached for a text of white space only; it also keeps lastScalar from being given an empty
    // string.
    if (joined.empty()) return ".";
    if (!isSentenceEnder(lastScalar(joined))) joined += '.';
    return joined;
}

}  // namespace aurelon
