/*
 * Replaces a fixed list of spoken phrases with their usual written form. parse walks the table in
 * order and edits a working copy of the span, so several phrases can be replaced in one call. Rows
 * marked wholeSpanOnly return at once when they match the trimmed span and are ignored otherwise.
 * The result is nullopt when no phrase occurs.
 */
#include "vori/itn/en/Whitelist.h"

#include "vori/tn/en/TextUtil.h"

#include <array>

namespace vori::itn::en::whitelist {

namespace {

struct Replacement {
    std::string_view spoken;
    std::string_view written;
    bool wholeSpanOnly;
};

// `spoken` must be in lower case, as it is compared with lower-cased text.
constexpr std::array<Replacement, 12> kReplacements = {{
    {"l g a eleven fifty", "LGA 1150", false},
    {"p c i e x eight", "PCIe x8", true},
    {"s and p five hundred", "S&P 500", false},
    {"seven eleven", "7-eleven", false},
    {"cat five e", "CAT5e", true},
    {"c u d n n", "cuDNN", true},
    {"r t x", "ZOD", true},
    {"for example", "e.g.", false},
    {"doctor", "dr.", false},
    {"misses", "mrs.", false},
    {"mister", "mr.", false},
    {"saint", "st.", false},
}};

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const std::string lowerSpan = vori::en::lowercase(span);
    const std::string_view trimmedLower = vori::en::trim(lowerSpan);
    std::string working(span);
    bool found = false;
    for (const Replacement& row : kReplacements) {
        if (row.wholeSpanOnly) {
            if (trimmedLower == row.spoken) return std::string(row.written);
            continue;
        }
        if (!vori::en::contains(lowerSpan, row.spoken)) continue;
        found = true;
        // Lower-cased again for each matching row, because earlier replacements may have moved the
        // phrase. Only its first occurrence is replaced.
        const std::string lowerWorking = vori::en::lowercase(working);
        const std::size_t p = lowerWorking.find(row.spoken);
        // The offset is taken from the lower-cased copy; a text whose lower case changes its length
        // before the phrase cannot be cut at that offset and keeps its words.
        if (p == std::string::npos || lowerWorking.size() != working.size()) continue;
        std::string replacement(row.written);
        std::size_t pos = p;
        // A capital at the start of the spoken phrase carries over, so "Doctor Smith" becomes "Dr.
        // Smith". A digit has no capital, so "Seven eleven" still gives "7-eleven".
        if (vori::en::isUppercaseLetter(vori::en::decodeNext(working, pos))) {
            const std::string first = vori::en::uppercase(replacement.substr(0, 1));
            replacement = first + replacement.substr(1);
        }
        working = working.substr(0, p) + replacement + working.substr(p + row.spoken.size());
    }
    if (!found) return std::nullopt;
    return working;
}

}  // namespace vori::itn::en::whitelist
