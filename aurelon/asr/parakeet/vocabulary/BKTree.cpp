/*
 * Builds the tree once from the vocabulary and answers fuzzy lookups on it. Terms and queries both
 * pass through characters(), so an edit counts whole user-perceived characters, not bytes. build()
 * files terms by their distance to a parent, and search() uses those distances to skip branches.
 */
#include "aurelon/asr/parakeet/vocabulary/BKTree.h"

#include <algorithm>
#include <utility>

#include "aurelon/shared/StringUtils.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

namespace {

// Characters compared in their composed form, so canonically equivalent spellings are equal.
std::vector<std::string> characters(const std::string& text) {
    auto out = unicode::graphemes(text);
    for (auto& character : out) character = unicode::nfc(character);
    return out;
}

}  // namespace

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms)
    : termCount_(static_cast<std::int64_t>(terms.size())) {
    // Entries point into terms only during construction; each node copies its term, so the tree
    // does not depend on the caller's vector afterwards.
    std::vector<Entry> entries;
    entries.reserve(terms.size());
    for (const auto& term : terms) entries.push_back({&term, characters(term.textLowercased)});
    root_ = build(std::move(entries));
}

// The first entry becomes the node and the rest recurse by distance. Duplicates land under key 0
// and are kept. Groups are never empty, so no child is null, which search() relies on.
std::unique_ptr<BKTree::Node> BKTree::build(std::vector<Entry> entries) {
    if (entries.empty()) return nullptr;
    auto node = std::make_unique<Node>(
        Node{*entries.front().term, entries.front().term->textLowercased, entries.front().characters, {}});
    // Group the rest by their distance to this node, keeping the given order inside each group.
    std::map<std::int64_t, std::vector<Entry>> groups;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const auto distance = static_cast<std::int64_t>(
            StringUtils::levenshteinDistance(entries.front().characters, entries[i].characters));
        groups[distance].push_back(std::move(entries[i]));
    }
    for (auto& [distance, group] : groups) node->children.emplace(distance, build(std::move(group)));
    return node;
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, std::int64_t maxDistance) const {
    std::vector<SearchResult> results;
    if (!root_) return results;
    const auto queryCharacters = characters(unicode::lowercased(query));
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        const auto distance =
            static_cast<std::int64_t>(StringUtils::levenshteinDistance(queryCharacters, node->characters));
        if (distance <= maxDistance) results.push_back({node->term, node->normalizedText, distance});
        // Everything under key k lies exactly k from this node, so a match needs k within
        // maxDistance of distance. With distance 3 and maxDistance 1, only keys 2 to 4 are
        // visited.
        const std::int64_t low = std::max<std::int64_t>(0, distance - maxDistance);
        const std::int64_t high = distance + maxDistance;
        for (auto it = node->children.lower_bound(low); it != node->children.end() && it->first <= high;
             ++it) {
            stack.push_back(it->second.get());
        }
    }
    return results;
}

}  // namespace aurelon
