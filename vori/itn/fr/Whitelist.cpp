/*
 * Replaces a span that is exactly a French title with its abbreviation, superscript letters
 * included, and gives no value for other text.
 */
#include "vori/itn/fr/Whitelist.h"

#include <unordered_map>

#include "vori/itn/de/Words.h"

namespace vori::itn::fr::whitelist {

std::optional<std::string> parse(std::string_view span) {
    static const std::unordered_map<std::string_view, std::string_view> titles{
        {"docteur", "D\u02B3"},
        {"docteures", "D\u02B3\u1D49\u02E2"},
        {"monsieur", "M."},
        {"messieurs", "MM."},
        {"madame", "M\u1D50\u1D49"},
        {"mesdames", "M\u1D50\u1D49\u02E2"},
        {"mademoiselle", "M\u02E1\u02E1\u1D49"},
        {"mademoiselles", "M\u02E1\u02E1\u1D49\u02E2"},
    };
    // The table's keys are lower case, so the span is lowered before the lookup; a title followed
    // by a name is not found.
    const std::string t = words::lower_trim(span);
    auto it = titles.find(t);
    if (it == titles.end()) return std::nullopt;
    return std::string(it->second);
}

}  // namespace vori::itn::fr::whitelist
