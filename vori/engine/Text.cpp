#include "vori/engine/Text.h"

#include "platform/foundation/Unicode.h"

namespace vori {

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    // Length and the allowed range of the second byte, which rules out overlong forms, surrogates
    // and values above U+10FFFF; later bytes are plain continuation bytes.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        ++pos;
        return 0xFFFD;
    }
    char32_t c = lead & (0xFF >> (length + 1));
    std::size_t i = 1;
    for (; i < length; ++i) {
        if (pos + i >= text.size()) break;
        const unsigned char next = byte(pos + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (next < lo || next > hi) break;
        c = (c << 6) | (next & 0x3F);
    }
    // An incomplete sequence is replaced as a whole (its longest valid prefix) by one U+FFFD.
    pos += i;
    return i == length ? c : 0xFFFD;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(text, pos);
        // A genuine U+FFFD is the three bytes EF BF BD; anything else decoding to it is an error.
        if (c == 0xFFFD && text.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t pos = begin;
        if (!is_whitespace(next_code_point(text, pos))) break;
        begin = pos;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) {
            --start;
        }
        std::size_t pos = start;
        const char32_t c = next_code_point(text, pos);
        if (pos != end || !is_whitespace(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    std::size_t pieceStart = 0;
    bool inPiece = false;
    while (pos < text.size()) {
        const std::size_t start = pos;
        // ASCII, most of what the taggers split, needs no decoding.
        const auto byte = static_cast<unsigned char>(text[pos]);
        char32_t c = byte;
        if (byte < 0x80) {
            ++pos;
        } else {
            c = next_code_point(text, pos);
        }
        if (is_whitespace(c)) {
            if (inPiece) pieces.push_back(text.substr(pieceStart, start - pieceStart));
            inPiece = false;
        } else if (!inPiece) {
            inPiece = true;
            pieceStart = start;
        }
    }
    if (inPiece) pieces.push_back(text.substr(pieceStart));
    return pieces;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string lowercase(std::string_view text) {
    // Text made of Latin-1 letters alone (the accents of French, Spanish and German) is lowered
    // here: its capitals, A to Z and U+00C0 to U+00DE but U+00D7, lower to the code point 0x20 above,
    // and nothing else in U+0000 to U+00FF changes. The taggers lower every span they are offered,
    // and the full case mapping costs many times this walk. Anything else, ill-formed bytes among
    // them, goes to the full mapping whole.
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto byte = static_cast<unsigned char>(out[i]);
        if (byte < 0x80) {
            if (byte >= 'A' && byte <= 'Z') out[i] = static_cast<char>(byte + 0x20);
            continue;
        }
        const bool latin1 = (byte == 0xC2 || byte == 0xC3) && i + 1 < out.size() &&
                            (static_cast<unsigned char>(out[i + 1]) & 0xC0) == 0x80;
        if (!latin1) return platform::foundation::unicode::lowercased(text);
        const auto second = static_cast<unsigned char>(out[i + 1]);
        // U+00C0 to U+00DE are C3 80 to C3 9E; U+00D7 is C3 97.
        if (byte == 0xC3 && second <= 0x9E && second != 0x97) out[i + 1] = static_cast<char>(second + 0x20);
        ++i;
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t found = text.find(from, pos);
        if (found == std::string_view::npos) break;
        out.append(text, pos, found - pos);
        out.append(to);
        pos = found + from.size();
    }
    out.append(text, pos);
    return out;
}

std::size_t count_of(std::string_view text, std::string_view part) {
    if (part.empty()) return 0;
    std::size_t count = 0;
    std::size_t pos = 0;
    while ((pos = text.find(part, pos)) != std::string_view::npos) {
        ++count;
        pos += part.size();
    }
    return count;
}

namespace {

template <typename Part>
std::string join_parts(const std::vector<Part>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

}  // namespace

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    return join_parts(parts, separator);
}

std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
    return join_parts(parts, separator);
}

}  // namespace vori
