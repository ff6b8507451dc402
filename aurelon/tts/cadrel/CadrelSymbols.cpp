/*
 * Turns phoneme text into encoder ids: a table of code points, built on first use, fixes each id
 * by position, a map derived from it serves sequence, and intersperse then sets blanks around the
 * ids.
 */
#include "aurelon/tts/cadrel/CadrelSymbols.h"

#include "aurelon/tts/styletts2/StyleTTS2TextCleaner.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

const std::vector<char32_t>& CadrelSymbols::symbols() {
    static const std::vector<char32_t> table = [] {
        // The pad goes in first so that its index equals blankId, 0; anything inserted ahead of a
        // symbol shifts its id.
        std::vector<char32_t> out{U'_'};
        for (const std::string* part :
             {&StyleTTS2TextCleaner::punctuation(), &StyleTTS2TextCleaner::letters(),
              &StyleTTS2TextCleaner::ipaLetters()})
            for (const char32_t scalar : unicode::toCodePoints(*part)) out.push_back(scalar);
        return out;
    }();
    return table;
}

const std::unordered_map<char32_t, std::int32_t>& CadrelSymbols::scalarToID() {
    static const std::unordered_map<char32_t, std::int32_t> map = [] {
        std::unordered_map<char32_t, std::int32_t> out;
        const auto& table = symbols();
        // Assignment overwrites, which gives a repeated code point its last position; emplace
        // would keep the first.
        for (std::size_t k = 0; k < table.size(); ++k) out[table[k]] = static_cast<std::int32_t>(k);
        return out;
    }();
    return map;
}

std::vector<std::int32_t> CadrelSymbols::sequence(std::string_view text) {
    const auto& map = scalarToID();
    std::vector<std::int32_t> ids;
    for (const char32_t scalar : unicode::toCodePoints(text))
        if (const auto found = map.find(scalar); found != map.end()) ids.push_back(found->second);
    return ids;
}

std::vector<std::int32_t> CadrelSymbols::intersperse(std::span<const std::int32_t> ids) {
    // Every slot starts as a blank, so only odd slots are written: two ids land in slots 1 and 3
    // of 5.
    std::vector<std::int32_t> out(2 * ids.size() + 1, blankId);
    for (std::size_t k = 0; k < ids.size(); ++k) out[2 * k + 1] = ids[k];
    return out;
}

}  // namespace aurelon
