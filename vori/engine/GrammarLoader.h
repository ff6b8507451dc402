#pragma once

// Reading one embedded grammar: a gzip member holding an OpenFst binary of fst type "vector" and
// arc type "standard" (tropical weights as 32-bit floats), labels being UTF-8 bytes with 0 as
// epsilon.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vori/engine/Grammar.h"

namespace vori {

// A grammar that cannot be read. Built-in data should never be damaged, so the library reports this
// only by failing the call that needed the grammar (and every later call that needs it).
class GrammarError : public std::runtime_error {
public:
    enum class Kind { invalidGzip, invalidBinary };

    static GrammarError invalidGzip() { return GrammarError(Kind::invalidGzip); }
    static GrammarError invalidBinary() { return GrammarError(Kind::invalidBinary); }

    Kind kind() const noexcept { return kind_; }

private:
    explicit GrammarError(Kind kind);
    Kind kind_;
};

namespace fst {

// Inflates one gzip member and parses it. Throws GrammarError; never returns a partial grammar.
std::shared_ptr<const Grammar> load_gz(const unsigned char* data, std::size_t length);

// The two steps of load_gz, each throwing its own kind of GrammarError.
std::string inflate_gzip(const unsigned char* data, std::size_t length);
std::shared_ptr<const Grammar> parse_grammar(std::string_view bytes);

}  // namespace fst
}  // namespace vori
