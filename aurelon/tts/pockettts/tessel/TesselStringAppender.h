#pragma once

#include <string>
#include <string_view>

namespace aurelon {

// The output buffer of the Tessel front end: a growable array of scalars whose `push` tidies sentence
// punctuation as it appends, so no separate clean-up pass is needed. Appending "," or "." first
// removes the whitespace and weak punctuation the buffer ends in: "word ," becomes "word,", a run of
// dots collapses to one ("Wait..." gives "Wait."), "Hi!." gives "Hi.", and a lone "$" goes while
// "5$." keeps its "$" (there it is a currency after an amount the word pass reads).
//
// Weak punctuation: ! ( ) * , - . / : ; < = > ? [ \ ] ^ _ ` { | } ~, and "$" not directly after an
// ASCII digit. The double quote, # % & ' + @ are never removed.
struct TesselStringAppender {
    std::u32string scalars;

    // Appends one scalar; "," and "." first trim trailing whitespace and weak punctuation.
    void push(char32_t scalar);
    // `push` of each scalar in order (so "," and "." inside the text trim too).
    void pushString(std::u32string_view text);
    // One space, unless the buffer is empty or already ends in whitespace.
    void pushWhitespace();
    // Removes all trailing whitespace.
    void popWhitespace();

    // The buffer, without one final ".", ends in an "N" or "n" that stands alone (first scalar, or
    // after a scalar that is not alphanumeric): "N", "(N", "N." but not "AN" or "N..".
    bool endsWithN() const;
    // Ignoring trailing whitespace, the buffer ends in a "1" that is its first scalar or follows
    // anything but an ASCII digit, "," or ".": "1", "-1", "x 1 " but not "21", "0.1", "1,1".
    bool endsWithOne() const;
    // The buffer ends in whitespace whose last preceding non-whitespace scalar is an ASCII digit.
    bool endsWithSpacedDigit() const;

    bool operator==(const TesselStringAppender&) const = default;
};

}  // namespace aurelon
