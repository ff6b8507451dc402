#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vori::itn {

// A UTF-8 text read as code points. Each code point keeps the byte offset where it starts, so the
// rewriters can copy the parts they leave alone byte for byte (even bytes that are not valid UTF-8,
// which read as U+FFFD but are copied as they came).
class CodePointText {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    explicit CodePointText(std::string_view text);

    std::size_t size() const { return codePoints_.size(); }
    bool empty() const { return codePoints_.empty(); }
    char32_t operator[](std::size_t index) const { return codePoints_[index]; }
    const std::u32string& codePoints() const { return codePoints_; }

    // Byte offset of the code point at `index`; size() gives the end of the text.
    std::size_t byteOffset(std::size_t index) const { return offsets_[index]; }
    // The original bytes of the code points [from, to).
    std::string_view bytes(std::size_t from, std::size_t to) const;
    void append(std::string& out, std::size_t from, std::size_t to) const;

    // Whether `word` stands at `index`.
    bool matches(std::size_t index, std::u32string_view word) const;
    // First index at or after `from` where `word` stands, or npos.
    std::size_t find(std::u32string_view word, std::size_t from = 0) const;

private:
    std::string_view text_;
    std::u32string codePoints_;
    std::vector<std::size_t> offsets_;
};

}  // namespace vori::itn
