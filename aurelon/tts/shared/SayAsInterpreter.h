#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace aurelon {

// Reads a short written item as English words by a class name, as the SSML say-as element asks:
// "characters" (or "spell-out"), "cardinal" (or "number"), "ordinal", "year", "digits", "date",
// "time" (clock times and durations), "telephone" and "fraction". The class is matched case-blind
// and trimmed. All number words come from the English spell-out ("twenty-one", "one hundred five").
//
// Total: content that cannot be read as its class comes back trimmed, and content of a class that
// is none of these (or a "year" without digits) comes back exactly as passed. Ill-formed UTF-8 is
// read with each bad sequence as U+FFFD, so the result is always valid UTF-8.
struct SayAsInterpreter {
    SayAsInterpreter() = delete;

    // `format` is read only by "date": "mdy" (the default), "dmy", "ymd", "md", "dm", "y", "m", "d".
    static std::string interpret(std::string_view content, std::string_view interpretAs,
                                 std::optional<std::string_view> format = std::nullopt);

    // "first" to "nineteenth" for 1 to 19, else the spelled number with its ordinal ending.
    static std::string ordinalWord(std::int64_t n);
    // The spelled number `words` of `number` turned into its ordinal: "twenty-one" becomes
    // "twenty-first", "one hundred" "one hundredth", "twenty" "twentieth". Negative numbers take "th".
    static std::string addOrdinalSuffix(std::string_view words, std::int64_t number);
};

}  // namespace aurelon
