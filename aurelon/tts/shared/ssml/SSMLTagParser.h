#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "aurelon/tts/shared/HalfOpenRange.h"

namespace aurelon {

// One recognised SSML element: <phoneme ph="...">word</phoneme>, <sub alias="...">text</sub> or
// <say-as interpret-as="..." format="...">item</say-as>.
struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;  // "ipa" when not given; passed on, never consulted
        std::string ph;
        std::string content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    // The whole element, opening tag to closing tag, as byte offsets into the parsed text.
    HalfOpenRange range;

    bool operator==(const SSMLParsedTag&) const = default;
};

// Finds the phoneme, sub and say-as elements of a text. Element and attribute names are matched
// case-blind; attribute values are taken as written (either quote character, no entities decoded).
// An element needs at least one attribute, its required one (ph, alias, interpret-as), and content
// without "<"; anything else (other elements, nesting, unclosed tags) is not recognised.
struct SSMLTagParser {
    SSMLTagParser() = delete;

    // Every recognised element, ordered by start position, last first. Linear in the text's length.
    static std::vector<SSMLParsedTag> parse(std::string_view text);
};

}  // namespace aurelon
