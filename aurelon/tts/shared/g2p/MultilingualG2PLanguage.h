#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// The languages of the multilingual grapheme-to-phoneme model, each with the code that tags a word
// for the network.
class MultilingualG2PLanguage {
public:
    enum Case : int {
        americanEnglish,      // "eng-us", Kokoro voices af, am
        britishEnglish,       // "eng-uk", bf, bm
        spanish,              // "spa", ef, em
        french,               // "fra", ff, fm
        hindi,                // "hin", hf, hm
        italian,              // "ita", if, im
        japanese,             // "jpn", jf, jm
        brazilianPortuguese,  // "por-bz", pf, pm
        mandarinChinese,      // "cmn", zf, zm
    };

    constexpr MultilingualG2PLanguage(Case value) : value_(value) {}

    // The language whose code is exactly `rawValue`.
    static std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view rawValue);
    // The language of a Kokoro voice, named by its first two characters (case-sensitive): "ff_siwis"
    // is French. Nothing for shorter identifiers and unknown prefixes.
    static std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);
    // The nine languages in declaration order.
    static const std::vector<MultilingualG2PLanguage>& allCases();

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    std::string_view charsiuCode() const { return rawValue(); }
    // "<" + code + ">: ", put before the word.
    std::string prefix() const;

    constexpr bool operator==(const MultilingualG2PLanguage& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

}  // namespace aurelon
