/*
 * Finds the cheapest division of a text into words with one left-to-right sweep over its
 * characters. At each byte offset that some path reaches, it gathers dictionary and unknown-word
 * candidates, links each to its cheapest predecessor and files the new node under the offset where
 * it ends. A predecessor is therefore final before anything connects to it. The best node at the
 * end of the text is then followed back through the previous links, and the reversed path becomes
 * the words.
 */
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseTokenizer.h"

#include <algorithm>
#include <cstdint>

#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

namespace {

struct Scalar {
    std::size_t offset;
    std::size_t length;
    char32_t codePoint;
};

struct Candidate {
    std::size_t byteLength;
    int leftID;
    int rightID;
    int cost;
    std::int64_t featureOffset;
    bool isUnknown;
};

// The cost is the total from the start of the text through this node, connections included.
// previous indexes the node list and is -1 for the start node alone.
struct Node {
    std::size_t start;
    std::size_t end;
    std::int64_t cost;
    int rightID;
    std::int64_t featureOffset;
    bool isUnknown;
    int charType;
    std::int64_t previous;
};

// Node indexes ending at each byte offset, as singly linked lists kept in insertion order: one pair
// of ints per byte rather than one container per byte.
class EndingTable {
public:
    // One slot more than there are bytes, because words may end at the very end of the text.
    explicit EndingTable(std::size_t bytes) : head_(bytes + 1, -1), tail_(bytes + 1, -1) {}

