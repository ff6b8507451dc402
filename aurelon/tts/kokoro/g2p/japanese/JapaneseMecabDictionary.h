#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation {
class MappedFile;
}

namespace aurelon {

// A compiled MeCab dictionary read in place: "sys.dic" (known words), "unk.dic" (unknown-word
// templates keyed by character-category name), "char.bin" (categories of every code point below
// U+FFFF) and "matrix.bin" (connection costs). The files are mapped, checked once for sizes that add
// up, and then read at fixed offsets for every lookup; only the category names are decoded. Every
// lookup stays inside its file whatever the bytes say: token indexes, feature offsets and trie units
// outside their sections are skipped.
//
// Immutable after construction: share it by reference between any number of readers.
class JapaneseMecabDictionary {
public:
    // A token record of a key that matched.
    struct Entry {
        int byteLength = 0;  // of the matched key
        int leftID = 0;
        int rightID = 0;
        int cost = 0;
        std::uint32_t featureOffset = 0;
        bool operator==(const Entry&) const = default;
    };
    // The first three columns of a feature string ("*" and missing columns are empty).
    struct Feature {
        std::string tag;
        std::string pron;  // katakana pronunciation
        std::string kana;  // kana reading
        bool operator==(const Feature&) const = default;
    };
    // One code point's category record.
    struct CharInfo {
        std::uint32_t categories = 0;  // bit k: member of category k
        int charType = 0;              // default category
        int length = 0;                // unknown-word length variants to propose
        bool group = false;            // propose the whole run of the category
        bool invoke = false;           // propose unknown words even where known words start
        bool operator==(const CharInfo&) const = default;
    };
    struct Match {
        std::uint32_t value = 0;
        std::size_t length = 0;
        bool operator==(const Match&) const = default;
    };

    // "sys.dic" or "unk.dic".
    class Lexicon {
    public:
        // Maps and checks the file (validateLexicon under its file name); read errors pass unchanged.
        explicit Lexicon(const std::filesystem::path& url);

        // Every key that is a prefix of bytes[from...], shortest first.
        std::vector<Match> commonPrefixSearch(std::string_view bytes, std::size_t from) const;
        // The token records of every prefix match, in match order, then record order.
        std::vector<Entry> entries(std::string_view bytes, std::size_t from) const;
        // The same, appended to `out` (the tokenizer reuses one buffer).
        void appendEntries(std::string_view bytes, std::size_t from, std::vector<Entry>& out) const;
        // The records of exactly this key (not of keys that are a prefix of it).
        std::vector<Entry> entriesForExactKey(std::string_view key) const;
        Feature feature(std::uint32_t offset) const;

        std::int64_t leftSize() const { return leftSize_; }
        std::int64_t rightSize() const { return rightSize_; }
        std::size_t tokenCount() const { return tokenCount_; }

    private:
        template <class Visit>
        void walk(std::string_view bytes, std::size_t from, Visit&& visit) const;

        std::shared_ptr<const platform::foundation::MappedFile> file_;
        const std::uint8_t* data_ = nullptr;
        std::size_t dartsUnits_ = 0;
        std::size_t tokensOffset_ = 0;
        std::size_t tokenCount_ = 0;
        std::size_t featuresOffset_ = 0;
        std::size_t featuresLength_ = 0;
        std::int64_t leftSize_ = 0;
        std::int64_t rightSize_ = 0;
    };

    // Reads "sys.dic", "unk.dic", "char.bin" and "matrix.bin" of the folder in that order; the first
    // bad file ends it with KokoroAneError::modelNotLoaded carrying the check's message.
    explicit JapaneseMecabDictionary(const std::filesystem::path& directory);

    const Lexicon& system() const { return system_; }
    const Lexicon& unknown() const { return unknown_; }
    const std::vector<std::string>& categoryNames() const { return categoryNames_; }
    int leftSize() const { return leftSize_; }
    int rightSize() const { return rightSize_; }

    // U+FFFF and above use the record of U+0000.
    CharInfo charInfo(char32_t scalar) const;
    // The matrix value for a word with left id `leftID` after one with right id `rightID`; 0 when
    // either id lies outside the matrix.
    int connectionCost(int rightID, int leftID) const {
        if (rightID < 0 || leftID < 0 || rightID >= leftSize_ || leftID >= rightSize_) return 0;
        const std::uint8_t* at = matrix_ + 4 + 2 * (static_cast<std::size_t>(rightID) +
                                                    static_cast<std::size_t>(leftSize_) * leftID);
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
    }

    // Checks one downloaded file by its name: the lexicon check for "sys.dic" and "unk.dic", the
    // category check for "char.bin", the matrix check for "matrix.bin", at least one byte for any
    // other name. Throws KokoroAneError::modelNotLoaded with the failed check's message.
    static void validateAsset(const std::string& name, const std::filesystem::path& file);
    static void validateLexicon(std::span<const std::uint8_t> bytes, const std::string& name);
    static void validateCharCategories(std::span<const std::uint8_t> bytes);
    static void validateConnectionMatrix(std::span<const std::uint8_t> bytes);

private:
    Lexicon system_;
    Lexicon unknown_;
    std::shared_ptr<const platform::foundation::MappedFile> charFile_;
    std::shared_ptr<const platform::foundation::MappedFile> matrixFile_;
    const std::uint8_t* charMap_ = nullptr;  // the category records
    const std::uint8_t* matrix_ = nullptr;
    std::vector<std::string> categoryNames_;
    int leftSize_ = 0;
    int rightSize_ = 0;
};

}  // namespace aurelon
