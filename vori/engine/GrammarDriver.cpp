/*
 * Turns written text into spoken text by running a classify grammar, parsing its tagged output
 * into tokens, and verbalizing each token. Long text is cut first, and each piece goes through
 * normalize_piece, whose results finish_normalization joins and spaces after the input. Token
 * candidates come from a recursive enumeration in continuation style: serialise_list picks an
 * order, serialise_from writes it, and a callback returning true stops everything. All levels
 * share one buffer, which each restores to its earlier length before returning.
 */
#include "vori/engine/GrammarDriver.h"

#include <algorithm>
#include <numeric>

#include "platform/foundation/Unicode.h"
#include "vori/engine/GrammarEngine.h"
#include "vori/engine/Text.h"

namespace vori::fst::driver {
namespace {

using Continuation = std::function<bool(std::string&)>;

// Declared ahead because the two serialisers call each other for nested lists.
bool serialise_list(const FieldList& fields, std::string& out, const Continuation& next);

// Serialises fields[order[index...]] after `out`, then hands the whole to `next`; returns true to
// stop the enumeration.
bool serialise_from(const FieldList& fields, const std::vector<std::size_t>& order, std::size_t index,
                    std::string& out, const Continuation& next) {
    // The buffer now holds this list in full plus everything written before it. For a nested list,
    // next closes the brace and continues with the enclosing list.
    if (index == order.size()) return next(out);
    const Field& field = fields[order[index]];
    const std::size_t mark = out.size();
    bool stop = false;
    switch (field.second.kind) {
        case Val::Kind::Str:
            out.append(field.first).append(": \"").append(field.second.str).append("\" ");
            stop = serialise_from(fields, order, index + 1, out, next);
            break;
        case Val::Kind::Marker:
            out.append(field.first).append(": true ");
            stop = serialise_from(fields, order, index + 1, out, next);
            break;
        case Val::Kind::Fields:
            out.append(" ").append(field.first).append(" { ");
            // The rest of this level runs inside the callback, once for each order of the nested
            // list. That is why later fields vary faster than earlier ones.
            stop = serialise_list(field.second.fields, out, [&](std::string& inner) {
                const std::size_t innerMark = inner.size();
                inner.append(" } ");
                const bool done = serialise_from(fields, order, index + 1, inner, next);
                inner.resize(innerMark);
                return done;
            });
            break;
    }
    // Restored on a stop as well, so the caller finds the buffer as it passed it and can write the
    // next order over the same prefix.
    out.resize(mark);
    return stop;
}

// Looks at the key alone and only at this list; lists nested inside it are still reordered.
bool has_preserve_order(const FieldList& fields) {
    return std::any_of(fields.begin(), fields.end(),
                       [](const Field& field) { return field.first == "preserve_order"; });
}

// An empty list has one order, so next still runs once. Positions are permuted rather than values,
// so two identical fields yield the same text twice.
bool serialise_list(const FieldList& fields, std::string& out, const Continuation& next) {
    std::vector<std::size_t> order(fields.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    if (has_preserve_order(fields)) return serialise_from(fields, order, 0, out, next);
    // next_permutation from the identity walks the orders in lexicographic order of positions.
    do {
        if (serialise_from(fields, order, 0, out, next)) return true;
    } while (std::next_permutation(order.begin(), order.end()));
    return false;
}

// Only the space character is collapsed, and the ends are not trimmed: two leading spaces become
// one.
std::string collapse_runs_of_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::vector<std::vector<std::size_t>> perms(std::size_t count) {
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::vector<std::vector<std::size_t>> out;
    // The first order is pushed before any step, so a count of 0 yields one empty order. The
    // result holds count factorial lists, 5040 of them for 7.
    do {
        out.push_back(order);
    } while (std::next_permutation(order.begin(), order.end()));
    return out;
}

// The string passed to candidate is the shared working buffer, valid only during the call; a
// caller that wants to keep it must copy it.
bool each_serialisation(const FieldList& fields, const std::function<bool(const std::string&)>& candidate) {
    std::string buffer;
    return serialise_list(fields, buffer, [&](std::string& whole) { return candidate(whole); });
}

std::vector<std::string> permute(const FieldList& fields) {
    std::vector<std::string> out;
    each_serialisation(fields, [&](const std::string& candidate) {
        out.push_back(candidate);
        // Never stops early, so every serialisation ends up in memory at once.
        return false;
    });
    return out;
}

std::optional<std::string> verbalize_token(const Grammar& verbalize, const Field& token) {
    // The token is wrapped in a list of one, so its own key and braces are part of the text the
    // grammar must accept.
    const FieldList single{token};
    std::optional<std::string> result;
    std::size_t tried = 0;
    each_serialisation(single, [&](const std::string& candidate) {
        result = engine::apply(verbalize, candidate);
        ++tried;
        // Counted after the try, so the last permitted candidate is still run. With eight freely
        // ordered fields in one list there are 40,320 orders, and the 5040 tried all begin with
        // the first field.
        return result.has_value() || tried >= kMaxCandidates;
    });
    return result;
}

std::string collapse_spaces(std::string_view text) {
    const std::string collapsed = collapse_runs_of_spaces(text);
    return std::string(trim(collapsed));
}

std::string align_punctuation(std::string_view text, std::string_view reference) {
    // Any white space of the input counts as a space here: the text has only spaces, and a line
    // break after a mark in the input must not glue the words on either side of it ("five.Line").
    std::u32string R;
    for (std::size_t pos = 0; pos < reference.size();) {
        const char32_t c = next_code_point(reference, pos);
        R.push_back(is_whitespace(c) ? U' ' : c);
    }
    // One element per code point. Edits below empty an element or append to it, never insert or
    // erase, so indexes into T stay valid throughout.
    std::vector<std::string> T;
    for (std::size_t pos = 0; pos < text.size();) {
        std::string element;
        append_utf8(element, next_code_point(text, pos));
        T.push_back(std::move(element));
    }
    const auto one = [](char32_t c) {
        std::string s;
        append_utf8(s, c);
        return s;
    };

    // Each mark gets its own pass from the start of both texts, pairing its occurrences from left
    // to right.
    for (char32_t m = 0x21; m <= 0x7E; ++m) {
        if (!is_ascii_punctuation(m)) continue;
        if (R.find(m) == std::u32string::npos) continue;
        const std::string mark = one(m);
        const auto inR = static_cast<std::size_t>(std::count(R.begin(), R.end(), m));
        const auto inT = static_cast<std::size_t>(std::count(T.begin(), T.end(), mark));
        // With equal counts the first mark in the text belongs to the first in the reference, and
        // so on, with no look at the neighbours.
        const bool equal = inR == inT;
        std::size_t i = 0;
        std::size_t o = 0;
        while (R.find(m, i) != std::u32string::npos) {
            while (o < T.size() && T[o] != mark) ++o;
            if (o >= T.size()) break;
            i = R.find(m, i);
            // With unequal counts a pair needs the same character on at least one side. For
            // reference "1,000 a, b" and text "one thousand a , b", the comma in 1,000 has
            // neighbours 1 and 0 and is passed over; the second comma matches by the space after
            // it.
            const bool valid = (o > 0 && i > 0 && T[o - 1] == one(R[i - 1])) ||
                               (o + 1 < T.size() && i + 1 < R.size() && T[o + 1] == one(R[i + 1]));
            if (!equal && !valid) {
                // Only the reference moves on; the same mark in the text is tried against the next
                // occurrence.
                ++i;
                continue;
            }
            if (i > 0 && o > 0) {
                if (T[o - 1] == " " && R[i - 1] != U' ') {
                    // Text "a , b" with reference "a, b" loses the space before the comma here and
                    // keeps the one after it.
                    T[o - 1].clear();
                } else if (T[o - 1] != " " && R[i - 1] == U' ') {
                    T[o - 1].push_back(' ');
                }
            }
            if (i + 1 < R.size() && o + 1 < T.size()) {
                if (T[o + 1] == " " && R[i + 1] != U' ') {
                    T[o + 1].clear();
                } else if (T[o + 1] != " " && R[i + 1] == U' ') {
                    // The space is attached to the mark itself, as the one above is attached to
                    // the element before the mark.
                    T[o].push_back(' ');
                }
            }
            ++o;
            ++i;
        }
    }
    std::string joined;
    joined.reserve(text.size() + 8);
    for (const auto& element : T) joined += element;
    // Emptied elements vanish in the join, and a space added beside an existing one is reduced to
    // one.
    return collapse_runs_of_spaces(joined);
}

// The order of steps matters: the post grammar sees marks still set off by the separator, then
// spaces before common marks are removed, and the alignment comes last so that it can restore
// those the input really has.
std::string finish_normalization(const std::vector<std::string>& spoken, const Grammar* post,
                                 std::string_view input, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < spoken.size(); ++i) {
        if (i > 0) joined.append(separator);
        joined.append(spoken[i]);
    }
    // Empty entries in spoken leave doubled separators, which disappear here when the separator is
    // a space.
    std::string text = collapse_spaces(joined);
    if (post != nullptr) {
        // A post grammar that does not accept the text leaves it as it was.
        if (auto processed = engine::apply(*post, text)) text = std::move(*processed);
    }
    for (const char* mark : {" .", " ,", " !", " ?", " ;", " :"}) {
        text = replace_all(text, mark, std::string_view(mark).substr(1));
    }
    std::string reference(input);
    // Done only when the text has no grave pairs itself; otherwise the marks in text and reference
    // would no longer correspond.
    if (reference.find("``") != std::string::npos && text.find("``") == std::string::npos) {
        reference = replace_all(reference, "``", "\"");
    }
    return align_punctuation(text, reference);
}

namespace {

bool starts_with_word_character(std::string_view text) {
    std::size_t pos = 0;
    if (text.empty()) return false;
    const char32_t c = next_code_point(text, pos);
    return platform::foundation::unicode::isLetter(c) || platform::foundation::unicode::isDecimalDigit(c);
}

bool ends_in_white_space(std::string_view text) {
    // Empty output counts as ending in white space, so no space is put at the very start.
    if (text.empty()) return true;
    // Steps back over UTF-8 continuation bytes to the lead byte, so the whole last character is
    // decoded; for a three-byte character that is two steps.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    return is_whitespace(next_code_point(text, pos));
}

}  // namespace

std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post,
                      std::string_view text, std::string_view separator) {
    // The limit is in bytes, not characters.
    if (text.size() <= kLongTextBytes) return normalize_piece(classify, verbalize, post, text, separator);
    // Read piece by piece, the white space between pieces kept byte for byte.
    const bool spaced = !separator.empty();
    const std::vector<TextPiece> pieces = cut_into_pieces(text, spaced);
    if (pieces.size() <= 1) return normalize_piece(classify, verbalize, post, text, separator);
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    // End of the input copied or read so far. Pieces must come in ascending order without overlap,
    // or the gap length computed from it would wrap around.
    std::size_t at = 0;
    bool previous_rewritten = false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const TextPiece& piece = pieces[i];
        const std::string_view written = text.substr(piece.begin, piece.end - piece.begin);
        std::string spoken = normalize_piece(classify, verbalize, post, written, separator);
        // Comparing the strings is the only sign that a piece was read aloud. A word cut in two
        // whose halves both come back unchanged is joined again without a space.
        const bool rewritten = spoken != written;
        // A word cut in two where the text has no space: where either side was read aloud, the two
        // readings are two words ("... nine" and "zero one ..." of a long run of digits).
        if (i > 0 && pieces[i - 1].within_word && spaced && (rewritten || previous_rewritten) &&
            !ends_in_white_space(out) && starts_with_word_character(spoken)) {
            out.push_back(' ');
        }
        out.append(text.substr(at, piece.begin - at));
        out += spoken;
        at = piece.end;
        previous_rewritten = rewritten;
    }
    // Keeps whatever follows the last piece.
    out.append(text.substr(at));
    return out;
}

