/*
 * Implements the exported C functions as a thin shell over the normalising chains: arguments are
 * checked, a C++ operation runs, and its text is copied into malloc memory that the caller owns.
 * Text operations go through contain, which turns a refused argument or an exception into NULL;
 * the rule functions hold their own try blocks because they return a number or nothing. The three
 * sentence functions meet in one helper and differ in the language and options they pass. Rules
 * taught here go into a process-wide list, so they can change the result of later calls on other
 * threads too.
 */
#include "vori/api/Interface.h"

#include <cstdlib>
#include <cstring>

#include "vori.h"
#include "vori/chains/CustomRules.h"
#include "vori/chains/ItnChains.h"
#include "vori/chains/TnChains.h"
#include "vori/engine/Text.h"

namespace vori::api {
namespace {

// Runs one text operation with everything that can go wrong inside it turned into NULL.
template <typename Operation>
char* contain(Operation&& operation) noexcept {
    // The function is noexcept, so an exception leaving this block would end the process. The
    // catch-all also covers failed allocations and thrown types that do not derive from
    // std::exception.
    try {
        std::optional<std::string> result = operation();
        // No value means a refused argument. An empty string is a value and comes back as an
        // allocated "", so the two stay distinct for the caller.
        if (!result) return nullptr;
        return to_c_string(*result);
    } catch (...) {
        return nullptr;
    }
}

// Any non-zero value counts as true, so -1 or 2 turns an option on just as 1 does.
bool flag(int32_t value) {
    return value != 0;
}

NormalizeOptions options_from(int32_t aviation_cardinals, uint32_t max_span_tokens,
                              int32_t second_never_ordinal, int32_t small_numbers_as_words) {
    NormalizeOptions options;
    // Zero keeps the default that NormalizeOptions starts with, while 5 replaces it by 5. The
    // flags below have no such "unset" value: their 0 overwrites the default with false.
    if (max_span_tokens != 0) options.max_span_tokens = max_span_tokens;
    options.aviation_cardinals = flag(aviation_cardinals);
    options.second_never_ordinal = flag(second_never_ordinal);
    options.small_numbers_as_words = flag(small_numbers_as_words);
    return options;
}

// The language is checked like the text, so a NULL language gives NULL instead of falling back to
// English.
char* sentence(const char* text, const char* language, const NormalizeOptions& options) noexcept {
    return contain([&]() -> std::optional<std::string> {
        const auto input = text_argument(text);
        const auto code = text_argument(language);
        if (!input || !code) return std::nullopt;
        return normalize_sentence_lang_with_options(*input, *code, options);
    });
}

}  // namespace

std::optional<std::string_view> text_argument(const char* argument) {
    if (argument == nullptr) return std::nullopt;
    // The view borrows the caller's bytes up to the first NUL, so the argument must outlive every
    // use of the result.
    const std::string_view text(argument);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

char* to_c_string(std::string_view text) noexcept {
    if (text.find('\0') != std::string_view::npos) return nullptr;
    // The extra byte holds the terminator, which a string_view does not promise to have; "abc"
    // takes 4 bytes and "" takes 1. The memory must come from malloc because vori_free_string
    // releases it with free.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

char* tn_fst(const char* text, const char* language, fst::GrammarLibrary& grammars) noexcept {
    return contain([&]() -> std::optional<std::string> {
        const auto input = text_argument(text);
        const auto code = text_argument(language);
        if (!input || !code) return std::nullopt;
        return grammars.normalize_lang(*input, *code);
    });
}

}  // namespace vori::api

using vori::api::contain;
using vori::api::text_argument;

extern "C" {

char* vori_normalize(const char* text) {
    return contain([&]() -> std::optional<std::string> {
        const auto input = text_argument(text);
        if (!input) return std::nullopt;
        return vori::normalize_inner(*input, false);
    });
}

char* vori_normalize_sentence(const char* text) {
    return vori::api::sentence(text, "en", vori::NormalizeOptions{});
}

char* vori_normalize_sentence_with_options(const char* text, int32_t aviation_cardinals,
                                           uint32_t max_span_tokens, int32_t second_never_ordinal) {
    // The last 0 switches small_numbers_as_words off, as this signature has no argument for it.
    return vori::api::sentence(
        text, "en", vori::api::options_from(aviation_cardinals, max_span_tokens, second_never_ordinal, 0));
}

char* vori_normalize_sentence_lang_with_options(const char* text, const char* language,
                                                int32_t aviation_cardinals, uint32_t max_span_tokens,
                                                int32_t second_never_ordinal,
                                                int32_t small_numbers_as_words) {
    return vori::api::sentence(text, language,
                               vori::api::options_from(aviation_cardinals, max_span_tokens,
                                                       second_never_ordinal, small_numbers_as_words));
}

char* vori_tn_normalize(const char* text) {
    return contain([&]() -> std::optional<std::string> {
        const auto input = text_argument(text);
        if (!input) return std::nullopt;
        return vori::tn_normalize(*input);
    });
}

char* vori_tn_normalize_sentence(const char* text) {
    return contain([&]() -> std::optional<std::string> {
        const auto input = text_argument(text);
        if (!input) return std::nullopt;
        return vori::tn_normalize_sentence_with_max_span(*input, vori::kDefaultMaxSpanTokens);
    });
}

char* vori_tn_fst(const char* text, const char* language) {
    // embedded() is evaluated before tn_fst is entered, so an exception from it would escape the
    // containment there; this outer block catches it.
    try {
        return vori::api::tn_fst(text, language, vori::fst::GrammarLibrary::embedded());
    } catch (...) {
        return nullptr;
    }
}

void vori_add_rule(const char* spoken, const char* written) {
    try {
        const auto key = text_argument(spoken);
        const auto value = text_argument(written);
        // A refused argument leaves the list unchanged, and the void return gives the caller no
        // sign of it.
        if (!key || !value) return;
        vori::custom_rules::add_rule(*key, *value);
    } catch (...) {
    }
}

int32_t vori_remove_rule(const char* spoken) {
    try {
        const auto key = text_argument(spoken);
        if (!key) return 0;
        // 1 means a rule was removed; 0 stands for no match, a refused argument or a failure
        // alike.
        return vori::custom_rules::remove_rule(*key) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void vori_clear_rules(void) {
    try {
        vori::custom_rules::clear_rules();
    } catch (...) {
    }
}

uint32_t vori_rule_count(void) {
    try {
        const std::size_t count = vori::custom_rules::rule_count();
        // More rules than the interface can count is reported as the most it can.
        return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    } catch (...) {
        return 0;
    }
}

void vori_free_string(char* string) {
    // free ignores NULL, so a failed result may be passed here unchecked.
    std::free(string);
}

const char* vori_version(void) {
    // This points to a constant, not to malloc memory, so it must not go to vori_free_string.
    return vori::api::kVersion;
}

}  // extern "C"
