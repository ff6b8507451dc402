/*
 * Holds the ranked merges of a BPE vocabulary, applies them to a word, and reads and checks the
 * ids of tokenizer files. Merging works on byte ranges of one unchanged word: neighbouring ranges
 * are looked up as a text key, and the ranked pairs wait in a heap until they are joined or found
 * outdated. The JSON helpers report malformed entries as empty results and leave the reaction to
 * the caller, while the final range check throws.
 */
#include "aurelon/tts/chatterbox/tokenizer/BpeMergeTable.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "aurelon/tts/chatterbox/ChatterboxError.h"

namespace aurelon {

namespace {

// Stands for "no such merge" between pairRank and merge, so an entry stored with this very rank
// would not be applied.
constexpr std::int64_t kNoRank = std::numeric_limits<std::int64_t>::max();

}  // namespace

void BpeMergeTable::set(std::string key, std::int64_t rank) {
    ranks_.insert_or_assign(std::move(key), rank);
}

std::optional<std::int64_t> BpeMergeTable::rank(std::string_view key) const {
    const auto it = ranks_.find(key);
    if (it == ranks_.end()) return std::nullopt;
    return it->second;
}

BpeMergeTable BpeMergeTable::fromTokenizerJson(const nlohmann::json& merges) {
    BpeMergeTable table;
    // Anything but an array gives an empty table, with which merge leaves a word's symbols as they
    // are.
    if (!merges.is_array()) return table;
    table.reserve(merges.size());
    std::int64_t rank = 0;
    std::string key;
    // For example ["a b", 7, ["c", "d"]] gives "a b" rank 0 and "c d" rank 2. If "a b" came again
    // as a fourth element, its rank would become 3.
    for (const auto& element : merges) {
        if (element.is_string()) {
            table.set(element.get<std::string>(), rank);
        } else if (element.is_array() && element.size() == 2 && element[0].is_string() &&
                   element[1].is_string()) {
            key = element[0].get_ref<const std::string&>();
            key += ' ';
            key += element[1].get_ref<const std::string&>();
            table.set(key, rank);
        }
        ++rank;
    }
    return table;
}

// Builds the lookup key in the caller's buffer, so that a long word does not need a new string for
// each pair.
std::int64_t BpeMergeTable::pairRank(std::string_view word, BpeSymbol left, BpeSymbol right,
                                     std::string& key) const {
    key.assign(word.substr(left.begin, left.end - left.begin));
    key += ' ';
    key.append(word.substr(right.begin, right.end - right.begin));
    const auto it = ranks_.find(std::string_view(key));
    return it == ranks_.end() ? kNoRank : it->second;
}

void BpeMergeTable::merge(std::string_view word, std::vector<BpeSymbol>& symbols, BpeScratch& scratch) const {
    if (symbols.size() < 2 || ranks_.empty()) return;
    // The pairs wait in a heap rather than being scanned for the lowest each pass: a long word of
    // many merges (a pasted run of letters with no space) took time growing with its square.
    // Symbols stay in place and are linked; a joined one is marked, not erased.
    const auto count = static_cast<std::uint32_t>(symbols.size());
    auto& next = scratch.next;
    auto& previous = scratch.previous;
    auto& joined = scratch.joined;
    auto& pairs = scratch.pairs;
    next.resize(count);
    previous.resize(count);
    // The scratch is reused between words, so the flags must be cleared; the two link arrays are
    // filled in full below.
    joined.assign(count, 0);
    pairs.clear();
    for (std::uint32_t j = 0; j < count; ++j) next[j] = j + 1, previous[j] = j - 1;  // 0 - 1: none
    // Lowest rank first; among equal ranks the leftmost, as a scan of the word from its start.
    const auto later = [](const BpeScratch::Pair& a, const BpeScratch::Pair& b) {
        return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    };
    // Queues the pair that starts at `left`, if it has a right neighbour and a rank. Entries are
    // not removed when a symbol changes; the stored right end lets the loop recognise old ones.
    const auto offer = [&](std::uint32_t left) {
        const std::uint32_t right = next[left];
        if (right >= count) return;
        const std::int64_t rank = pairRank(word, symbols[left], symbols[right], scratch.key);
        if (rank == kNoRank) return;
        pairs.push_back({rank, left, symbols[right].end});
        std::push_heap(pairs.begin(), pairs.end(), later);
    };
    for (std::uint32_t j = 0; j + 1 < count; ++j) offer(j);
    // With ranks "b c" 0, "a b" 1 and "a bc" 2, the word "abc" first joins b and c, which queues
    // "a bc" with right end 3. The entry for "a b" then comes up with right end 2, no longer
    // matches and is skipped, and "a bc" is joined last. Each join removes a symbol and queues at
    // most two pairs, so the loop ends.
    while (!pairs.empty()) {
        std::pop_heap(pairs.begin(), pairs.end(), later);
        const BpeScratch::Pair pair = pairs.back();
        pairs.pop_back();
        const std::uint32_t right = next[pair.left];
        // Outdated: the left symbol was joined into its own left neighbour, or the right one has
        // grown since (its end moved) or been joined away (the left symbol's neighbour changed).
        if (joined[pair.left] || right >= count || symbols[right].end != pair.rightEnd) continue;
        symbols[pair.left].end = symbols[right].end;
        joined[right] = 1;
        next[pair.left] = next[right];
        if (next[right] < count) previous[next[right]] = pair.left;
        offer(pair.left);
        // The pair ending at the left symbol changed too.
        if (previous[pair.left] < count) offer(previous[pair.left]);
    }
    // Closes the gaps in place; the write position never passes the read position, so order is
    // kept and no unread symbol is overwritten.
    std::size_t kept = 0;
    for (std::uint32_t j = 0; j < count; ++j)
        if (!joined[j]) symbols[kept++] = symbols[j];
    symbols.resize(kept);
}

std::optional<std::int32_t> bpeTokenId(const nlohmann::json& value) {
    // Unsigned values are tested first, because reading one above the signed 64-bit range as
    // signed would wrap: 18446744073709551615 would become -1 and pass as an id.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    // A number written with a fraction, such as 5.0, is refused too. Negative integers pass here
    // and are left to validateBpeIds.
    if (!value.is_number_integer()) return std::nullopt;
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(v);
}

const nlohmann::json* tokenizerJsonAddedTokens(const nlohmann::json& root) {
    const auto added = root.find("added_tokens");
    if (added == root.end() || !added->is_array()) return nullptr;
    if (!std::all_of(added->begin(), added->end(), [](const nlohmann::json& e) { return e.is_object(); }))
        return nullptr;
    // The pointer refers into `root`, so it is valid only while that document lives unchanged. An
    // empty list is returned as a list, not as nothing.
    return &*added;
}

std::optional<BpeAddedToken> tokenizerJsonAddedToken(const nlohmann::json& element) {
    if (!element.is_object() || element.empty()) return std::nullopt;
    const auto content = element.find("content");
    const auto id = element.find("id");
    if (content == element.end() || !content->is_string() || id == element.end()) return std::nullopt;
    const auto value = bpeTokenId(*id);
    if (!value) return std::nullopt;
    return BpeAddedToken{content->get<std::string>(), *value};
}

void validateBpeIds(const BpeTextMap<std::int32_t>& vocab, const std::vector<BpeAddedToken>& added,
                    std::int64_t rows, std::string_view prefix) {
    const std::string bound = "' outside 0..<" + std::to_string(rows);
    // With 10 rows the ids 0 to 9 pass; with 0 rows none does.
    auto outside = [rows](std::int32_t id) { return id < 0 || id >= rows; };
    // The map has no fixed order, so which of several bad vocabulary ids is reported is not
    // defined.
    for (const auto& [symbol, id] : vocab) {
        if (outside(id))
            throw ChatterboxError::malformedAsset(std::string(prefix) + "vocab id " + std::to_string(id) +
                                                  " for '" + symbol + bound);
    }
    for (const auto& token : added) {
        if (outside(token.id))
            throw ChatterboxError::malformedAsset(std::string(prefix) + "added-token id " +
                                                  std::to_string(token.id) + " for '" + token.content +
                                                  bound);
    }
}

}  // namespace aurelon
