#include "vori/engine/TextPieces.h"

#include <algorithm>
#include <string_view>

#include "platform/foundation/Unicode.h"
#include "vori/engine/Text.h"

namespace vori::fst::driver {
namespace {

namespace unicode = platform::foundation::unicode;

// Words around a soft cut that must all be plain.
constexpr std::size_t kPlainNeighbours = 3;

// A word longer than this is not a plain word, and only its ends are looked at.
constexpr std::size_t kLongestWordLooked = 256;

// A capitalised word shorter than this may be an abbreviation that reads the next word ("St",
// "Dr", "No", "Jan") or a Roman ordinal ("Ier"), so it never stands next to a soft cut.
constexpr std::size_t kShortestPlainCapitalised = 5;

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::u32string_view opening_marks() {
    return U"([{\"'\u201C\u2018\u00AB\u00BF\u00A1\u201E\u300C\u300E\uFF08";
}

std::u32string_view closing_marks() {
    return U")]}\"'\u201D\u2019\u00BB\u300D\u300F\uFF09";
}

// Marks that may follow a plain word inside a sentence.
std::u32string_view trailing_marks() {
    return U",;:!?\u2026";
}

bool is_one_of(char32_t c, std::u32string_view set) {
    return set.find(c) != std::u32string_view::npos;
}

bool is_sentence_mark(char32_t c) {
    return c == U'!' || c == U'?' || c == U'\u0964' || c == U'\u0965' || is_one_of(c, U"\u3002\uFF01\uFF1F");
}

bool is_full_width_stop(char32_t c) {
    return is_one_of(c, U"\u3002\uFF01\uFF1F");
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
    return out;
}

bool is_roman_only(std::u32string_view core, std::u32string_view letters) {
    for (char32_t c : core) {
        if (!is_one_of(c, letters)) return false;
    }
    return true;
}

// Letters (and their combining marks) only, with an apostrophe or hyphen allowed between letters;
// no capitals beyond the first, no capitalised short word, no Roman numeral.
bool is_plain_core(std::u32string_view core) {
    if (core.empty()) return false;
    std::size_t letters = 0;
    std::size_t capitals = 0;
    for (std::size_t i = 0; i < core.size(); ++i) {
        const char32_t c = core[i];
        if (unicode::isLetter(c)) {
            ++letters;
            if (unicode::isUppercaseLetter(c)) ++capitals;
            continue;
        }
        if (unicode::isMark(c) && i > 0) continue;
        const bool joiner = c == U'\'' || c == U'\u2019' || c == U'-';
        if (joiner && i > 0 && i + 1 < core.size() && unicode::isLetter(core[i - 1]) &&
            unicode::isLetter(core[i + 1])) {
            continue;
        }
        return false;
    }
    if (letters == 0 || capitals >= 2) return false;
    if (capitals == 1 && (!unicode::isUppercaseLetter(core.front()) || letters < kShortestPlainCapitalised)) {
        return false;
    }
    return !is_roman_only(core, U"ivx");
}

bool has_lowercase(std::u32string_view core) {
    for (char32_t c : core) {
        if (unicode::isLowercaseLetter(c)) return true;
    }
    return false;
}

std::u32string_view strip_opening(std::u32string_view word) {
    while (!word.empty() && is_one_of(word.front(), opening_marks())) word.remove_prefix(1);
    return word;
}

std::u32string_view strip_closing(std::u32string_view word) {
    while (!word.empty() && is_one_of(word.back(), closing_marks())) word.remove_suffix(1);
    return word;
}

// A word ending in full stops that is a word of its own rather than an abbreviation that could read
// on: at least two letters, some in lower case ("tickets.", but not "St.", "No.", "U.S.", "3.").
bool is_word_with_stop(std::u32string_view core) {
    while (!core.empty() && core.back() == U'.') core.remove_suffix(1);
    return core.size() >= 2 && is_plain_core(core) && has_lowercase(core);
}

bool is_plain_word(std::u32string_view word) {
    word = strip_closing(strip_opening(word));
    while (!word.empty() && is_one_of(word.back(), trailing_marks())) word.remove_suffix(1);
    word = strip_closing(word);
    if (!word.empty() && word.back() == U'.') return is_word_with_stop(word);
    return is_plain_core(word);
}

bool ends_sentence(std::u32string_view word) {
    word = strip_closing(word);
    if (word.empty()) return false;
    if (is_sentence_mark(word.back())) return true;
    if (word.back() != U'.') return false;
    return is_word_with_stop(strip_opening(word));
}

bool starts_sentence(std::u32string_view word) {
    word = strip_opening(word);
    if (word.empty()) return false;
    const char32_t first = word.front();
    return unicode::isLetter(first) && !unicode::isLowercaseLetter(first);
}

// What the white space between two words allows, in one byte per gap: a long text has many.
struct Gap {
    bool hard : 1 = false;          // a paragraph break or a sentence end
    bool line_break : 1 = false;    // holds a line break
    bool plain_around : 1 = false;  // safe for a soft cut
};

std::size_t line_breaks(std::string_view gap) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < gap.size();) {
        const char32_t c = next_code_point(gap, pos);
        if (c == U'\r' && pos < gap.size() && gap[pos] == '\n') continue;  // CR LF is one break
        if (c == U'\u2029')
            count += 2;
        else if (unicode::isNewline(c))
            ++count;
    }
    return count;
}

