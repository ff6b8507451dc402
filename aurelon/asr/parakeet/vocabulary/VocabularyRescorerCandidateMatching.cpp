/*
 * Finds the vocabulary terms that resemble a transcript word, alone or together with the words
 * after it, and returns them best first. Queries take three shapes: the word itself, two or three
 * words glued without blanks, and phrases of two to four words. They go either to the BK-tree or
 * through a scan of all terms, and both routes filter through the same accept step. A term can
 * appear several times with different span lengths, as duplicates are not merged.
 */
#include <algorithm>
#include <cmath>

#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyText.h"

namespace aurelon {

using namespace vocabtext;

namespace {

// Similarity discounted by the length ratio, so a short word glued to its neighbour does not pass
// for a long term just because it is a part of it.
float lengthPenalisedSimilarity(const std::string& a, const std::string& b) {
    const auto countA = static_cast<float>(characterCount(a));
    const auto countB = static_cast<float>(characterCount(b));
    const float longer = std::max(countA, countB);
    // Two empty strings count as equal in length, which avoids dividing by zero.
    const float ratio = longer > 0 ? std::min(countA, countB) / longer : 1.0f;
    // The square root softens the discount: 4 characters against 9 scale the similarity by 2/3
    // rather than 4/9.
    return characterSimilarity(a, b) * std::sqrt(ratio);
}

}  // namespace

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized,
    float minSimilarity, std::optional<float> searchFloor) const {
    std::vector<CandidateMatch> candidates;
    if (normalizedWord.empty()) return candidates;

    auto accept = [&](const CustomVocabularyTerm& term, float similarity, std::int64_t spanLength) {
        // A term's own minimum replaces the caller's, whether it is lower or higher.
        const float threshold = term.minSimilarity.value_or(minSimilarity);
        if (similarity >= threshold) candidates.push_back({term, similarity, spanLength});
    };
    const bool hasNext = !adjacentNormalized.empty() && !adjacentNormalized[0].empty();
    const std::string pair = hasNext ? normalizedWord + adjacentNormalized[0] : std::string();
    // This implies hasNext, so pair is already filled when the triple is built from it.
    const bool hasTriple =
        adjacentNormalized.size() >= 2 && !adjacentNormalized[0].empty() && !adjacentNormalized[1].empty();
    const std::string triple = hasTriple ? pair + adjacentNormalized[1] : std::string();
    const bool tripleLongEnough = hasTriple && characterCount(triple) >= 6;
    // The argument must not exceed the number of adjacent words; both callers cap it by that size.
    auto phrase = [&](std::size_t following) {
        std::vector<std::string> words{normalizedWord};
        words.insert(words.end(), adjacentNormalized.begin(),
                     adjacentNormalized.begin() + static_cast<std::ptrdiff_t>(following));
        return joinWords(words);
    };

    if (useBKTree_ && bkTree_) {
        // searchFloor only widens the search, letting terms with a lower minimum of their own be
        // reached; accept still applies the real threshold. A floor above minSimilarity has no
        // effect.
        const float fraction = 1.0f - std::min(minSimilarity, searchFloor.value_or(minSimilarity));
        auto radius = [&](const std::string& query, std::int64_t cap) {
            // Counting at least three characters keeps very short queries from getting radius 0:
            // with fraction 0.5, one letter gets 1.5, cut to 1.
            const auto n = static_cast<float>(std::max<std::size_t>(characterCount(query), 3));
            return std::min(static_cast<std::int64_t>(fraction * n), cap);
        };
        for (const auto& found :
             bkTree_->search(normalizedWord, radius(normalizedWord, bkTreeMaxDistance_))) {
            accept(found.term, characterSimilarity(normalizedWord, found.normalizedText), 1);
        }
        if (hasNext) {
            for (const auto& found : bkTree_->search(pair, radius(pair, bkTreeMaxDistance_))) {
                accept(found.term, lengthPenalisedSimilarity(pair, found.normalizedText), 2);
            }
        }
        if (tripleLongEnough) {
            for (const auto& found : bkTree_->search(triple, radius(triple, bkTreeMaxDistance_))) {
                accept(found.term, lengthPenalisedSimilarity(triple, found.normalizedText), 3);
            }
        }
        if (!adjacentNormalized.empty()) {
            // Here i counts the words in the phrase, the first included, so two adjacent words
            // give phrases of 2 and 3.
            const std::size_t last = std::min<std::size_t>(adjacentNormalized.size(), 3) + 1;
            for (std::size_t i = 2; i <= last; ++i) {
                const std::string query = phrase(i - 1);
                for (const auto& found : bkTree_->search(query, radius(query, bkTreeMaxDistance_ + 1))) {
                    accept(found.term, characterSimilarity(query, found.normalizedText),
                           static_cast<std::int64_t>(i));
                }
            }
        }
    } else {
        for (const auto& term : vocabulary_.terms) {
            const std::string key = normalizeForSimilarity(term.text);
            if (key.empty()) continue;
            // One-word terms are compared with the word and the glued forms, longer terms only
            // with phrases, so a one-word phrase is not tried against them.
            if (splitWords(key).size() == 1) {
                accept(term, characterSimilarity(normalizedWord, key), 1);
                if (hasNext) accept(term, lengthPenalisedSimilarity(pair, key), 2);
                if (tripleLongEnough) accept(term, lengthPenalisedSimilarity(triple, key), 3);
            } else {
                const std::size_t following = std::min<std::size_t>(adjacentNormalized.size(), 3);
                // Unlike in the tree branch, i counts only the following words, hence the i + 1
                // for the span length.
                for (std::size_t i = 1; i <= following; ++i) {
                    accept(term, characterSimilarity(phrase(i), key), static_cast<std::int64_t>(i + 1));
                }
            }
        }
    }

    // At equal similarity the longer span comes first; full ties keep the order in which they were
    // found.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CandidateMatch& a, const CandidateMatch& b) {
                         if (a.similarity != b.similarity) return a.similarity > b.similarity;
                         return a.spanLength > b.spanLength;
                     });
    return candidates;
}

}  // namespace aurelon
