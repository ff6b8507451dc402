#pragma once

// The grammars compiled into the library. The build embeds every file in this folder named
// <language>_<role>.fst.gz (role: classify, verbalize or postprocess) as read-only data.

#include <cstddef>
#include <span>

namespace vori::grammars {

struct EmbeddedGrammar {
    const char* language;  // two lower-case letters, e.g. "en"
    const char* role;      // "classify", "verbalize" or "postprocess"
    const unsigned char* data;
    std::size_t size;
};

std::span<const EmbeddedGrammar> embedded_grammars();

}  // namespace vori::grammars
