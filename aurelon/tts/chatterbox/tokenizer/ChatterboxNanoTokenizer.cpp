#include "aurelon/tts/chatterbox/tokenizer/ChatterboxNanoTokenizer.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

using Json = nlohmann::json;
namespace unicode = platform::foundation::unicode;

constexpr std::string_view kSplitPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view kEmptyTextSentence = "You need to add some text for me to talk.";

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A JSON object of symbol -> 32-bit id, as "vocab.json" and "added_tokens.json" hold.
Json readIdObject(const std::filesystem::path& url, const std::string& name) {
    Json root = platform::foundation::parseBoundedJsonOrThrow(platform::foundation::readFile(url));
    if (!root.is_object()) throw ChatterboxError::malformedAsset(name + ": not an object");
    for (const auto& [key, value] : root.items()) {
        if (!bpeTokenId(value))
            throw ChatterboxError::malformedAsset(name + ": non-integer id for '" + key + "'");
    }
    return root;
}

// Whether the line's first character is "#" alone (a "#" carrying a combining mark is another
// character).
bool isComment(std::string_view line) {
    if (line.empty() || line.front() != '#') return false;
    if (line.size() == 1) return true;
    return unicode::graphemeBoundaries(line.substr(0, std::min<std::size_t>(line.size(), 64)))[1] == 1;
}

// Text as characters (extended grapheme clusters), each with its canonical decomposition, so that
// comparing decompositions compares characters under canonical equivalence. No character can start
// with a mark that would reorder across a boundary, so a run of characters decomposes to the
// concatenation of their decompositions.
struct Characters {
    std::vector<std::size_t> bounds;  // character i is text[bounds[i], bounds[i + 1])
    std::string decomposed;
    std::vector<std::size_t> decomposedAt;  // character i is decomposed[decomposedAt[i], decomposedAt[i + 1])

    explicit Characters(std::string_view text) : bounds(unicode::graphemeBoundaries(text)) {
        decomposedAt.reserve(bounds.size());
        decomposed.reserve(text.size());
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            decomposedAt.push_back(decomposed.size());
            const std::string_view character = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
            if (isAscii(character)) {
                decomposed += character;
            } else {
                decomposed += unicode::nfd(character);
            }
        }
        decomposedAt.push_back(decomposed.size());
    }

    std::size_t count() const { return bounds.size() - 1; }

    // Whether the `length` characters from `at` are canonically equivalent to text decomposed as `other`.
    bool equivalent(std::size_t at, std::size_t length, std::string_view other) const {
        if (at + length > count()) return false;
        const std::size_t begin = decomposedAt[at], end = decomposedAt[at + length];
        return end - begin == other.size() &&
               std::memcmp(decomposed.data() + begin, other.data(), other.size()) == 0;
    }
};

// Replaces every run of characters equivalent to `from` by `to`, left to right without overlap.
std::string replacingCharacters(const std::string& text, std::string_view from, std::string_view to) {
    const std::string pattern = unicode::nfd(from);
    const std::size_t length = unicode::graphemeCount(from);
    const Characters characters(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < characters.count();) {
        if (characters.equivalent(i, length, pattern)) {
            out += to;
            i += length;
        } else {
            out.append(text, characters.bounds[i], characters.bounds[i + 1] - characters.bounds[i]);
            ++i;
        }
    }
    return out;
}

}  // namespace

ChatterboxNanoTokenizer::ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL,
                                                 const std::filesystem::path& mergesURL,
                                                 const std::filesystem::path& addedTokensURL)
    : splitRegex_(kSplitPattern) {
    const Json vocab = readIdObject(vocabURL, vocabURL.filename().string());
    bpe_.vocab.reserve(vocab.size());
    for (const auto& [symbol, value] : vocab.items()) bpe_.vocab.emplace(symbol, *bpeTokenId(value));

    const std::string merges = platform::foundation::readFile(mergesURL);
    if (!unicode::isValidUtf8(merges))
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                "The file is not valid UTF-8: " + mergesURL.string());
    // Lines end at LF; a CR LF pair is one character that is not a line break, so it does not end one.
    std::int64_t rank = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= merges.size(); ++i) {
        if (i < merges.size() && (merges[i] != '\n' || (i > 0 && merges[i - 1] == '\r'))) continue;
        const std::string_view line = std::string_view(merges).substr(start, i - start);
        start = i + 1;
        if (line.empty() || isComment(line)) continue;
        bpe_.merges.set(std::string(line), rank++);
    }

    const Json added = readIdObject(addedTokensURL, addedTokensURL.filename().string());
    for (const auto& [content, value] : added.items()) addedTokens_.push_back({content, *bpeTokenId(value)});
    std::vector<std::size_t> lengths;
    for (const auto& token : addedTokens_) lengths.push_back(unicode::graphemeCount(token.content));
    std::vector<std::size_t> order(addedTokens_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
    std::vector<AddedToken> sorted;
    for (const auto i : order) {
        sorted.push_back(std::move(addedTokens_[i]));
        addedLengths_.push_back(lengths[i]);
        addedDecomposed_.push_back(unicode::nfd(sorted.back().content));
    }
    addedTokens_ = std::move(sorted);
}