std::vector<Span> find_words(std::string_view text) {
    std::vector<Span> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t at = pos;
        const char32_t c = next_code_point(text, pos);
        if (is_whitespace(c)) continue;
        Span word{at, pos};
        while (pos < text.size()) {
            at = pos;
            if (is_whitespace(next_code_point(text, pos))) {
                pos = at;
                break;
            }
            word.end = pos;
        }
        words.push_back(word);
    }
    return words;
}

// Splits words of scripts written without spaces after their full stops ("。"), keeping closing
// brackets and quotes with the sentence they close; a stop before a digit is not split.
std::vector<Span> split_after_full_width_stops(std::string_view text, const std::vector<Span>& words,
                                               std::vector<bool>& joined_to_next) {
    std::vector<Span> out;
    joined_to_next.clear();
    for (const Span& word : words) {
        std::size_t start = word.begin;
        std::size_t pos = word.begin;
        while (pos < word.end) {
            const char32_t c = next_code_point(text.substr(0, word.end), pos);
            if (!is_full_width_stop(c)) continue;
            std::size_t cut = pos;
            while (cut < word.end) {
                std::size_t next = cut;
                if (!is_one_of(next_code_point(text.substr(0, word.end), next), closing_marks())) break;
                cut = next;
            }
            if (cut >= word.end) break;
            std::size_t peek = cut;
            if (unicode::isDecimalDigit(next_code_point(text.substr(0, word.end), peek))) continue;
            out.push_back({start, cut});
            joined_to_next.push_back(true);
            start = cut;
            pos = cut;
        }
        out.push_back({start, word.end});
        joined_to_next.push_back(false);
    }
    return out;
}

std::vector<TextPiece> sentence_pieces(std::string_view text, bool spaced, std::size_t max_piece);

// What a character is, for choosing where a word too long for one piece is cut.
enum class Kind : unsigned char { space, digit, mark, wide_letter, letter, punctuation };

bool is_wide_letter(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x3FFFF);
}

Kind kind_of(char32_t c) {
    if (is_whitespace(c)) return Kind::space;
    if (unicode::isDecimalDigit(c)) return Kind::digit;
    if (unicode::isMark(c)) return Kind::mark;
    if (is_wide_letter(c)) return Kind::wide_letter;
    if (unicode::isLetter(c)) return Kind::letter;
    return Kind::punctuation;
}

struct Point {
    std::size_t at;  // byte offset of the character
    Kind kind;
};

// How much a cut before character i of the points harms, 0 (white space) to 5 (before a mark).
int harm_of_cut(const std::vector<Point>& points, std::size_t i) {
    const Kind before = points[i - 1].kind;
    const Kind after = points[i].kind;
    if (before == Kind::space || after == Kind::space) return 0;
    if (after == Kind::mark) return 5;
    if (before == Kind::digit && after == Kind::digit) return 4;
    const auto digit_near = [&] {
        for (std::size_t k = i >= 2 ? i - 2 : 0; k < std::min(points.size(), i + 2); ++k) {
            if (points[k].kind == Kind::digit) return true;
        }
        return false;
    };
    if (before == Kind::punctuation && after != Kind::punctuation) {
        // A mark between digits belongs to a number (3.14, 1,000, 10:30).
        const bool in_number = after == Kind::digit && i >= 2 && points[i - 2].kind == Kind::digit;
        return in_number ? 3 : 1;
    }
    const bool wide = before == Kind::wide_letter || after == Kind::wide_letter;
    if (wide && (before == Kind::wide_letter || before == Kind::letter) &&
        (after == Kind::wide_letter || after == Kind::letter) && !digit_near()) {
        return 2;
    }
    return 3;
}

// Cuts [begin, end) into pieces of at most `most` bytes, each cut aimed at `target` bytes after the
// last; pieces keep no white space at their edges. Only the characters of one window are decoded at
// a time, and each window moves on by at least half the target, so the work is linear.
void cut_long_piece(std::string_view text, TextPiece piece, std::size_t target, std::size_t most,
                    std::vector<TextPiece>& out) {
    std::vector<Point> points;
    std::size_t start = piece.begin;
    while (piece.end - start > most) {
        points.clear();
        // The window: the characters up to `most` bytes on, and the one after it.
        for (std::size_t pos = start;
             pos < piece.end && (points.empty() || points.back().at - start <= most);) {
            const std::size_t at = pos;
            points.push_back({at, kind_of(next_code_point(text, pos))});
        }
        // Candidates: cuts leaving at least half the target behind and at most `most` bytes.
        int best_harm = 6;
        std::size_t best = 0;
        for (std::size_t i = 1; i < points.size() && points[i].at - start <= most; ++i) {
            if (points[i].at - start < target / 2) continue;
            const int harm = harm_of_cut(points, i);
            // The least harm; among equals the last one within the target, else the first beyond it.
            if (harm < best_harm || (harm == best_harm && points[i].at - start <= target)) {
                best_harm = harm;
                best = i;
            }
        }
        if (best == 0) break;
        std::size_t last = best;  // the piece ends before `last`, white space dropped
        while (last > 0 && points[last - 1].kind == Kind::space) --last;
        std::size_t next = points[best].at;
        while (next < piece.end) {
            std::size_t after = next;
            if (!is_whitespace(next_code_point(text, after))) break;
            next = after;
        }
        if (last == 0 || next >= piece.end) break;
        out.push_back({start, points[last].at, best_harm != 0});
        start = next;
    }
    out.push_back({start, piece.end, piece.within_word});
}

}  // namespace

