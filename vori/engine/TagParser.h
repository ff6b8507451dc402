#pragma once

// Reads the output of a classify grammar: a flat list of tokens, each a key with a value that is a
// quoted string, a nested field list, or (for "preserve_order") a bare marker.
//
//   tokens { cardinal { integer: "23" } } tokens { name: "hello" }

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vori::fst {

struct Val;
using Field = std::pair<std::string, Val>;
using FieldList = std::vector<Field>;

struct Val {
    enum class Kind { Str, Fields, Marker };

    Kind kind = Kind::Fields;
    std::string str;   // Str
    FieldList fields;  // Fields

    static Val Str(std::string value) { return Val{Kind::Str, std::move(value), {}}; }
    static Val Fields(FieldList value) { return Val{Kind::Fields, {}, std::move(value)}; }
    static Val Marker() { return Val{Kind::Marker, {}, {}}; }

    bool operator==(const Val&) const = default;
};

class TagParser {
public:
    explicit TagParser(std::string_view text);

    // Each of these reads from the current position and advances it.
    FieldList fields();
    std::string key();
    Val value();

    std::size_t position() const { return pos_; }

private:
    bool atEnd() const { return pos_ >= chars_.size(); }
    char32_t peek() const { return chars_[pos_]; }
    void skipWhitespace();

    std::u32string chars_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace vori::fst