    // Appends at the tail because order matters: ties between predecessors go to the node visited
    // first, so prepending would change which path wins.
    void append(std::size_t offset, int node) {
        const int link = static_cast<int>(links_.size());
        links_.push_back({node, -1});
        if (tail_[offset] < 0)
            head_[offset] = link;
        else
            links_[static_cast<std::size_t>(tail_[offset])].next = link;
        tail_[offset] = link;
    }
    bool empty(std::size_t offset) const { return head_[offset] < 0; }
    template <class Visit>
    void forEach(std::size_t offset, Visit&& visit) const {
        for (int link = head_[offset]; link >= 0; link = links_[static_cast<std::size_t>(link)].next)
            visit(links_[static_cast<std::size_t>(link)].node);
    }

private:
    struct Link {
        int node;
        int next;
    };
    std::vector<int> head_;
    std::vector<int> tail_;
    std::vector<Link> links_;
};

}  // namespace

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(std::string_view text) const {
    const JapaneseMecabDictionary& dictionary = *dictionary_;
    std::vector<Scalar> scalars;
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t offset = index;
        const char32_t codePoint = unicode::nextCodePoint(text, index);
        scalars.push_back({offset, index - offset, codePoint});
    }
    if (scalars.empty()) return {};

    // Node 0 stands for the start of the text. Its right id 0 prices the connection into the first
    // word, just as left id 0 closes the last one.
    std::vector<Node> nodes{{0, 0, 0, 0, -1, false, 0, -1}};
    EndingTable ending(text.size());
    ending.append(0, 0);
    std::vector<JapaneseMecabDictionary::Entry> found;
    std::vector<Candidate> candidates;
    std::vector<std::size_t> lengths;
    std::vector<int> predecessors;
    // The end of the last same-category run walked, so a run is walked once however many of its
    // positions start candidates.
    std::uint32_t runMask = 0;
    std::size_t runEnd = 0;

    for (std::size_t s = 0; s < scalars.size(); ++s) {
        const Scalar& scalar = scalars[s];
        const std::size_t pos = scalar.offset;
        // No path ends here, for example inside a word with no shorter candidate, so a node
        // starting here could never be linked.
        if (ending.empty(pos)) continue;
        predecessors.clear();
        ending.forEach(pos, [&](int node) { predecessors.push_back(node); });

        if (unicode::isWhitespace(scalar.codePoint)) {
            // Passes the same nodes on to the offset after the space without making a new one. The
            // next word thus connects to the word before the space, and that word's own end stays
            // unchanged.
            for (const int node : predecessors) ending.append(pos + scalar.length, node);
            continue;
        }

        candidates.clear();
        found.clear();
        dictionary.system().appendEntries(text, pos, found);
        for (const auto& entry : found)
            candidates.push_back({static_cast<std::size_t>(entry.byteLength), entry.leftID, entry.rightID, entry.cost,
                                  entry.featureOffset, false});

        const JapaneseMecabDictionary::CharInfo info = dictionary.charInfo(scalar.codePoint);
        // Unknown words are proposed when the dictionary has nothing here, or when the category
        // asks for them regardless.
        if (found.empty() || info.invoke) {
            // One bit for the default category, kept to the low 18 bits. A type beyond them gives
            // 0, which matches no character, so the single-character fallback below applies.
            const std::uint32_t mask = info.charType < 32 ? (std::uint32_t{1} << info.charType) & 0x3FFFF : 0;
            const auto inCategory = [&](std::size_t k) {
                return (dictionary.charInfo(scalars[k].codePoint).categories & mask) != 0;
            };
            lengths.clear();
            // A one-character run and a length of 1 propose the same span; skipping the repeat
            // avoids identical nodes.
            const auto add = [&](std::size_t length) {
                if (std::find(lengths.begin(), lengths.end(), length) == lengths.end()) lengths.push_back(length);
            };
            if (info.group) {
                std::size_t end = s;
                // Positions only move forward, so with the same mask and s before runEnd this
                // position lies inside the run already walked. Walking it again from each position
                // would take quadratic time on a long run.
                if (mask != 0 && mask == runMask && s < runEnd) {
                    end = runEnd;
                } else {
                    while (end < scalars.size() && inCategory(end)) ++end;
                    runMask = mask;
                    runEnd = end;
                }
                const std::size_t bytes = end > s ? scalars[end - 1].offset + scalars[end - 1].length - pos : 0;
                if (bytes > 0) add(bytes);
            }
            // Proposes prefixes of one up to info.length characters and stops where the category
            // ends. With length 2, 漢字語 offers 漢 and 漢字 at its first character.
            for (std::size_t i = 1; i <= static_cast<std::size_t>(info.length); ++i) {
                const std::size_t k = s + i - 1;
                if (k >= scalars.size() || !inCategory(k)) break;
                add(scalars[k].offset + scalars[k].length - pos);
            }
            // Without a run or a length, the character alone is proposed, so that a path can still
            // pass it.
            if (lengths.empty()) add(scalar.length);

            // A category without a name takes the templates of "DEFAULT".
            const auto& names = dictionary.categoryNames();
            const auto type = static_cast<std::size_t>(info.charType);
            const std::string_view name = type < names.size() ? std::string_view(names[type]) : "DEFAULT";
            const std::vector<JapaneseMecabDictionary::Entry> templates =
                dictionary.unknown().entriesForExactKey(name);
            for (const std::size_t length : lengths)
                for (const auto& entry : templates)
                    candidates.push_back({length, entry.leftID, entry.rightID, entry.cost, entry.featureOffset, true});
        }

        for (const Candidate& candidate : candidates) {
            std::int64_t best = 0;
            int winner = -1;
            for (const int p : predecessors) {
                const Node& previous = nodes[static_cast<std::size_t>(p)];
                const std::int64_t total = candidate.cost + previous.cost +
                                           dictionary.connectionCost(previous.rightID, candidate.leftID);
                // The strict comparison keeps the earlier predecessor on a tie. The list is never
                // empty here, so a winner is always found.
                if (winner < 0 || total < best) {
                    best = total;
                    winner = p;
                }
            }
            const std::size_t end = pos + candidate.byteLength;
            // The type comes from the character at pos, for dictionary words as well as unknown
            // ones.
            nodes.push_back({pos, end, best, candidate.rightID, candidate.featureOffset, candidate.isUnknown,
                             info.charType, winner});
            ending.append(end, static_cast<int>(nodes.size() - 1));
        }
    }

    std::int64_t bestScore = 0;
    std::int64_t winner = -1;
    ending.forEach(text.size(), [&](int index) {
        // The start node reaches the end only when the text is all white space; ignoring it leaves
        // no winner and so no words.
        if (index == 0) return;
        const Node& node = nodes[static_cast<std::size_t>(index)];
        const std::int64_t score = node.cost + dictionary.connectionCost(node.rightID, 0);
        if (winner < 0 || score < bestScore) {
            bestScore = score;
            winner = index;
        }
    });
    if (winner < 0) return {};

    std::vector<const Node*> path;
    for (std::int64_t at = winner; at >= 1; at = nodes[static_cast<std::size_t>(at)].previous)
        path.push_back(&nodes[static_cast<std::size_t>(at)]);
    std::reverse(path.begin(), path.end());

    std::vector<Word> words;
    words.reserve(path.size());
    for (const Node* node : path) {
        Word word;
        word.surface = unicode::validUtf8(text.substr(node->start, node->end - node->start));
        // An unknown word's feature offset comes from the other dictionary and must not be looked
        // up in the system one, so its readings stay empty.
        if (!node->isUnknown) {
            JapaneseMecabDictionary::Feature feature =
                dictionary.system().feature(static_cast<std::uint32_t>(node->featureOffset));
            word.pron = std::move(feature.pron);
            word.kana = std::move(feature.kana);
        }
        word.charType = node->charType;
        word.isUnknown = node->isUnknown;
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace aurelon
