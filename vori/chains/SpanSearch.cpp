/*
 * Cuts a text into pre-tokens and rewrites it greedily from left to right. The walk asks for the
 * longest rewritable run at its current position, adjusts where that run ends, appends either the
 * rewrite or the single pre-token found there, and moves on past what it consumed. Runs reach the
 * scorer as text rebuilt from the pre-tokens, so spacing is normalised before a chain sees it. The
 * separator before a run is left out of that text and is added again when the run is appended to
 * the output.
 */
#include "vori/chains/SpanSearch.h"

#include <algorithm>

#include "vori/engine/Text.h"

namespace vori {
namespace {

constexpr std::u32string_view kEdgeMarks = U"!\"(),.:;?[]`{}\u2032\u2033";
// Apostrophe, section sign and en dash split a word but are not edge marks. Comma and point are
// edge marks only, so "1,000" and "3.50" stay whole while "25," loses its comma.
constexpr std::u32string_view kInnerMarks = U"!'()?[]{}\u00A7\u2013";
constexpr std::u32string_view kClosingMarks = U"!)?]}\u2013";

bool is_edge_mark(char32_t c) {
    return kEdgeMarks.find(c) != std::u32string_view::npos;
}
bool is_inner_mark(char32_t c) {
    return kInnerMarks.find(c) != std::u32string_view::npos;
}
bool is_closing_mark(char32_t c) {
    return kClosingMarks.find(c) != std::u32string_view::npos;
}

bool is_give_back_mark(std::string_view text) {
    return text == "," || text == "." || text == ":" || text == ";" || text == "!" || text == "?";
}

bool ends_with_ascii_digit(std::string_view text) {
    return !text.empty() && text.back() >= '0' && text.back() <= '9';
}

bool is_ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Needs non-empty text, since size() - 1 would wrap around. It steps back over UTF-8 continuation
// bytes, looking at four bytes at most, and decodes forward from there. If that decoding does not
// end exactly at the end of the text, the result is U+FFFD, which is no closing mark.
char32_t last_code_point(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) {
        --start;
    }
    std::size_t pos = start;
    const char32_t c = next_code_point(text, pos);
    return pos == text.size() ? c : 0xFFFD;
}

// One decoded character with the bytes it came from; the view points into the word, so pieces are
// copied byte for byte.
struct Char {
    char32_t code;
    std::string_view bytes;
};

}  // namespace

std::vector<Pretoken> pretokenize(std::string_view text) {
    std::vector<Pretoken> tokens;
    std::vector<Char> chars;
    bool firstWord = true;
    for (std::string_view word : split_whitespace(text)) {
        // The separator belongs to the first piece of the word only: emit clears it, so later
        // pieces count as attached. A run of white space of any length becomes one space.
        std::string pending = firstWord ? "" : " ";
        firstWord = false;
        chars.clear();
        for (std::size_t pos = 0; pos < word.size();) {
            const std::size_t start = pos;
            const char32_t c = next_code_point(word, pos);
            chars.push_back({c, word.substr(start, pos - start)});
        }
        const auto emit = [&](std::string_view piece) {
            tokens.push_back(Pretoken{std::string(piece), pending});
            pending.clear();
        };

        // A word made of marks alone has no core: ",.!" gives three pre-tokens, of which only the
        // comma can carry a space.
        if (std::all_of(chars.begin(), chars.end(), [](const Char& c) { return is_edge_mark(c.code); })) {
            for (const Char& c : chars) emit(c.bytes);
            continue;
        }
        std::size_t lead = 0;
        while (lead < chars.size() && is_edge_mark(chars[lead].code)) ++lead;
        std::size_t tail = chars.size();
        while (tail > lead && is_edge_mark(chars[tail - 1].code)) --tail;

        for (std::size_t i = 0; i < lead; ++i) emit(chars[i].bytes);

        // The core keeps its bytes contiguous, so pieces are byte ranges of the word.
        const auto offset = [&](std::size_t index) {
            // An index one past the last character has no bytes to point at, so it maps to the end
            // of the word. This happens when no edge mark follows the core.
            return index < chars.size() ? static_cast<std::size_t>(chars[index].bytes.data() - word.data())
                                        : word.size();
        };
        std::size_t pieceStart = lead;
        for (std::size_t i = lead; i < tail; ++i) {
            if (!is_inner_mark(chars[i].code)) continue;
            // Nothing lies between two neighbouring marks or before a mark that opens the core,
            // and pre-tokens must not be empty. "'tis" gives "'" and then "tis".
            if (i > pieceStart) emit(word.substr(offset(pieceStart), offset(i) - offset(pieceStart)));
            emit(chars[i].bytes);
            pieceStart = i + 1;
        }
        if (tail > pieceStart) emit(word.substr(offset(pieceStart), offset(tail) - offset(pieceStart)));

        for (std::size_t i = tail; i < chars.size(); ++i) emit(chars[i].bytes);
    }
    return tokens;
}

