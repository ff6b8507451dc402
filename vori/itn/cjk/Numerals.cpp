/*
 * Rewrites numbers spoken with numeral characters into ASCII digits inside a longer text, taking
 * what counts as a numeral and what a run is worth from the function pointers of a script. Each
 * rewriter decodes its source into code points, finds a candidate by index, reads it through
 * read_run, and builds a new string from untouched stretches and written numbers. An index marks
 * how far the source has already been copied, and it must only move forward, or text would be lost
 * or doubled. Nothing is kept between calls.
 */
#include "vori/itn/cjk/Numerals.h"

namespace vori::itn::cjk {

std::string format_with_commas(int64_t value) {
    const bool negative = value < 0;
    // Negating after the cast to unsigned keeps the lowest int64_t value well defined, since its
    // magnitude does not fit in int64_t.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const std::string digits = std::to_string(magnitude);
    std::string out = negative ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the count of digits still to write is a multiple of three: for
        // 1234567 that is at i = 1 (six left) and i = 4 (three left). The i > 0 test keeps 999
        // from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

bool is_written_digit(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'０' && c <= U'９');
}

// The rewriters pass the end of the text they have already dealt with as `floor`, so a run can't
// take back characters that were written out before.
std::size_t run_start_before(const NumeralScript& script, const CodePointText& text, std::size_t end,
                             std::size_t floor) {
    std::size_t start = end;
    while (start > floor && script.is_numeral(text[start - 1])) --start;
    return start;
}

std::size_t run_end_after(const NumeralScript& script, const CodePointText& text, std::size_t start) {
    std::size_t end = start;
    while (end < text.size() && script.is_numeral(text[end])) ++end;
    return end;
}

bool touches_written_digit(const CodePointText& text, std::size_t start, std::size_t end) {
    return (start > 0 && is_written_digit(text[start - 1])) ||
           (end < text.size() && is_written_digit(text[end]));
}

std::optional<int64_t> read_run(const NumeralScript& script, const CodePointText& text, std::size_t start,
                                std::size_t end) {
    // The neighbours are checked in the full text, because to_number sees only the cut-out run and
    // could not tell that a digit stands beside it.
    if (start >= end || touches_written_digit(text, start, end)) return std::nullopt;
    return script.to_number(std::u32string_view(text.codePoints()).substr(start, end - start));
}

std::string rewrite_runs(const NumeralScript& script, std::string_view source, RunWriter write) {
    const CodePointText text(source);
    std::string out;
    out.reserve(source.size());
    // Everything before `copied` is already in `out`. A run that `write` declines needs no copying
    // of its own: it goes out with the next append.
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!script.is_numeral(text[i])) {
            ++i;
            continue;
        }
        const std::size_t end = run_end_after(script, text, i);
        if (auto written = write(text, i, end)) {
            text.append(out, copied, i);
            out += *written;
            copied = end;
        }
        // Moves past the run even when it was declined, so that its tail is not offered as a run
        // of its own.
        i = end;
    }
    text.append(out, copied, text.size());
    return out;
}

std::string rewrite_after_marker(const NumeralScript& script, std::string_view source,
                                 std::u32string_view marker, RunWriter write) {
    const CodePointText text(source);
    std::string out;
    out.reserve(source.size());
    std::size_t copied = 0;
    std::size_t position = 0;
    while (true) {
        const std::size_t at = text.find(marker, position);
        if (at == CodePointText::npos) break;
        const std::size_t start = at + marker.size();
        const std::size_t end = run_end_after(script, text, start);
        // The search resumes after the run, before it is known whether the run gets written, so a
        // marker whose characters lie inside that run is not matched.
        position = end;
        if (end == start) continue;
        if (auto written = write(text, start, end)) {
            text.append(out, copied, start);
            out += *written;
            copied = end;
        }
    }
    text.append(out, copied, text.size());
    return out;
}

std::string rewrite_before_marker(const NumeralScript& script, std::string_view source,
                                  std::u32string_view marker,
                                  const std::function<bool(const CodePointText&, std::size_t)>& skip) {
    const CodePointText text(source);
    std::string out;
    out.reserve(source.size());
    // Serves as search start, copy start and floor at once. With j a numeral and the marker "Mj",
    // "bcMjcMj" gives "12Mj2Mj": the second run stops at the first marker's end instead of taking
    // in its j.
    std::size_t position = 0;
    while (true) {
        const std::size_t at = text.find(marker, position);
        if (at == CodePointText::npos) break;
        const std::size_t after = at + marker.size();
        const std::size_t start = run_start_before(script, text, at, position);
        if ((skip && skip(text, at)) || start == at) {
            text.append(out, position, after);
        } else {
            text.append(out, position, start);
            if (const auto value = read_run(script, text, start, at)) {
                out += std::to_string(*value);
            } else {
                text.append(out, start, at);
            }
            text.append(out, at, after);
        }
        position = after;
    }
    text.append(out, position, text.size());
    return out;
}

