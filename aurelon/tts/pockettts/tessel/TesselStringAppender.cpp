/*
 * Builds the output text scalar by scalar and answers questions about how it ends. Everything
 * appended goes through push, which trims the tail before a "," or "." and otherwise just adds the
 * scalar. The endsWith queries scan back from the end and change nothing.
 */
#include "aurelon/tts/pockettts/tessel/TesselStringAppender.h"

#include "aurelon/tts/pockettts/tessel/TesselScalar.h"

namespace aurelon {

namespace {

using TesselScalar::isAsciiDigit;
using TesselScalar::isWhitespace;

// ASCII punctuation that gives way to an appended "," or "."; "$" is decided by its neighbour.
constexpr std::u32string_view kWeakPunctuation = U"!()*,-./:;<=>?[\\]^_`{|}~";

// Whether the buffer's last scalar may be trimmed before an appended "," or ".".
bool endsInTrimmable(const std::u32string& scalars) {
    // back() needs a non-empty buffer; push checks that before each call.
    const char32_t last = scalars.back();
    // In "5$" the "$" stays and stops the trimming. In "5 $" its neighbour is a space, so "$" and
    // then the space go, leaving "5".
    if (last == U'$') return scalars.size() < 2 || !isAsciiDigit(scalars[scalars.size() - 2]);
    return kWeakPunctuation.find(last) != kWeakPunctuation.npos || isWhitespace(last);
}

}  // namespace

void TesselStringAppender::push(char32_t scalar) {
    if (scalar == U',' || scalar == U'.') {
        while (!scalars.empty() && endsInTrimmable(scalars)) scalars.pop_back();
    }
    scalars.push_back(scalar);
}

void TesselStringAppender::pushString(std::u32string_view text) {
    // The text must not view this buffer's own scalars, because push can remove or reallocate them
    // during the loop.
    for (const char32_t scalar : text) push(scalar);
}

void TesselStringAppender::pushWhitespace() {
    if (!scalars.empty() && !isWhitespace(scalars.back())) push(U' ');
}

void TesselStringAppender::popWhitespace() {
    while (!scalars.empty() && isWhitespace(scalars.back())) scalars.pop_back();
}

bool TesselStringAppender::endsWithN() const {
    std::size_t end = scalars.size();
    // Only one "." is skipped: "N.." still ends in "." here and is turned down below.
    if (end > 0 && scalars[end - 1] == U'.') --end;
    if (end == 0) return false;
    const char32_t last = scalars[end - 1];
    if (last != U'N' && last != U'n') return false;
    return end == 1 || !TesselScalar::isAlphanumeric(scalars[end - 2]);
}

bool TesselStringAppender::endsWithOne() const {
    std::size_t end = scalars.size();
    while (end > 0 && isWhitespace(scalars[end - 1])) --end;
    if (end == 0 || scalars[end - 1] != U'1') return false;
    if (end == 1) return true;
    const char32_t before = scalars[end - 2];
    // After a digit, "," or "." the "1" is the tail of a longer number, as in "21" or "0.1".
    return !isAsciiDigit(before) && before != U',' && before != U'.';
}

bool TesselStringAppender::endsWithSpacedDigit() const {
    std::size_t end = scalars.size();
    if (end == 0 || !isWhitespace(scalars[end - 1])) return false;
    while (end > 0 && isWhitespace(scalars[end - 1])) --end;
    return end > 0 && isAsciiDigit(scalars[end - 1]);
}

}  // namespace aurelon