std::string normalize_piece(const Grammar& classify, const Grammar& verbalize, const Grammar* post,
                            std::string_view text, std::string_view separator) {
    const auto path = engine::apply_labels(classify, text);
    // Input the classify grammar rejects comes back untouched, without even its spacing tidied.
    if (!path) return std::string(text);
    // The tagged text, and for each of its bytes how much of the input had been read when it was
    // written: a token's text is what was read since the token before it.
    std::string tagged;
    std::vector<std::size_t> read_before;
    tagged.reserve(path->size());
    read_before.reserve(path->size());
    std::size_t read = 0;
    for (const auto& [ilabel, olabel] : *path) {
        // Each nonzero input label stands for one byte, so read is a byte offset into text. It
        // moves before the output is recorded, so a byte written by the same arc counts the input
        // that arc read.
        if (ilabel != 0) ++read;
        if (olabel == 0) continue;
        tagged.push_back(static_cast<char>(olabel & 0xFF));
        read_before.push_back(read);
    }
    // A grammar that writes nothing, or bytes that are not text, has not read this text.
    if (tagged.empty() || !is_valid_utf8(tagged)) return std::string(text);

    TagParser parser(tagged);
    std::vector<std::size_t> ends;
    // ends runs parallel to tokens; each entry is used as the position in tagged just past that
    // token.
    const FieldList tokens = parser.fields(ends);
    std::vector<std::string> spoken;
    spoken.reserve(tokens.size() + 1);
    std::size_t token_begin = 0;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        // The input read by the time the token's last byte was written. For "23 5" with ends at 2
        // and 4, the second slice is " 5", which is trimmed to "5".
        const std::size_t token_end = ends[k] == 0 ? 0 : std::min(read_before[ends[k] - 1], text.size());
        if (auto said = verbalize_token(verbalize, tokens[k])) {
            spoken.push_back(std::move(*said));
        } else {
            // A token that cannot be said is kept as it was written, never dropped.
            spoken.emplace_back(trim(text.substr(token_begin, token_end - token_begin)));
        }
        // Never moves backwards, so input already assigned to a token is not taken again for a
        // later one.
        token_begin = std::max(token_begin, token_end);
    }
    // Whatever the tagged text holds after the last token it could read is kept as written too.
    const std::string_view rest = trim(text.substr(std::min(token_begin, text.size())));
    // If the last token ended after two bytes of "23 apples", "apples" is added here as a final
    // entry.
    if (!rest.empty()) spoken.emplace_back(rest);
    // The original text serves as the spacing reference, not the tagged one.
    return finish_normalization(spoken, post, text, separator);
}

}  // namespace vori::fst::driver
