#include "aurelon/tts/pockettts/tessel/TesselTopLevelDomains.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/foundation/Unicode.h"

// The bytes of TesselTopLevelDomains.txt, put into the library's read-only data by the source that
// deps.cmake generates.
extern "C" __attribute__((visibility("hidden"))) const char aurelon_tessel_top_level_domains[];
extern "C" __attribute__((visibility("hidden"))) const char aurelon_tessel_top_level_domains_end[];

namespace aurelon::TesselTopLevelDomains {

namespace {

struct Table {
    std::unordered_set<std::string_view> names;
    std::size_t longest = 0;
};

// One name a line; "#" starts a comment line.
Table readTable() {
    const std::string_view data(
        aurelon_tessel_top_level_domains,
        static_cast<std::size_t>(aurelon_tessel_top_level_domains_end - aurelon_tessel_top_level_domains));
    Table table;
    table.names.reserve(2048);
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\n', start);
        if (end == data.npos) end = data.size();
        std::string_view line = data.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        table.names.insert(line);
        table.longest = std::max(table.longest, line.size());
    }
    return table;
}

const Table& table() {
    static const Table instance = readTable();
    return instance;
}

}  // namespace

const std::unordered_set<std::string_view>& all() {
    return table().names;
}

bool contains(std::u32string_view label) {
    const Table& names = table();
    // Full upper-casing never makes a label shorter, so a longer one cannot match (and a huge one
    // costs nothing here).
    if (label.empty() || label.size() > names.longest) return false;
    std::string upper;
    upper.reserve(label.size());
    const bool ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
    if (ascii) {
        for (const char32_t c : label) upper.push_back(c >= U'a' && c <= U'z' ? char(c - 0x20) : char(c));
    } else {
        // "ı" becomes "I", "ß" "SS", "ﬁ" "FI"; anything that stays beyond ASCII matches nothing.
        upper =
            platform::foundation::unicode::uppercased(platform::foundation::unicode::fromCodePoints(label));
        if (!std::all_of(upper.begin(), upper.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            return false;
    }
    return names.names.contains(upper);
}

}  // namespace aurelon::TesselTopLevelDomains
