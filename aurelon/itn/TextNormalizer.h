#pragma once

// The speech library's face of vori: calls the C interface with native strings, releases what it
// returns, and falls back to the caller's text when the library gives nothing. A text holding a NUL
// is not handed over (the library would read only the part before it): it comes back unchanged, and
// no rule is made or removed with one. Before English
// sentence rewriting it hides words such as "period" or "dash" that the sentence uses as ordinary
// words, so that the spoken-punctuation tagger leaves them alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aurelon {

class TextNormalizer {
public:
    TextNormalizer() = default;

    static TextNormalizer& shared();

    bool isNativeAvailable() const { return isNativeAvailable_; }
    bool isTnAvailable() const { return true; }

    // Spoken to written, the whole text as one span.
    std::string normalize(const std::string& text) const;
    // Written to spoken by the English rule chains.
    std::string tnNormalize(const std::string& text) const;
    std::string tnNormalizeSentence(const std::string& text) const;

    // Spoken to written, sentence by sentence span search, with ambiguous words masked.
    std::string normalizeSentence(const std::string& text) const;
    std::string normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const;
    std::string normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens,
                                  bool smallNumbersAsWords) const;

    // A recognition result with its text rewritten as normalizeSentence does; unchanged (metrics
    // included) when nothing changes. Works with any result type that has `text` and
    // `performanceMetrics` members, such as ASRResult.
    template <typename Result>
    Result normalize(const Result& result) const {
        auto rewritten = rewriteSentence(result.text);
        if (!rewritten || *rewritten == result.text) return result;
        Result copy = result;
        copy.text = std::move(*rewritten);
        copy.performanceMetrics.reset();
        return copy;
    }

    void addRule(const std::string& spoken, const std::string& written) const;
    bool removeRule(const std::string& spoken) const;
    void clearRules() const;
    std::int64_t ruleCount() const;

    std::optional<std::string> version() const;

    struct MaskResult {
        std::string masked;
        std::vector<std::pair<char32_t, std::string>> restore;  // placeholder -> word
    };

    // Exposed for tests; the sentence members use it.
    static MaskResult maskAmbiguousWords(std::string_view text);
    static std::string restore(std::string text, const MaskResult& mask);

private:
    // Mask, vori_normalize_sentence, restore; nothing when the library gives nothing.
    std::optional<std::string> rewriteSentence(const std::string& text) const;

    const bool isNativeAvailable_ = true;
};

}  // namespace aurelon
