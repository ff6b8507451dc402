/* vori: text normalisation with a flat C interface.
 *
 * Spoken-to-written ("twenty five dollars" -> "$25") for dictation, written-to-spoken
 * ("$25" -> "twenty five dollars") for speech synthesis, and process-wide custom spoken-to-written
 * rules.
 *
 * Conventions shared by every function:
 *   - Text arguments are NUL-terminated UTF-8. A NULL or invalid UTF-8 argument makes a text function
 *     return NULL (and makes vori_add_rule do nothing, vori_remove_rule return 0).
 *   - Every returned string is newly allocated and owned by the caller, who releases it exactly once
 *     with vori_free_string. vori_version is the exception: its string is static.
 *   - A flag argument is false when zero and true for any other value.
 *   - Failures inside the library never escape: a text function then returns NULL, vori_remove_rule
 *     and vori_rule_count return 0, vori_add_rule and vori_clear_rules do nothing.
 *   - Every function may be called from any thread at the same time.
 */
#ifndef VORI_H
#define VORI_H

#include <stdint.h>

#if defined(__GNUC__)
#define VORI_API __attribute__((visibility("default")))
#else
#define VORI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* English spoken-to-written rewrite of the whole text as one span. */
VORI_API char* vori_normalize(const char* text);

/* English spoken-to-written rewrite of a sentence, span by span (at most 16 words per span). */
VORI_API char* vori_normalize_sentence(const char* text);

/* As vori_normalize_sentence with options; max_span_tokens 0 means 16. */
VORI_API char* vori_normalize_sentence_with_options(const char* text, int32_t aviation_cardinals,
                                                    uint32_t max_span_tokens, int32_t second_never_ordinal);

/* Spoken-to-written rewrite of a sentence in a language: "fr", "de", "es", "hi", "ja", "zh" select
 * their rules; any other code selects the English rules with all four options. */
VORI_API char* vori_normalize_sentence_lang_with_options(const char* text, const char* language,
                                                         int32_t aviation_cardinals, uint32_t max_span_tokens,
                                                         int32_t second_never_ordinal,
                                                         int32_t small_numbers_as_words);

/* English written-to-spoken rewrite of the whole text by the rule chain. */
VORI_API char* vori_tn_normalize(const char* text);

/* English written-to-spoken rewrite of a sentence, span by span (at most 16 words per span). */
VORI_API char* vori_tn_normalize_sentence(const char* text);

/* Written-to-spoken rewrite by the embedded grammars of a language: "en", "de", "es", "fr", "hi",
 * "it", "ja" or "zh"; any other code gives NULL. A text the grammars cannot rewrite comes back as an
 * equal copy, and every part of a text they cannot read is kept as written: no word is ever lost.
 * Any length is accepted: a long text is read in pieces of at most 2048 bytes, cut at sentence ends,
 * white space or, failing those, the least harmful place, so that time and memory grow in proportion
 * to the length of the text; there is no limit on the length beyond the memory this needs. */
VORI_API char* vori_tn_fst(const char* text, const char* language);

/* Adds a custom spoken-to-written rule, or replaces the written form of the rule with the same key
 * (the spoken text lower-cased). Consulted first by the English, German, Spanish and French chains. */
VORI_API void vori_add_rule(const char* spoken, const char* written);

/* 1 when the rule with that key was removed, else 0. */
VORI_API int32_t vori_remove_rule(const char* spoken);

VORI_API void vori_clear_rules(void);

VORI_API uint32_t vori_rule_count(void);

/* Releases a string returned by a text function; NULL is ignored. */
VORI_API void vori_free_string(char* string);

/* "0.3.4"; static, never released. */
VORI_API const char* vori_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VORI_H */
