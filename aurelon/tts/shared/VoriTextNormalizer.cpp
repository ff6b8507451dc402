/*
 * Wraps the C call vori_tn_fst so that callers pass and receive C++ strings. rewrite checks and
 * repairs the text, makes the call and frees the result; normalize builds on it and falls back to
 * the repaired input when there is no rewrite.
 */
#include "aurelon/tts/shared/VoriTextNormalizer.h"

#include <array>
#include <memory>

#include "platform/foundation/Unicode.h"
#include "vori.h"

namespace aurelon {
namespace {

namespace unicode = platform::foundation::unicode;

// Ordered as the Language enumerators, because both lookups convert between index and enumerator.
constexpr std::array<std::string_view, 7> kCodes = {"en", "zh", "ja", "fr", "es", "de", "hi"};

struct VoriString {
    void operator()(char* text) const { vori_free_string(text); }
};

}  // namespace

std::string_view VoriTextNormalizer::rawValue(Language language) {
    return kCodes[static_cast<std::size_t>(language)];
}

std::optional<VoriTextNormalizer::Language> VoriTextNormalizer::language(std::string_view rawValue) {
    for (std::size_t i = 0; i < kCodes.size(); ++i)
        if (kCodes[i] == rawValue) return static_cast<Language>(i);
    return std::nullopt;
}

std::optional<std::string> VoriTextNormalizer::rewrite(std::string_view text, Language language) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string valid = unicode::validUtf8(text);
    // Passing data() as a C string works because each code is a whole, NUL-terminated literal. The
    // unique_ptr returns the buffer to the library after the result has been copied.
    const std::unique_ptr<char, VoriString> result(vori_tn_fst(valid.c_str(), rawValue(language).data()));
    if (!result) return std::nullopt;
    return unicode::validUtf8(result.get());
}

std::string VoriTextNormalizer::normalize(std::string_view text, Language language) {
    if (auto rewritten = rewrite(text, language)) return std::move(*rewritten);
    return unicode::validUtf8(text);
}

}  // namespace aurelon
