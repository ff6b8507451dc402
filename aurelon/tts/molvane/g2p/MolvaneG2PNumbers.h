#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/tts/molvane/MolvaneLanguage.h"
#include "aurelon/tts/molvane/g2p/MolvaneG2PData.h"

namespace aurelon {

// Reads a non-negative integer aloud as phoneme words for Hindi, French and Spanish. The words come
// from the language's number table of "molvane_g2p.json" (a key the table lacks reads as the empty
// word); these functions only pick the keys, their order and the few sound changes between words.
struct MolvaneG2PNumbers {
    MolvaneG2PNumbers() = delete;

    using Table = MolvaneG2PData::StringMap;

    // The reading as one string, words joined with one space; English reads as "". `before` is the
    // character before the number (or "#"), which the first Spanish word may soften after.
    static std::string read(std::uint64_t n, MolvaneLanguage language, const Table& table,
                            std::string_view before);

    // Crore, lakh and thousand, each count read recursively; 1..99 are one word.
    static std::vector<std::string> hindi(std::uint64_t n, const Table& table);
    // Milliards and millions ("œ̃" for a single one), a bare "thousand" for 1000..1999; at the top
    // level every word but the last loses its stress.
    static std::vector<std::string> french(std::uint64_t n, const Table& table, bool top);
    // Millions, thousands (the count shortened by spanishThousands), "100+" for 101..199.
    static std::vector<std::string> spanish(std::uint64_t n, const Table& table);
    // The count before "thousand": 21, 31, ..., 101 ... lose the final "o" of their last word.
    static std::vector<std::string> spanishThousands(std::uint64_t t, const Table& table);

    // The word without its primary and secondary stress marks.
    static std::string unstress(std::string_view word);
    // b, d and ɡ after a vowel or a consonant other than a nasal become β, ð and ɣ (d stays after l);
    // after a pause "#", a nasal or nothing they stay.
    static std::string soften(std::string_view word, std::string_view before);
    // Softens every word, the first after `before`, each later one after the last scalar of the one
    // before it (or after `fallback` when that word is empty).
    static std::vector<std::string> softened(std::vector<std::string> words, std::string_view before,
                                             std::string_view fallback);
};

}  // namespace aurelon
