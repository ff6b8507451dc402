#include <string>

#include "fuzz/Targets.h"
#include "vori/engine/GrammarEngine.h"
#include "vori/engine/GrammarLoader.h"

namespace voxtil::fuzz {

// A grammar archive as a caller may hand one to the grammar library: a gzip member (when the input
// starts with the gzip magic) or the OpenFst binary it holds, which is where a fuzzer finds the
// most. Whatever loads is applied to a few texts, as the driver applies a grammar.
int voriGrammar(const std::uint8_t* data, std::size_t size) {
    try {
        const bool gzip = size >= 2 && data[0] == 0x1F && data[1] == 0x8B;
        const auto grammar =
            gzip ? vori::fst::load_gz(data, size)
                 : vori::fst::parse_grammar(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const char* text : {"5", "5 km", "", "abc 12", "\xC3\xA9t\xC3\xA9"})
            vori::fst::engine::apply(*grammar, text);
    } catch (const vori::GrammarError&) {
    }
    return 0;
}

}  // namespace voxtil::fuzz
