// Clauses: the driver of the front end. Normalised text is cut into tokens, word tokens and compounds
// are grouped into clauses at punctuation, each clause is pronounced in context, and the clause
// pronunciations and their closing marks are joined into one phoneme string.
#include <algorithm>

#include <unicode/uchar.h>

#include "aurelon/tts/vesktts/g2p/VeskTtsEnglishNormalizer.h"
#include "aurelon/tts/vesktts/g2p/VeskTtsG2p.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

namespace unicode = platform::foundation::unicode;

struct ClauseToken {
    std::optional<VeskTtsG2p::Item> item;
    std::string punct;  // when there is no item
    int start;
    int end;
};

bool isAsciiLetter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

char32_t firstScalarOf(const std::string& text) {
    const std::u32string scalars = unicode::toCodePoints(text.substr(0, 4));
    return scalars.empty() ? 0 : scalars.front();
}

bool beginsWithLetter(const VeskTtsG2p::RawToken& token) {
    return unicode::isLetter(firstScalarOf(token.text));
}

// Swift's idea of white space for trimming: tabs and space separators, not line breaks.
bool isTrimmedSpace(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string trimmedSpaces(const std::string& text) {
    std::u32string scalars = unicode::toCodePoints(text);
    std::size_t first = 0;
    std::size_t last = scalars.size();
    while (first < last && isTrimmedSpace(scalars[first])) ++first;
    while (last > first && isTrimmedSpace(scalars[last - 1])) --last;
    if (first == 0 && last == scalars.size()) return text;
    return unicode::fromCodePoints(std::u32string_view(scalars).substr(first, last - first));
}

// Text as the rest of the front end reads it: valid UTF-8, each bad byte a replacement character.
std::string repairedUtf8(std::string_view text) {
    if (unicode::isValidUtf8(text)) return std::string(text);
    return unicode::fromCodePoints(unicode::toCodePoints(text));
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), text) != set.end();
}

}  // namespace

