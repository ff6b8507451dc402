#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// Turns text into the models' token window: the text is normalised (compatibility decomposition,
// emoji and decorative symbols removed, fixed replacements, spacing and punctuation repaired), wrapped
// in language tags and read one Unicode scalar per token through the code-point table
// "unicode_indexer.json" (entry k is the id of scalar k).
class Supertonic3UnicodeProcessor {
public:
    struct Encoded {
        // Per text one row of 128 ids (zeros after the text).
        std::vector<std::vector<std::int64_t>> ids;
        // Per text one 1 × 128 row: 1.0 at the used positions, 0.0 after.
        std::vector<std::vector<float>> mask;
    };

    explicit Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer);

    // The text of "unicode_indexer.json": a JSON array of 64-bit signed integers. Anything else throws
    // Supertonic3Error::unicodeIndexerLoadFailed.
    static std::vector<std::int64_t> decodeIndexer(std::string_view json);

    const std::vector<std::int64_t>& indexer() const { return *indexer_; }

    // Throws Supertonic3Error::unsupportedLanguage for a code outside the list (compared exactly),
    // emptyText for a text with nothing left after normalisation, std::invalid_argument for lists of
    // different lengths. A scalar past the table gets the id -1; a tagged text longer than the window
    // is cut to its first 128 scalars with a warning.
    Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    // "<lang>" + the normalised text + "</lang>".
    static std::string preprocess(std::string_view text, std::string_view lang);
    // The number of Unicode scalars of preprocess(text, lang), as the window counts them.
    static std::size_t taggedScalarCount(std::string_view text, std::string_view lang);
    static std::vector<std::vector<float>> mask(const std::vector<std::int64_t>& lengths,
                                                std::int64_t maxLen);

private:
    // Shared, so copies of the processor (one per synthesizer) do not copy the table.
    std::shared_ptr<const std::vector<std::int64_t>> indexer_;
};

}  // namespace aurelon
