/*
 * Joins a vocabulary file to a CTC model pair by encoding each term with the tokenizer from the
 * models' own folder.
 */
#include <filesystem>

#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"

namespace aurelon {

std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(
    const std::string& path, CtcModelVariant ctcVariant) {
    const std::filesystem::path directory = CtcModels::defaultCacheDirectory(ctcVariant);
    // Loaded before the vocabulary, so missing models are reported first.
    CtcModels models = CtcModels::load(directory, ctcVariant);
    CustomVocabularyContext vocabulary = loadVocabularyFile(std::filesystem::absolute(path));
    const auto tokenizer = CtcTokenizer::load(directory);

    std::vector<CustomVocabularyTerm> terms;
    for (const auto& term : vocabulary.terms) {
        auto ids = tokenizer->encode(term.text);
        if (ids.empty()) continue;
        // Token ids given in the file are replaced, and its tokenIds dropped; weight, aliases and
        // similarity carry over.
        terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids),
                           term.minSimilarity);
    }
    vocabulary.terms = std::move(terms);
    return {std::move(vocabulary), std::move(models)};
}

}  // namespace aurelon
