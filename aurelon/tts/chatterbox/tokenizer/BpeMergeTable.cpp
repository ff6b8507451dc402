#include "aurelon/tts/chatterbox/tokenizer/BpeMergeTable.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "aurelon/tts/chatterbox/ChatterboxError.h"

namespace aurelon {

namespace {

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
    if (!merges.is_array()) return table;
    table.reserve(merges.size());
    std::int64_t rank = 0;
    std::string key;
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
    // pairRanks[j] is the rank of the pair (j, j + 1). A merge changes only the pairs that touch the
    // joined symbol, so each pass looks up two keys instead of all of them.
    auto& ranks = scratch.pairRanks;
    ranks.resize(symbols.size() - 1);
    for (std::size_t j = 0; j + 1 < symbols.size(); ++j)
        ranks[j] = pairRank(word, symbols[j], symbols[j + 1], scratch.key);
    while (symbols.size() >= 2) {
        std::size_t best = ranks.size();
        std::int64_t bestRank = kNoRank;
        for (std::size_t j = 0; j < ranks.size(); ++j) {
            // Strictly lower only: among equal ranks the leftmost pair stays chosen.
            if (ranks[j] < bestRank) bestRank = ranks[j], best = j;
        }
        if (best == ranks.size()) break;
        symbols[best].end = symbols[best + 1].end;
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        ranks.erase(ranks.begin() + static_cast<std::ptrdiff_t>(best));
        if (best < ranks.size()) ranks[best] = pairRank(word, symbols[best], symbols[best + 1], scratch.key);
        if (best > 0) ranks[best - 1] = pairRank(word, symbols[best - 1], symbols[best], scratch.key);
    }
}

std::optional<std::int32_t> bpeTokenId(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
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
    auto outside = [rows](std::int32_t id) { return id < 0 || id >= rows; };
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
