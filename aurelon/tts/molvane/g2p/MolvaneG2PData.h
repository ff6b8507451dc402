#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aurelon/tts/molvane/MolvaneLanguage.h"

namespace aurelon {

// Everything the Molvane grapheme-to-phoneme converter knows apart from its neural model: the model's
// input and output vocabularies, the number words and the pronunciation lexicons of each language, as
// read from "molvane_g2p.json". Per-language tables are keyed by the language's code ("en-us", "en-gb",
// "hi", "fr", "es"); a language the file leaves out simply has no table. Loaded once, never changed.
struct MolvaneG2PData {
    // Hashes text so maps keyed by std::string are searched with a string_view without a copy.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>()(text);
        }
    };
    using StringMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

    struct Lexicon {
        // Word as written (case kept) to phonemes.
        StringMap words;
        // Word + TAB + left context + TAB + right context to phonemes; a context is one lower-cased
        // character or "#" for a boundary.
        StringMap inContext;
    };

    // "in" entries of exactly one Unicode scalar, by scalar; a later duplicate wins.
    std::unordered_map<char32_t, std::int32_t> inputs;
    // Every other "in" entry (the tags "<unk>", "<s1>", ..., empty entries, letters written with a
    // combining mark), by text.
    std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> specials;
    // "out" as read; id 0 is the blank of the model's output.
    std::vector<std::string> outputs;
    // Number words by language code and key ("7", "100", "thousand", ...).
    std::unordered_map<std::string, StringMap, TextHash, std::equal_to<>> numbers;
    std::unordered_map<std::string, Lexicon, TextHash, std::equal_to<>> lexicon;
    // For "en-us" and "en-gb" (when the file has their lexicon): the word table keyed by lower-cased
    // word. A key already lower-case supplies the value; otherwise the spelling that sorts first does.
    std::unordered_map<std::string, StringMap, TextHash, std::equal_to<>> englishLowercased;

    // The nine tags the input vocabulary must hold, in the order they are checked.
    static const std::vector<std::string>& requiredSymbols();

    // Reads and checks the file. Throws MolvaneError::corruptedModel named after the file's last path
    // component when it cannot be read, is not JSON (or nests deeper than the JSON depth limit), lacks a
    // member or holds one of the wrong type, or lacks a required tag (the first one missing is named).
    static MolvaneG2PData load(const std::filesystem::path& file);
    // The same for file content already in memory; `fileName` names the file in errors.
    static MolvaneG2PData parse(std::string_view json, const std::string& fileName);

    // The model input of one word: the language tag, the left context, "<s1>", the lower-cased word's
    // first 60 scalars, "<s2>", the right context. Anything the vocabulary lacks reads as "<unk>" (or 0
    // without one); a context is looked up only when it is exactly one scalar.
    std::vector<std::int32_t> row(MolvaneLanguage language, std::string_view before, std::string_view word,
                                  std::string_view after) const;
    // Greedy collapse of one row's output ids: an id is spelled when it differs from the one before
    // it, is not the blank and names an output; repeats count again after any other id.
    std::string decode(std::span<const std::int32_t> ids) const;
};

}  // namespace aurelon
