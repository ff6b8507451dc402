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
    // The same, and for each field read, the byte offset in the text just past its value.
    FieldList fields(std::vector<std::size_t>& ends);
    std::string key();
    Val value();

    std::size_t position() const { return pos_; }

private:
    bool atEnd() const { return pos_ >= chars_.size(); }
    char32_t peek() const { return chars_[pos_]; }
    void skipWhitespace();
    FieldList fields_up_to(std::size_t most);
    FieldList fields_once();

    std::u32string chars_;
    std::vector<std::size_t> offsets_;  // byte offset of each character, and of the end
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace vori::fst
