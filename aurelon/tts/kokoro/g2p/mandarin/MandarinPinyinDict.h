#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The two pronunciation dictionaries of the Mandarin converter, read once from the Mandarin assets
// "pinyin_phrases.bin" (phrase → one tone-marked pinyin syllable per character) and
// "pinyin_single.bin" (code point → its readings, the first being the default). Both files are
// sequences of little-endian records without a header:
//   singles: code point (u32), reading count n (u8), n × (length L (u8), L bytes of UTF-8)
//   phrases: key length K (u16), K bytes of UTF-8 key, n (u8), n × (L (u8), L bytes of UTF-8)
// A key or code point that occurs again replaces the earlier record; zero readings store an empty list.
//
// A realistic dictionary has hundreds of thousands of phrases, so the maps keep every record in one
// block of bytes with an open-addressing index over it, not a node per phrase and a string per
// reading. Maps share their storage when copied; readings are views into it, valid while a map that
// holds it lives. Immutable once built; safe to read from any number of threads.
class MandarinPinyinDict {
public:
    // A part of a file that ends too early or holds invalid UTF-8 ("singles", "singles pinyin",
    // "singles pinyin payload", "singles pinyin utf8", "phrases", "phrases payload", "phrases utf8",
    // "phrases pinyin", "phrases pinyin payload", "phrases pinyin utf8").
    class LoadError : public Error {
    public:
        enum class Kind { truncated };
        // "Mandarin G2P dict <part> is truncated"
        static LoadError truncated(std::string part);
        Kind kind() const noexcept { return Kind::truncated; }
        const std::string& part() const noexcept { return part_; }

    private:
        explicit LoadError(std::string part);
        std::string part_;
    };

    // The readings of one entry, in file order.
    class Readings {
    public:
        class Iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = std::string_view;
            using difference_type = std::ptrdiff_t;
            using pointer = const std::string_view*;
            using reference = std::string_view;

            Iterator() = default;
            std::string_view operator*() const;
            Iterator& operator++();
            Iterator operator++(int);
            bool operator==(const Iterator& other) const { return left_ == other.left_; }

        private:
            friend class Readings;
            Iterator(const unsigned char* at, std::size_t left) : at_(at), left_(left) {}
            const unsigned char* at_ = nullptr;
            std::size_t left_ = 0;
        };

        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        // The first reading: the default. Precondition: not empty.
        std::string_view front() const { return *begin(); }
        // Walks from the first reading (lists are short).
        std::string_view operator[](std::size_t index) const;
        Iterator begin() const { return Iterator(first_, count_); }
        Iterator end() const { return Iterator(nullptr, 0); }
        std::vector<std::string> toVector() const;

    private:
        friend class MandarinPinyinDict;
        Readings(const unsigned char* first, std::size_t count) : first_(first), count_(count) {}
        const unsigned char* first_ = nullptr;
        std::size_t count_ = 0;
    };

    // Entries given in order (a later one replaces an earlier one with the same key); used by tests and
    // by callers that build a dictionary in memory. A key longer than 65,535 bytes, more than 255
    // readings or a reading longer than 255 bytes cannot be stored: std::invalid_argument.
    using PhraseEntries = std::vector<std::pair<std::string, std::vector<std::string>>>;
    using SingleEntries = std::vector<std::pair<std::uint32_t, std::vector<std::string>>>;

    // Phrase (two or more characters as written) → readings. Keys compare under canonical
    // equivalence: a compatibility ideograph finds the entry of the unified one it decomposes to.
    class PhraseMap {
    public:
        PhraseMap();
        explicit PhraseMap(const PhraseEntries& entries);
        std::optional<Readings> find(std::string_view phrase) const;
        bool contains(std::string_view phrase) const { return find(phrase).has_value(); }
        std::size_t size() const;
        bool empty() const { return size() == 0; }
        // Every entry once, in no particular order; keys in their canonical form.
        void forEach(const std::function<void(std::string_view key, Readings readings)>& visit) const;

        struct Storage;

    private:
        friend class MandarinPinyinDict;
        explicit PhraseMap(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}
        std::shared_ptr<const Storage> storage_;
    };

    // Unicode scalar value of a character → its readings. Code points are kept as the file gives them:
    // one outside Unicode is stored and never found by a character.
    class SingleMap {
    public:
        SingleMap();
        explicit SingleMap(const SingleEntries& entries);
        std::optional<Readings> find(std::uint32_t codePoint) const;
        bool contains(std::uint32_t codePoint) const { return find(codePoint).has_value(); }
        std::size_t size() const;
        bool empty() const { return size() == 0; }
        void forEach(const std::function<void(std::uint32_t codePoint, Readings readings)>& visit) const;

        struct Storage;

    private:
        friend class MandarinPinyinDict;
        explicit SingleMap(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}
        std::shared_ptr<const Storage> storage_;
    };

    // Empty maps; maxPhraseCharCount 1.
    MandarinPinyinDict();
    // Stores both maps; maxPhraseCharCount is the largest number of characters (grapheme clusters) of
    // a phrase key, at least 1.
    MandarinPinyinDict(PhraseMap phrases, SingleMap singles);

    // Reads and parses the singles file, then the phrases file. A file that cannot be read fails with
    // std::system_error before parsing; a malformed one with LoadError. Nothing partial is returned.
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL,
                                   const std::filesystem::path& phrasesURL);
    static SingleMap parseSingles(std::string_view bytes);
    static PhraseMap parsePhrases(std::string_view bytes);

    const PhraseMap& phrases() const { return phrases_; }
    const SingleMap& singles() const { return singles_; }
    std::int64_t maxPhraseCharCount() const { return maxPhraseCharCount_; }
    // The character counts that phrase keys of two or more characters have, longest first: a span of
    // text can only match a phrase of one of these lengths.
    const std::vector<std::size_t>& phraseCharCounts() const { return phraseCharCounts_; }

private:
    PhraseMap phrases_;
    SingleMap singles_;
    std::int64_t maxPhraseCharCount_ = 1;
    std::vector<std::size_t> phraseCharCounts_;
};

}  // namespace aurelon
