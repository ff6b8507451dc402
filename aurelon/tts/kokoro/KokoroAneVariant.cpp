/*
 * Answers questions about a language variant from constant tables indexed by the numeric value of
 * its case. The rows of table() and the voices in defaultVoice() must therefore stand in the order
 * of the enum, and a new case needs a row in both and a place in allCases(). fromRawValue() goes
 * the other way and searches allCases() by name.
 */
#include "aurelon/tts/kokoro/KokoroAneVariant.h"

#include <array>

#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/kokoro/KokoroAneConstants.h"

namespace aurelon {
namespace {

struct Entry {
    std::string_view rawValue;
    Repo::Case repo;
    // A function, not a list, so the voices are fetched when asked for and not when the table is
    // built.
    const std::vector<std::string>& (*knownVoices)();
    bool useVoicesSubdir;
};

const std::array<Entry, 5>& table() {
    // English, Spanish and French share one repository and use no voices subfolder; the other two
    // have a repository each.
    static const std::array<Entry, 5> entries{{
        {"english", Repo::kokoroAne, &KokoroAneConstants::englishVoices, false},
        {"mandarin", Repo::kokoroAneZh, &KokoroAneConstants::mandarinVoices, true},
        {"japanese", Repo::kokoroAneJa, &KokoroAneConstants::japaneseVoices, true},
        {"spanish", Repo::kokoroAne, &KokoroAneConstants::spanishVoices, false},
        {"french", Repo::kokoroAne, &KokoroAneConstants::frenchVoices, false},
    }};
    return entries;
}

const Entry& entry(KokoroAneVariant::Case value) {
    // The index is not checked, so each case value needs its row.
    return table()[static_cast<std::size_t>(value)];
}

}  // namespace

std::optional<KokoroAneVariant> KokoroAneVariant::fromRawValue(std::string_view rawValue) {
    // The match is exact, so "English" with a capital finds nothing.
    for (const KokoroAneVariant variant : allCases())
        if (variant.rawValue() == rawValue) return variant;
    return std::nullopt;
}

const std::vector<KokoroAneVariant>& KokoroAneVariant::allCases() {
    static const std::vector<KokoroAneVariant> cases{english, mandarin, japanese, spanish, french};
    return cases;
}

std::string_view KokoroAneVariant::rawValue() const {
    return entry(value_).rawValue;
}

Repo KokoroAneVariant::repo() const {
    return entry(value_).repo;
}

const std::string& KokoroAneVariant::defaultVoice() const {
    // Static, so the returned reference stays valid after the call.
    static const std::array<std::string, 5> voices{std::string(KokoroAneConstants::defaultVoice),
                                                   std::string(KokoroAneConstants::defaultVoiceMandarin),
                                                   std::string(KokoroAneConstants::defaultVoiceJapanese),
                                                   std::string(KokoroAneConstants::defaultVoiceSpanish),
                                                   std::string(KokoroAneConstants::defaultVoiceFrench)};
    return voices[static_cast<std::size_t>(value_)];
}

const std::vector<std::string>& KokoroAneVariant::knownVoices() const {
    return entry(value_).knownVoices();
}

bool KokoroAneVariant::useVoicesSubdir() const {
    return entry(value_).useVoicesSubdir;
}

}  // namespace aurelon
