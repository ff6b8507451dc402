#include "vori/itn/fr/Word.h"

#include <unordered_map>

#include "vori/itn/de/Words.h"

namespace vori::itn::fr::word {

std::optional<std::string> parse(std::string_view span) {
    static const std::unordered_map<std::string_view, char> letters{
        {"a", 'A'},    {"bé", 'B'},    {"cé", 'C'}, {"dé", 'D'}, {"e", 'E'},   {"effe", 'F'},
        {"gé", 'G'},   {"hache", 'H'}, {"i", 'I'},  {"ji", 'J'}, {"ka", 'K'},  {"elle", 'L'},
        {"emme", 'M'}, {"enne", 'N'},  {"o", 'O'},  {"pé", 'P'}, {"ku", 'Q'},  {"erre", 'R'},
        {"esse", 'S'}, {"té", 'T'},    {"u", 'U'},  {"vé", 'V'}, {"ixe", 'X'}, {"zède", 'Z'},
    };
    const std::string t = words::lower_trim(span);
    const auto list = words::split_ws(t);
    if (list.size() < 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i + 1 < list.size() && list[i] == "double" && list[i + 1] == "vé") {
            out += 'W';
            ++i;
            continue;
        }
        if (i + 1 < list.size() && list[i] == "i" && list[i + 1] == "grec") {
            out += 'Y';
            ++i;
            continue;
        }
        auto it = letters.find(list[i]);
        if (it == letters.end()) return std::nullopt;
        out += it->second;
    }
    return out;
}

}  // namespace vori::itn::fr::word
