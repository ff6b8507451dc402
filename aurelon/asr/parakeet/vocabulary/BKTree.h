#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"

namespace aurelon {

// A metric tree over edit distance holding vocabulary terms by their lower-cased text; a search
// visits only the branches the triangle inequality leaves open. Immutable; copies share the nodes.
class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::int64_t distance = 0;
    };

    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every stored term whose distance from the lower-cased query is at most `maxDistance`, in no
    // particular order.
    std::vector<SearchResult> search(const std::string& query, std::int64_t maxDistance) const;

    bool isEmpty() const { return root_ == nullptr; }
    std::int64_t count() const { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::vector<std::string> characters;  // of normalizedText, for the distance computations
        std::map<std::int64_t, std::unique_ptr<Node>> children;
    };
    struct Entry {
        const CustomVocabularyTerm* term;
        std::vector<std::string> characters;
    };
    static std::unique_ptr<Node> build(std::vector<Entry> entries);

    std::shared_ptr<const Node> root_;
    std::int64_t termCount_ = 0;
};

}  // namespace aurelon
