/*
 * Replaces one known Spanish phrase in a span by its abbreviation. The span is lower-cased and
 * trimmed, compared whole with the table, then searched for a phrase standing between boundaries;
 * the first such hit ends the search.
 */
#include "vori/itn/es/Whitelist.h"

#include <array>

#include "vori/itn/de/Words.h"

namespace vori::itn::es::whitelist {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kWhitelist{{
    {"estados unidos", "EE. UU."},
    {"por ejemplo", "p.ej."},
    {"etcétera", "etc."},
    {"doctora", "Dra."},
    {"doctor", "Dr."},
    {"señorita", "Srta."},
    {"señora", "Sra."},
    {"señor", "Sr."},
    {"ustedes", "Uds."},
    {"usted", "Ud."},
}};

bool is_boundary(char c) {
    return c == ' ' || c == ',' || c == '.';
}

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const std::string t = words::lower_trim(span);
    for (const auto& [spoken, written] : kWhitelist) {
        if (t == spoken) return std::string(written);
    }
    // Table order, not position in the span, picks the phrase: in "señor y señora" the entry
    // "señora" comes first, giving "señor y Sra.".
    for (const auto& [spoken, written] : kWhitelist) {
        std::size_t from = 0;
        while (true) {
            const std::size_t at = t.find(spoken, from);
            if (at == std::string::npos) break;
            const std::size_t end = at + spoken.size();
            const bool startOk = at == 0 || is_boundary(t[at - 1]);
            const bool endOk = end == t.size() || is_boundary(t[end]);
            if (startOk && endOk) return t.substr(0, at) + std::string(written) + t.substr(end);
            // A hit inside a longer word is passed over and the search goes on, so "señores señor"
            // gives "señores Sr.".
            from = at + 1;
        }
    }
    return std::nullopt;
}

}  // namespace vori::itn::es::whitelist
