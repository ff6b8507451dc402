/*
 * Replaces one known phrase in a span with its abbreviation and keeps the surrounding words in
 * their original case. The search runs on a lower-cased copy, and the positions found there are
 * used to cut the original, which is why parse first asks same_layout whether both texts line up
 * byte for byte.
 */
#include "vori/itn/de/Whitelist.h"

#include <array>

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/de/Words.h"

namespace vori::itn::de::whitelist {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kWhitelist{{
    {"zum beispiel", "z.B."},
    {"das heißt", "d.h."},
    {"das heisst", "d.h."},
    {"und so weiter", "usw."},
    {"beziehungsweise", "bzw."},
    {"doktor", "Dr."},
    {"professor", "Prof."},
    {"mister", "Mr."},
    {"miss", "Ms."},
    {"misses", "Mrs."},
    {"nummer", "Nr."},
}};

// True when lower-casing keeps the byte length of every character, so byte positions found in
// the lower text are positions in the span text as well.
bool same_layout(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        // The lead byte of a UTF-8 character tells its length; the next line clips a character cut
        // short at the end of the text.
        std::size_t length = byte < 0x80 ? 1 : (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : 4;
        if (pos + length > text.size()) length = text.size() - pos;
        const std::string_view character = text.substr(pos, length);
        if (words::lower(character).size() != character.size()) return false;
        pos += length;
    }
    return true;
}

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const std::string_view original = words::trim(span);
    const std::string lowerText = words::lower(original);
    const std::string_view low = lowerText;
    // Without matching positions the original cannot be cut, so only a span that is a phrase as a
    // whole is replaced.
    if (!same_layout(original)) {
        for (const auto& [spoken, written] : kWhitelist) {
            if (low == spoken) return std::string(written);
        }
        return std::nullopt;
    }
    // Table order decides, not position in the span, and one call replaces one phrase.
    for (const auto& [spoken, written] : kWhitelist) {
        if (low == spoken) return std::string(written);
        // The space check keeps "miss" from matching the start of "misses".
        if (low.size() > spoken.size() && low.starts_with(spoken) && low[spoken.size()] == ' ') {
            return std::string(written) + " " + std::string(words::trim(original.substr(spoken.size())));
        }
        VOXTIL_GCC12_STRING_INSERT_BEGIN
        const std::string inner = " " + std::string(spoken) + " ";
        VOXTIL_GCC12_WARNINGS_END
        if (const std::size_t at = low.find(inner); at != std::string_view::npos) {
            // "Herr Doktor Weber" matches " doktor " at byte 4 and gives "Herr Dr. Weber"; the
            // spaces in the match are written anew.
            return std::string(original.substr(0, at)) + " " + std::string(written) + " " +
                   std::string(original.substr(at + inner.size()));
        }
        VOXTIL_GCC12_STRING_INSERT_BEGIN
        const std::string tail = " " + std::string(spoken);
        VOXTIL_GCC12_WARNINGS_END
        if (low.ends_with(tail)) {
            // "Herr Doktor" has 11 bytes and the tail 7, so the first 4 are kept: "Herr Dr."
            return std::string(original.substr(0, low.size() - tail.size())) + " " + std::string(written);
        }
    }
    return std::nullopt;
}

}  // namespace vori::itn::de::whitelist
