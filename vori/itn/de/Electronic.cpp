#include "vori/itn/de/Electronic.h"

#include <unordered_map>

#include "vori/itn/de/Words.h"

namespace vori::itn::de::electronic {

std::optional<std::string> parse(std::string_view span) {
    static const std::unordered_map<std::string_view, std::string_view> table{
        {"at", "@"},     {"punkt", "."},        {"doppelpunkt", ":"},
        {"slash", "/"},  {"bindestrich", "-"},  {"unterstrich", "_"},
        {"tilde", "~"},  {"fragezeichen", "?"}, {"gleichheitszeichen", "="},
        {"null", "0"},   {"eins", "1"},         {"eine", "1"},
        {"ein", "1"},    {"zwei", "2"},         {"drei", "3"},
        {"vier", "4"},   {"fünf", "5"},         {"sechs", "6"},
        {"sieben", "7"}, {"acht", "8"},         {"neun", "9"},
    };
    const std::string text = words::lower_trim(span);
    if (!words::contains(text, " at ") && !words::contains(text, "doppelpunkt") &&
        !words::contains(text, " punkt ")) {
        return std::nullopt;
    }
    const auto list = words::split_ws(text);
    if (list.size() <= 2) return std::nullopt;
    std::string out;
    for (std::string_view word : list) {
        auto it = table.find(word);
        out += it == table.end() ? word : it->second;
    }
    return out;
}

}  // namespace vori::itn::de::electronic
