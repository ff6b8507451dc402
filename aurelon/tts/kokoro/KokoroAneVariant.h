#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

class Repo;  // aurelon/shared/download/Repo.h

// The language the Kokoro engine speaks, and with it the model repository, the default voice and the
// voices it offers.
class KokoroAneVariant {
public:
    enum Case : int { english, mandarin, japanese, spanish, french };

    constexpr KokoroAneVariant(Case value) : value_(value) {}

    // "english", "mandarin", "japanese", "spanish" or "french", matched exactly.
    static std::optional<KokoroAneVariant> fromRawValue(std::string_view rawValue);
    // The five variants in declaration order.
    static const std::vector<KokoroAneVariant>& allCases();

    constexpr Case value() const { return value_; }
    // Also the variant's name in messages.
    std::string_view rawValue() const;
    // The repository whose folder holds the stage models, vocabulary and voices; spanish and french
    // share the English one.
    Repo repo() const;
    const std::string& defaultVoice() const;
    // The voices a voiceNotFound error lists as available.
    const std::vector<std::string>& knownVoices() const;
    // Whether the voice files lie in a "voices/" folder of the repository folder (mandarin,
    // japanese) rather than at its top.
    bool useVoicesSubdir() const;

    constexpr bool operator==(const KokoroAneVariant& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

}  // namespace aurelon

template <>
struct std::hash<aurelon::KokoroAneVariant> {
    std::size_t operator()(const aurelon::KokoroAneVariant& variant) const noexcept {
        return std::hash<std::string_view>()(variant.rawValue());
    }
};
