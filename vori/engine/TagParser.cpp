/*
 * Decodes the text into characters once, then reads it by recursive descent: fields_up_to() reads
 * keys and calls value(), which calls back into fields() for nested lists. Both move the shared
 * pos_, and depth_ bounds the recursion. Malformed input raises no error; reading stops or carries
 * on with what was found.
 */
#include "vori/engine/TagParser.h"

#include "vori/engine/Text.h"

namespace vori::fst {
namespace {

// Nesting deeper than any grammar writes; beyond it the output is read as ending there, so a
// runaway output cannot exhaust the stack.
constexpr std::size_t kMaxDepth = 256;

bool isKeyChar(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isAsciiLetter(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

TagParser::TagParser(std::string_view text) {
    // A code point takes at least one byte, so the byte count is enough room for both.
    chars_.reserve(text.size());
    offsets_.reserve(text.size() + 1);
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Recorded before next_code_point() moves pos, so the offset is that of the character's
        // first byte.
        offsets_.push_back(pos);
        chars_.push_back(next_code_point(text, pos));
    }
    // The extra entry keeps offsets_[pos_] valid once pos_ has reached the end.
    offsets_.push_back(text.size());
}

// For `a: "x" b: "y"` the ends are 6 and 13, counted in bytes even where characters take several.
FieldList TagParser::fields(std::vector<std::size_t>& ends) {
    // The top level only: one field after another, as fields() reads them.
    FieldList out;
    ends.clear();
    while (true) {
        const std::size_t before = pos_;
        FieldList one = fields_once();
        if (one.empty()) {
            // The failed attempt may have skipped white space; going back leaves position() just
            // past the last field.
            pos_ = before;
            break;
        }
        out.push_back(std::move(one.front()));
        ends.push_back(offsets_[pos_]);
    }
    return out;
}

void TagParser::skipWhitespace() {
    while (!atEnd() && is_whitespace(peek())) ++pos_;
}

// Gives an empty string and moves nothing when no key starts here, which fields_up_to() takes as
// the end of the list.
std::string TagParser::key() {
    std::string out;
    while (!atEnd() && isKeyChar(peek())) out.push_back(static_cast<char>(chars_[pos_++]));
    return out;
}

FieldList TagParser::fields() {
    return fields_up_to(static_cast<std::size_t>(-1));
}

FieldList TagParser::fields_once() {
    return fields_up_to(1);
}

FieldList TagParser::fields_up_to(std::size_t most) {
    FieldList out;
    if (depth_ >= kMaxDepth) {
        // Moving to the end makes the enclosing loops see atEnd(), so the whole recursion unwinds
        // without reading more.
        pos_ = chars_.size();
        return out;
    }
    ++depth_;
    while (out.size() < most) {
        skipWhitespace();
        // The closing brace is left in place for value() to consume.
        if (atEnd() || peek() == U'}') break;
        std::string name = key();
        if (name.empty()) break;
        skipWhitespace();
        // The marker bypasses value(), which would read on from the colon to a closing quote and
        // swallow the next field.
        if (name == "preserve_order") {
            if (!atEnd() && peek() == U':') ++pos_;
            skipWhitespace();
            while (!atEnd() && isAsciiLetter(peek())) ++pos_;
            out.emplace_back(std::move(name), Val::Marker());
            continue;
        }
        Val v = value();
        out.emplace_back(std::move(name), std::move(v));
    }
    --depth_;
    return out;
}

Val TagParser::value() {
    skipWhitespace();
    if (atEnd()) return Val::Fields({});
    if (peek() == U'{') {
        ++pos_;
        FieldList inner = fields();
        skipWhitespace();
        // A missing closing brace is accepted.
        if (!atEnd() && peek() == U'}') ++pos_;
        return Val::Fields(std::move(inner));
    }
    if (peek() == U':') {
        ++pos_;
        skipWhitespace();
        if (atEnd()) return Val::Str({});
        // The opening quote is optional: `name:no quotes"` gives the same text as the quoted form.
        if (peek() == U'"') ++pos_;
        std::string text;
        while (!atEnd()) {
            const char32_t c = chars_[pos_];
            // Only a quote at the very end or before a space closes the value; other quotes are text.
            if (c == U'"' && (pos_ + 1 == chars_.size() || chars_[pos_ + 1] == U' ')) {
                ++pos_;
                break;
            }
            append_utf8(text, c);
            ++pos_;
        }
        return Val::Str(std::move(text));
    }
    // With neither brace nor colon, the following fields become the value: `tokens cardinal {
    // integer: "1" }` nests cardinal inside tokens.
    FieldList inner = fields();
    skipWhitespace();
    if (!atEnd() && peek() == U'}') ++pos_;
    return Val::Fields(std::move(inner));
}

}  // namespace vori::fst
