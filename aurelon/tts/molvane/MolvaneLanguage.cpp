/*
 * Converts between languages and their codes through a single table, so the search by code and
 * rawValue() cannot disagree.
 */
#include "aurelon/tts/molvane/MolvaneLanguage.h"

#include <array>

namespace aurelon {

namespace {

// Indexed by enumerator value, so both must keep the same order: hindi is 2 and finds "hi".
constexpr std::array<std::string_view, 5> kRawValues{"en-us", "en-gb", "hi", "fr", "es"};

}  // namespace

std::optional<MolvaneLanguage> MolvaneLanguage::fromRawValue(std::string_view rawValue) {
    for (const MolvaneLanguage language : allCases())
        if (language.rawValue() == rawValue) return language;
    return std::nullopt;
}

const std::vector<MolvaneLanguage>& MolvaneLanguage::allCases() {
    static const std::vector<MolvaneLanguage> cases{americanEnglish, britishEnglish, hindi, french, spanish};
    return cases;
}

std::string_view MolvaneLanguage::rawValue() const {
    return kRawValues[static_cast<std::size_t>(value_)];
}

}  // namespace aurelon
