#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::events {

// The code points of UTF-8 text as the keyboards type it. Each byte of a malformed sequence (a stray
// continuation or bad lead byte, a sequence cut short, a longer form than needed, a UTF-16
// surrogate, a value past U+10FFFF) stands for U+FFFD, or is left out when `replaceMalformed` is
// false.
std::vector<std::uint32_t> utf8CodePoints(std::string_view text, bool replaceMalformed = true);

// A control character other than a line end or a tab: typed on a key of its own it would reach the
// window as that byte (an escape sequence or an interrupt in a terminal), not as text.
constexpr bool isUntypedControl(std::uint32_t c) {
    return (c < 0x20 && c != '\n' && c != '\r' && c != '\t') || (c >= 0x7f && c < 0xa0);
}

// The characters every keyboard types for UTF-8 text, in order, so that the same text arrives
// whichever way it is typed: the code points as utf8CodePoints() reads them (a malformed byte is
// U+FFFD), a line feed, a carriage return or the two as a Windows line end one '\n' (Return), a tab
// '\t', other control characters left out.
std::vector<std::uint32_t> typedCharacters(std::string_view text);

}  // namespace platform::events