std::vector<std::int32_t> ChatterboxNanoTokenizer::encode(std::string_view raw) const {
    std::string repaired;
    const std::string_view text =
        unicode::isValidUtf8(raw) ? raw : std::string_view(repaired = unicode::validUtf8(raw));
    std::vector<std::int32_t> ids;
    BpeScratch scratch;
    for (const auto& segment : splitAddedTokens(text)) {
        if (segment.added) {
            ids.push_back(segment.id);
            continue;
        }
        for (const auto& match : splitRegex_.matches(segment.text)) {
            const auto range = match.range();
            bpe_.appendIds(segment.text.substr(range.location, range.length), ids, scratch);
        }
    }
    return ids;
}

std::vector<BpeSegment> ChatterboxNanoTokenizer::splitAddedTokens(std::string_view text) const {
    std::vector<BpeSegment> segments;
    if (text.empty()) return segments;
    if (addedTokens_.empty()) return {{text}};
    const Characters characters(text);
    std::size_t bufferStart = 0;
    for (std::size_t i = 0; i < characters.count();) {
        std::size_t hit = addedTokens_.size();
        for (std::size_t t = 0; t < addedTokens_.size(); ++t) {
            // An empty token would match everywhere without moving on; it stands for nothing.
            if (addedLengths_[t] != 0 && characters.equivalent(i, addedLengths_[t], addedDecomposed_[t])) {
                hit = t;
                break;
            }
        }
        if (hit == addedTokens_.size()) {
            ++i;
            continue;
        }
        if (i > bufferStart) {
            const std::size_t begin = characters.bounds[bufferStart];
            segments.push_back({text.substr(begin, characters.bounds[i] - begin)});
        }
        segments.push_back({{}, true, addedTokens_[hit].id});
        i += addedLengths_[hit];
        bufferStart = i;
    }
    if (bufferStart < characters.count()) segments.push_back({text.substr(characters.bounds[bufferStart])});
    return segments;
}

void ChatterboxNanoTokenizer::validate(std::int64_t embeddingRows) const {
    validateBpeIds(bpe_.vocab, addedTokens_, embeddingRows, "");
}

std::string ChatterboxNanoTokenizer::puncNorm(std::string_view raw) {
    if (raw.empty()) return std::string(kEmptyTextSentence);
    const std::string text = unicode::validUtf8(raw);
    const std::vector<std::size_t> bounds = unicode::graphemeBoundaries(text);
    auto character = [&](std::size_t i) {
        return std::string_view(text).substr(bounds[i], bounds[i + 1] - bounds[i]);
    };

    // A lower-case first character (one that upper-casing changes and lower-casing keeps) is
    // capitalised; the pieces between white-space characters are joined with single spaces.
    std::string joined;
    joined.reserve(text.size());
    bool pendingSpace = false;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string_view c = character(i);
        std::size_t scalarEnd = 0;
        if (unicode::isWhitespace(unicode::nextCodePoint(c, scalarEnd))) {
            pendingSpace = !joined.empty();
            continue;
        }
        if (pendingSpace) joined += ' ';
        pendingSpace = false;
        if (i == 0) {
            const std::string upper = unicode::uppercased(c);
            const bool lowercase = !unicode::canonicallyEquivalent(upper, c) &&
                                   unicode::canonicallyEquivalent(unicode::lowercased(c), c);
            joined += lowercase ? std::string_view(upper) : c;
        } else {
            joined += c;
        }
    }

    static constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
        {"\xE2\x80\xA6", ", "},  // horizontal ellipsis
        {":", ","},
        {"\xE2\x80\x94", "-"},  // em dash
        {"\xE2\x80\x93", "-"},  // en dash
        {" ,", ","},
        {"\xE2\x80\x9C", "\""},  // left double quotation mark
        {"\xE2\x80\x9D", "\""},  // right double quotation mark
        {"\xE2\x80\x98", "'"},   // left single quotation mark
        {"\xE2\x80\x99", "'"},   // right single quotation mark
    };
    for (const auto& [from, to] : kReplacements) joined = replacingCharacters(joined, from, to);

    // Only a space character ends a text with a space: one carrying a combining mark is another.
    std::vector<std::size_t> ends = unicode::graphemeBoundaries(joined);
    while (ends.size() > 1 && std::string_view(joined).substr(ends[ends.size() - 2]) == " ") {
        joined.resize(ends[ends.size() - 2]);
        ends.pop_back();
    }
    if (joined.empty()) return joined;
    const std::string_view last = std::string_view(joined).substr(ends[ends.size() - 2]);
    if (last != "." && last != "!" && last != "?" && last != "-" && last != ",") joined += '.';
    return joined;
}

}  // namespace aurelon