std::vector<VeskTtsG2p::RawToken> VeskTtsG2p::rawTokens(std::string_view text) {
    const std::string valid = repairedUtf8(text);
    const std::u32string scalars = unicode::toCodePoints(valid);
    // Byte offset of each scalar, and of the end.
    std::vector<std::size_t> offsets(scalars.size() + 1, valid.size());
    for (std::size_t i = 0, byte = 0; i < scalars.size(); ++i) {
        offsets[i] = byte;
        const char32_t c = scalars[i];
        byte += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    std::vector<RawToken> tokens;
    for (std::size_t i = 0; i < scalars.size();) {
        const char32_t c = scalars[i];
        if (unicode::isWhitespace(c) || unicode::isNewline(c)) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        if (isAsciiLetter(c)) {
            while (end < scalars.size() && (isAsciiLetter(scalars[end]) || scalars[end] == U'\'')) ++end;
        } else if (unicode::isDecimalDigit(c)) {
            while (end < scalars.size() && unicode::isDecimalDigit(scalars[end])) ++end;
        }
        tokens.push_back({valid.substr(offsets[i], offsets[end] - offsets[i]), static_cast<int>(i),
                          static_cast<int>(end)});
        i = end;
    }
    return tokens;
}

std::string VeskTtsG2p::phonemize(std::string_view text) const {
    std::string normalized = VeskTtsEnglishNormalizer::mapPunctuations(repairedUtf8(text));
    normalized = VeskTtsEnglishNormalizer::expandAbbreviations(normalized);
    normalized = VeskTtsEnglishNormalizer::normalizeNumbers(normalized);
    return phonemizeNormalized(normalized);
}

std::string VeskTtsG2p::phonemizeNormalized(std::string_view text) const {
    const std::vector<RawToken> tokens = rawTokens(text);

    // Items: compounds of letter-initial parts joined by hyphens with no space, words, punctuation.
    std::vector<ClauseToken> entries;
    entries.reserve(tokens.size());
    const auto hyphenJoins = [&](std::size_t part) {
        return part + 2 < tokens.size() && tokens[part + 1].text == "-" &&
               tokens[part + 1].start == tokens[part].end && tokens[part + 2].start == tokens[part + 1].end &&
               beginsWithLetter(tokens[part + 2]);
    };
    for (std::size_t k = 0; k < tokens.size();) {
        const RawToken& token = tokens[k];
        if (beginsWithLetter(token) && hyphenJoins(k)) {
            std::vector<std::string> parts{token.text};
            std::size_t last = k;
            do {
                last += 2;
                parts.push_back(tokens[last].text);
            } while (hyphenJoins(last));
            entries.push_back({Item::hyph(std::move(parts)), {}, token.start, tokens[last].end});
            k = last + 1;
            continue;
        }
        const char32_t first = firstScalarOf(token.text);
        if (unicode::isLetter(first) || unicode::isDecimalDigit(first)) {
            entries.push_back({Item::word(token.text), {}, token.start, token.end});
        } else {
            entries.push_back({std::nullopt, token.text, token.start, token.end});
        }
        ++k;
    }

    // Clauses.
    std::vector<std::string> output;
    std::vector<Item> clause;
    std::vector<bool> breakBefore;
    bool pendingBreak = false;
    bool endsWithClause = false;  // the output's last piece is a clause's pronunciation, not a mark
    const auto flush = [&] {
        if (!clause.empty()) {
            std::string joined;
            for (const std::string& pronunciation : phonemizeClause(clause, true, breakBefore)) {
                if (pronunciation.empty()) continue;
                if (!joined.empty()) joined += ' ';
                joined += pronunciation;
            }
            if (!joined.empty()) {
                // Clauses that end without a mark ("x?y", "wait… what") are kept apart by a space, so
                // their last and first words do not run together.
                if (endsWithClause) output.push_back(" ");
                output.push_back(std::move(joined));
                endsWithClause = true;
            }
        }
        clause.clear();
        breakBefore.clear();
    };
    for (std::size_t e = 0; e < entries.size(); ++e) {
        ClauseToken& entry = entries[e];
        if (entry.item) {
            clause.push_back(std::move(*entry.item));
            breakBefore.push_back(pendingBreak);
            pendingBreak = false;
            continue;
        }
        std::string p = entry.punct;
        if (p == "—" || p == "–") p = ";";
        // Between two words with no space; a mark beside another mark ("!!", "stop.\"") is punctuation.
        const auto isWord = [&](std::size_t k) { return entries[k].punct.empty(); };
        const bool sandwiched = e > 0 && isWord(e - 1) && entries[e - 1].end == entry.start &&
                                e + 1 < entries.size() && isWord(e + 1) && entries[e + 1].start == entry.end;
        const bool closesClause =
            std::find(clausePunct.begin(), clausePunct.end(), p) != clausePunct.end() || p == "…";
        if (closesClause) {
            // Between two tokens with no space, "." and "!" are read out ("a.b", "wow!wow"), "," is
            // dropped and "?" ends the clause silently.
            if (sandwiched && (p == "." || p == "!")) {
                clause.push_back(Item::literal(p == "." ? "dˈɑːt" : "ˈɛkskləmˌeɪʃən"));
                breakBefore.push_back(false);
                continue;
            }
            if (sandwiched && p == ",") continue;
            if (sandwiched && p == "?") {
                flush();
                pendingBreak = false;
                continue;
            }
            flush();
            if (p != "…") {
                output.push_back(p);
                if (p == "," || p == ";" || p == ":") output.push_back(" ");
                endsWithClause = false;
            }
            pendingBreak = false;
        } else if (isOneOf(p, {"\"", "'", "(", ")", "[", "]", "«", "»"})) {
            if (!clause.empty()) pendingBreak = true;
        }
    }
    flush();

    std::string joined;
    for (const std::string& piece : output) joined += piece;
    for (std::size_t at = joined.find("  "); at != std::string::npos; at = joined.find("  ", at)) {
        joined.erase(at, 1);
    }
    return trimmedSpaces(joined);
}

}  // namespace aurelon