namespace {

// The decimal whose integer part starts at `start` and whose point word stands at `point`: every
// character between them is a numeral.
std::optional<std::pair<std::string, std::size_t>> decimalWithPoint(const NumeralScript& script,
                                                                    const DecimalWords& words,
                                                                    const CodePointText& text,
                                                                    std::size_t start, std::size_t point) {
    // Rejects a point that was never found (the index is the text's end) and one with no numeral
    // before it.
    if (point >= text.size() || point == start) return std::nullopt;
    const auto integer = read_run(script, text, start, point);
    if (!integer) return std::nullopt;
    std::string written = words.write_integer(*integer) + ".";
    std::size_t end = point + 1;
    // Digits are copied one by one, so zeros at the end of the decimal part survive, and a numeral
    // without a digit value, such as a unit, ends the decimal.
    for (; end < text.size() && script.digit_value(text[end]) >= 0; ++end) {
        written.push_back(static_cast<char>('0' + script.digit_value(text[end])));
    }
    // A point with no digit after it is left alone, as it may be plain punctuation.
    if (end == point + 1) return std::nullopt;
    return std::make_pair(std::move(written), end);
}

// The first point word or other non-numeral at or after `start`, or the end of the text.
std::size_t pointOrOther(const NumeralScript& script, const DecimalWords& words, const CodePointText& text,
                         std::size_t start) {
    // The point test comes before the numeral test, so a character that is both ends the integer
    // part.
    std::size_t at = start;
    while (at < text.size() && !words.is_point(text[at]) && script.is_numeral(text[at])) ++at;
    return at;
}

}  // namespace

std::optional<std::pair<std::string, std::size_t>> decimal_at(const NumeralScript& script,
                                                              const DecimalWords& words,
                                                              const CodePointText& text, std::size_t start) {
    const std::size_t point = pointOrOther(script, words, text, start);
    if (point < text.size() && !words.is_point(text[point])) return std::nullopt;
    return decimalWithPoint(script, words, text, start, point);
}

std::optional<std::pair<std::string, std::size_t>> decimal_at_start(const NumeralScript& script,
                                                                    const DecimalWords& words,
                                                                    std::string_view source) {
    const CodePointText text(source);
    auto found = decimal_at(script, words, text, 0);
    if (!found) return std::nullopt;
    // The index counts code points, while the caller holds UTF-8, so it is turned into a byte
    // offset.
    return std::make_pair(std::move(found->first), text.byteOffset(found->second));
}

std::string rewrite_decimals(const NumeralScript& script, const DecimalWords& words,
                             std::string_view source) {
    const CodePointText text(source);
    std::string out;
    out.reserve(source.size());
    // Every start from `scannedFrom` to `stop` meets its first point word or other non-numeral at
    // `stop`: the numerals of one run share it, so a long run is scanned once, not from each start.
    std::size_t scannedFrom = 1;
    // Together with `scannedFrom` at 1 this is an empty range, so the first start always triggers
    // a scan, whatever its index.
    std::size_t stop = 0;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t minus = words.minus_length(text, i);
        if (minus > 0 || script.is_numeral(text[i])) {
            const std::size_t start = i + minus;
            // The remembered `stop` holds only for starts inside the range. The check also ensures
            // start <= stop below, so the unsigned subtraction can't wrap.
            if (start < scannedFrom || start > stop) {
                scannedFrom = start;
                stop = pointOrOther(script, words, text, start);
            }
            // Only a point ends a decimal's integer part, and a longer integer part never reads.
            const bool point = stop < text.size() && words.is_point(text[stop]);
            // With a longest number of 3, "abcd.e" is skipped at a (four numerals before the
            // point) and read at b, which leaves the a in place before the decimal.
            if (point && stop - start <= script.longest_number) {
                if (auto found = decimalWithPoint(script, words, text, start, stop)) {
                    // Copies up to `i`, not `start`, so the minus word is dropped and the "-"
                    // takes its place.
                    text.append(out, copied, i);
                    if (minus > 0) out.push_back('-');
                    out += found->first;
                    copied = i = found->second;
                    continue;
                }
            }
        }
        // A minus word without a decimal after it is stepped over like any other character and
        // stays in the text.
        ++i;
    }
    text.append(out, copied, text.size());
    return out;
}

std::string rewrite_fractions(const NumeralScript& script, std::string_view source,
                              std::u32string_view marker, bool (*is_point)(char32_t c),
                              FractionLeadReader lead) {
    const CodePointText text(source);
    std::string out;
    out.reserve(source.size());
    std::size_t position = 0;
    while (true) {
        const std::size_t at = text.find(marker, position);
        if (at == CodePointText::npos) break;
        const std::size_t after = at + marker.size();
        // The denominator is spoken first, so it is the run before the marker, and the numerator
        // is the run after it.
        const std::size_t denominatorStart = run_start_before(script, text, at, position);
        const std::size_t numeratorEnd = run_end_after(script, text, after);
        const auto denominator = read_run(script, text, denominatorStart, at);
        const auto numerator = read_run(script, text, after, numeratorEnd);
        if (!denominator || !numerator) {
            // Copies only through the marker. The numerals after it stay available as the
            // denominator of a following marker.
            text.append(out, position, after);
            position = after;
            continue;
        }
        // The digits after a point belong to the numerator: left behind, 百分之三点五 would read 3/100
        // followed by a stray point and digit.
        std::string written = std::to_string(*numerator);
        std::size_t end = numeratorEnd;
        // The point is taken only when a digit follows; otherwise it stays in the text after the
        // fraction.
        if (end + 1 < text.size() && is_point(text[end]) && script.digit_value(text[end + 1]) >= 0) {
            written.push_back('.');
            for (++end; end < text.size() && script.digit_value(text[end]) >= 0; ++end) {
                written.push_back(static_cast<char>('0' + script.digit_value(text[end])));
            }
        }
        // The lead may move the start of the rewrite back to `position` at the furthest. For
        // "b+dofc" with the marker "of", a lead that reads b+ as a whole part returns the index of
        // b and "1 ", which gives "1 2/3".
        const FractionLead before = lead(text, position, denominatorStart);
        text.append(out, position, before.first);
        out += before.written + written + "/" + std::to_string(*denominator);
        position = end;
    }
    text.append(out, position, text.size());
    return out;
}

}  // namespace vori::itn::cjk
