#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace aurelon {

// The languages Molvane speaks. The raw value is also the code under which the grapheme-to-phoneme
// data file keys its per-language tables, and "<" + code + ">" is the language's tag for the G2P model.
class MolvaneLanguage {
public:
    enum Case : int { americanEnglish, britishEnglish, hindi, french, spanish };

    constexpr MolvaneLanguage(Case value) : value_(value) {}

    // "en-us", "en-gb", "hi", "fr" or "es", matched exactly.
    static std::optional<MolvaneLanguage> fromRawValue(std::string_view rawValue);
    // The five languages in declaration order.
    static const std::vector<MolvaneLanguage>& allCases();

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    // American and British English, which go through the English front end rather than the text
    // phonemizer.
    constexpr bool isEnglish() const { return value_ == americanEnglish || value_ == britishEnglish; }

    constexpr bool operator==(const MolvaneLanguage& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

}  // namespace aurelon

template <>
struct std::hash<aurelon::MolvaneLanguage> {
    std::size_t operator()(const aurelon::MolvaneLanguage& language) const noexcept {
        return std::hash<int>()(static_cast<int>(language.value()));
    }
};