std::string span_text(const std::vector<Pretoken>& tokens, std::size_t begin, std::size_t end) {
    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
        // The first separator is dropped so that a span reads the same to the scorer wherever it
        // stands in the sentence.
        if (i > begin) out += tokens[i].space_before;
        out += tokens[i].text;
    }
    return out;
}

void push_detokenized(std::string& output, std::string_view separator, std::string_view text) {
    if (separator == " ") {
        output += separator;
        output += text;
        return;
    }
    // The emptiness test must come first because last_code_point needs at least one byte.
    if (!output.empty() && is_closing_mark(last_code_point(output)) && !text.empty() &&
        is_ascii_alphanumeric(text.front())) {
        output += ' ';
    }
    output += text;
}

std::optional<BestSpan> best_span(const std::vector<Pretoken>& tokens, std::size_t start, std::size_t limit,
                                  const Scorer& scorer) {
    // Goes from the longest span to the shortest and stops at the first real change, so the score
    // is never compared. A start at or past the limit gives nothing.
    for (std::size_t end = limit; end > start; --end) {
        const std::string span = span_text(tokens, start, end);
        auto result = scorer(span);
        if (!result) continue;
        // Judged on the trimmed rewrite: one that only adds outer spaces changes nothing.
        const std::string_view trimmed = trim(result->text);
        if (trimmed.empty() || trimmed == span) continue;
        return BestSpan{std::move(result->text), end, result->score};
    }
    return std::nullopt;
}

std::string sentence_walk(std::string_view text, std::size_t max_span, const Scorer& scorer,
                          WalkVariant variant, bool* rewritten) {
    // Set before the early return, so blank text reports false as well.
    if (rewritten != nullptr) *rewritten = false;
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return {};
    // Done before the cut, because a grave accent is an edge mark and a pair would otherwise
    // become two pre-tokens.
    const std::string unified =
        variant.unify_quotes ? replace_all(trimmed, "``", "\"") : std::string(trimmed);
    const std::vector<Pretoken> tokens = pretokenize(unified);
    const std::size_t n = tokens.size();
    // With a span of 0 the search would have no candidate, and every pre-token would just be
    // copied.
    const std::size_t span = std::max<std::size_t>(max_span, 1);

    std::string output;
    bool fullStop = false;
    std::size_t i = 0;
    while (i < n) {
        auto best = best_span(tokens, i, std::min(n, i + span), scorer);

        // A date followed by something that reads better with the date's last pre-token (a time or
        // an amount, say) gives that pre-token up.
        while (variant.date_check && best && best->end - i >= 2 && best->score == kDateScore) {
            const std::size_t end = best->end;
            bool yields = false;
            // Tries spans that start at the date's last pre-token and reach at least one past the
            // date. In "may 5 dollars" the date ends at 2, so "5 dollars" is tried; its 95 beats
            // 88 and the date yields.
            for (std::size_t e = end + 1; e <= std::min(n, end - 1 + span); ++e) {
                const auto result = scorer(span_text(tokens, end - 1, e));
                if (result && result->score > kDateScore) {
                    yields = true;
                    break;
                }
            }
            if (!yields) break;
            // The limit shrinks by one each round, so the loop ends. The shorter result may be a
            // date again and is then tested the same way; if nothing is left, the pre-token at i
            // is copied.
            best = best_span(tokens, i, end - 1, scorer);
        }

        if (!best) {
            const Pretoken& token = tokens[i];
            const bool attachedStop = token.space_before.empty() && token.text == ".";
            const bool nextAttachedStop =
                i + 1 < n && tokens[i + 1].space_before.empty() && tokens[i + 1].text == ".";
            // Drops one attached stop right after a rewrite that ended in one, so "etc." does not
            // become "etc..". If another attached stop follows, both are kept.
            if (!(fullStop && attachedStop && !nextAttachedStop)) {
                push_detokenized(output, token.space_before, token.text);
            }
            fullStop = false;
            ++i;
            continue;
        }

        // Trailing punctuation after a number goes back to the text when the rewrite does not need it.
        std::size_t end = best->end;
        // Keeping at least one pre-token makes the walk advance and keeps end - 2 in range. For
        // "25," the mark goes back if "25" alone gives the same rewrite; the next round then
        // copies it. At most one mark is returned, since the pre-token before it ends in a digit
        // and so is no mark.
        while (end - i >= 2 && tokens[end - 1].space_before.empty() &&
               is_give_back_mark(tokens[end - 1].text) && ends_with_ascii_digit(tokens[end - 2].text)) {
            const auto shorter = scorer(span_text(tokens, i, end - 1));
            if (!shorter || shorter->text != best->text) break;
            --end;
        }
        push_detokenized(output, tokens[i].space_before, best->text);
        if (rewritten != nullptr) *rewritten = true;
        fullStop = !best->text.empty() && best->text.back() == '.';
        i = end;
    }
    return output;
}

}  // namespace vori