std::vector<TextPiece> cut_into_pieces(std::string_view text, bool spaced, std::size_t max_piece,
                                       std::size_t most) {
    std::vector<TextPiece> pieces = sentence_pieces(text, spaced, max_piece);
    if (std::none_of(pieces.begin(), pieces.end(),
                     [&](const TextPiece& p) { return p.end - p.begin > most; })) {
        return pieces;
    }
    std::vector<TextPiece> out;
    out.reserve(pieces.size() + text.size() / max_piece);
    for (const TextPiece& piece : pieces) {
        if (piece.end - piece.begin > most)
            cut_long_piece(text, piece, std::min(max_piece, most), most, out);
        else
            out.push_back(piece);
    }
    return out;
}

namespace {

std::vector<TextPiece> sentence_pieces(std::string_view text, bool spaced, std::size_t max_piece) {
    std::vector<bool> joined;
    const std::vector<Span> words = split_after_full_width_stops(text, find_words(text), joined);
    if (words.empty()) return {};

    // What each word is, found once; the code points themselves are not kept.
    std::vector<bool> plain(words.size());
    std::vector<bool> ends(words.size());
    std::vector<bool> starts(words.size());
    std::u32string points;
    for (std::size_t k = 0; k < words.size(); ++k) {
        std::string_view word = text.substr(words[k].begin, words[k].end - words[k].begin);
        if (word.size() > kLongestWordLooked) {
            // Far too long for a plain word; only its ends can end or start a sentence.
            std::size_t tail = word.size() - kLongestWordLooked / 2;
            while (tail < word.size() && (static_cast<unsigned char>(word[tail]) & 0xC0) == 0x80) ++tail;
            std::size_t head = kLongestWordLooked / 2;
            while (head > 0 && (static_cast<unsigned char>(word[head]) & 0xC0) == 0x80) --head;
            plain[k] = false;
            ends[k] = ends_sentence(code_points(word.substr(tail)));
            starts[k] = starts_sentence(code_points(word.substr(0, head)));
            continue;
        }
        points = code_points(word);
        plain[k] = spaced && is_plain_word(points);
        ends[k] = ends_sentence(points);
        starts[k] = starts_sentence(points);
    }

    std::vector<Gap> gaps(words.size() - 1);
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
        Gap& gap = gaps[k];
        if (joined[k]) {
            gap.hard = true;  // after a full-width stop
            continue;
        }
        const std::size_t breaks = line_breaks(text.substr(words[k].end, words[k + 1].begin - words[k].end));
        gap.line_break = breaks > 0;
        gap.hard = breaks >= 2 || (ends[k] && (!spaced || starts[k + 1]));
        bool around = true;
        for (std::size_t i = 0; around && i < kPlainNeighbours; ++i) {
            if (k >= i && !plain[k - i]) around = false;
            if (k + 1 + i < words.size() && !plain[k + 1 + i]) around = false;
        }
        gap.plain_around = around;
    }

    std::vector<TextPiece> pieces;
    std::size_t first = 0;  // first word of the current sentence
    const auto cut_sentence = [&](std::size_t last) {
        // Gaps first..last-1 lie inside the sentence of words first..last.
        std::size_t begin = words[first].begin;
        const std::size_t end = words[last].end;
        std::size_t k = first;
        while (end - begin > max_piece) {
            std::size_t chosen = last;  // none
            std::size_t chosen_break = last;
            std::size_t after = last;
            for (; k < last; ++k) {
                const Gap& gap = gaps[k];
                if (!gap.plain_around) continue;
                if (words[k].end - begin > max_piece) {
                    after = k;
                    break;
                }
                chosen = k;
                if (gap.line_break) chosen_break = k;
            }
            if (chosen_break != last) chosen = chosen_break;
            if (chosen == last) chosen = after;
            if (chosen == last) break;
            pieces.push_back({begin, words[chosen].end});
            begin = words[chosen + 1].begin;
            k = chosen + 1;
        }
        pieces.push_back({begin, end});
    };
    for (std::size_t k = 0; k < gaps.size(); ++k) {
        if (!gaps[k].hard) continue;
        cut_sentence(k);
        first = k + 1;
    }
    cut_sentence(words.size() - 1);
    for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
        // After a full stop of a script without spaces, the next piece follows without white space.
        pieces[k].within_word = pieces[k].end == pieces[k + 1].begin;
    }
    return pieces;
}

}  // namespace
}  // namespace vori::fst::driver
