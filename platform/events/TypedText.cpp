#include "platform/events/TypedText.h"

namespace platform::events {

std::vector<std::uint32_t> utf8CodePoints(std::string_view text, bool replaceMalformed) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80           ? 1
                           : (lead >> 5) == 0x6  ? 2
                           : (lead >> 4) == 0xe  ? 3
                           : (lead >> 3) == 0x1e ? 4
                                                 : 0;
        bool valid = length != 0 && i + static_cast<std::size_t>(length) <= text.size();
        std::uint32_t cp = 0;
        if (valid) {
            cp = length == 1 ? lead : lead & (0x7f >> length);
            for (int k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
                if ((next & 0xc0) != 0x80) valid = false;
                cp = (cp << 6) | (next & 0x3f);
            }
            // The bits alone do not make a character: a longer form than needed (an overlong "/"
            // or NUL), a UTF-16 surrogate or a value past Unicode's end would otherwise become a
            // key no layout has.
            static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < least[length] || (cp >= 0xd800 && cp < 0xe000) || cp > 0x10ffff) valid = false;
        }
        if (!valid) {
            if (replaceMalformed) out.push_back(0xfffd);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(length);
    }
    return out;
}

std::vector<std::uint32_t> typedCharacters(std::string_view text) {
    const auto points = utf8CodePoints(text);
    std::vector<std::uint32_t> typed;
    typed.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::uint32_t cp = points[i];
        if (cp == '\r') {
            // A Windows line end is one Return.
            if (i + 1 < points.size() && points[i + 1] == '\n') continue;
            typed.push_back('\n');
            continue;
        }
        if (isUntypedControl(cp)) continue;
        typed.push_back(cp);
    }
    return typed;
}

}  // namespace platform::events
