#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "aurelon/tts/molvane/MolvaneLanguage.h"

namespace aurelon {

class Repo;  // aurelon/shared/download/Repo.h

// The eight Molvane voices. The declaration order is the model's voice index.
class MolvaneVoice {
public:
    enum Case : int { afHeart, bfIsabella, amPuck, bmFable, hfAlpha, hmOmega, ffSiwis, emAlex };

    constexpr MolvaneVoice(Case value) : value_(value) {}

    // "af_heart", "bf_isabella", ... "em_alex", matched exactly.
    static std::optional<MolvaneVoice> fromRawValue(std::string_view rawValue);
    static const std::vector<MolvaneVoice>& allCases();

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    // The voice input of the models: the position in allCases().
    constexpr int index() const { return static_cast<int>(value_); }
    MolvaneLanguage language() const;
    // The British English voices, "bf_isabella" and "bm_fable".
    constexpr bool isBritish() const { return value_ == bfIsabella || value_ == bmFable; }

    constexpr bool operator==(const MolvaneVoice& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

// The model versions. Only 1.3 has the grapheme-to-phoneme converter and with it the voices that do
// not speak English; 1.0 is a single-voice model.
class MolvaneVersion {
public:
    enum Case : int { v10, v12, v13 };

    constexpr MolvaneVersion(Case value) : value_(value) {}

    // "1.0", "1.2" or "1.3", matched exactly.
    static std::optional<MolvaneVersion> fromRawValue(std::string_view rawValue);
    static const std::vector<MolvaneVersion>& allCases();

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    // The voices the version's models know, in voice order.
    const std::vector<MolvaneVoice>& voices() const;

    constexpr bool operator==(const MolvaneVersion& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

// The weight precision of the models, which picks the repository of a version.
class MolvaneVariant {
public:
    enum Case : int { int8, fp32 };

    constexpr MolvaneVariant(Case value) : value_(value) {}

    // "int8" or "fp32", matched exactly.
    static std::optional<MolvaneVariant> fromRawValue(std::string_view rawValue);
    static const std::vector<MolvaneVariant>& allCases();

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    // The raw value.
    std::string_view subdirectory() const { return rawValue(); }
    // The variant's repository of version 1.0.
    Repo repo() const;
    // The variant's repository of `version`.
    Repo repo(MolvaneVersion version) const;

    constexpr bool operator==(const MolvaneVariant& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

}  // namespace aurelon

template <>
struct std::hash<aurelon::MolvaneVoice> {
    std::size_t operator()(const aurelon::MolvaneVoice& voice) const noexcept {
        return std::hash<int>()(voice.index());
    }
};

template <>
struct std::hash<aurelon::MolvaneVersion> {
    std::size_t operator()(const aurelon::MolvaneVersion& version) const noexcept {
        return std::hash<int>()(static_cast<int>(version.value()));
    }
};

template <>
struct std::hash<aurelon::MolvaneVariant> {
    std::size_t operator()(const aurelon::MolvaneVariant& variant) const noexcept {
        return std::hash<int>()(static_cast<int>(variant.value()));
    }
};
