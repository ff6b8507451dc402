#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace aurelon {

// Turns written English into words ready for grapheme-to-phoneme conversion, in three stages:
// Roman-numeral list markers ("(ii)", "iv.") are spelled out; the text normalisation library's
// English grammar rewrites the text; and only where the library gives the text back as it was (or
// gives nothing), seven passes spell clock times with a.m./p.m., decades, decimals, ordinals,
// zero-led digit strings, years and plain numbers ("9:30 PM" becomes "nine thirty p m").
//
// Total: whatever cannot be read stays as written, and ill-formed UTF-8 comes back with each bad
// sequence as U+FFFD. Each stage is one pass over the text, so long texts take linear time.
struct EnglishTextNormalizer {
    EnglishTextNormalizer() = delete;

    // The library's English rewrite of a text: the rewritten text, or nothing for a NULL result.
    using LibraryRewrite = std::function<std::optional<std::string>(std::string_view text)>;

    static std::string normalizeForFrontend(std::string_view text);
    // As above with the library call replaced, so tests can drive each of its answers.
    static std::string normalizeForFrontend(std::string_view text, const LibraryRewrite& libraryRewrite);

    // The real library call: vori_tn_fst with "en" (see VoriTextNormalizer::rewrite).
    static std::optional<std::string> libraryRewrite(std::string_view text);
};

}  // namespace aurelon
