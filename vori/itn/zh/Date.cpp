#include "vori/itn/zh/Date.h"

#include "vori/engine/Text.h"
#include "vori/itn/zh/Cardinal.h"

namespace vori::itn::zh::date {
namespace {

// Years are said digit by digit: the digits right before 年 become ASCII digits one by one.
std::string years(std::string_view source) {
    const CodePointText text(source);
    std::string out;
    out.reserve(source.size());
    std::size_t position = 0;
    while (true) {
        const std::size_t at = text.find(U"年", position);
        if (at == CodePointText::npos) break;
        std::size_t start = at;
        while (start > position && is_digit_char(text[start - 1])) --start;
        // Digits after a unit or myriad end a number said with its places (三十五年, 两千零八年); that
        // whole number is the numeral rewriter's, which reads it with its places.
        const bool placed = start > 0 && is_numeral(text[start - 1]);
        if (start == at || placed) {
            text.append(out, position, at + 1);
        } else {
            text.append(out, position, start);
            for (std::size_t i = start; i < at; ++i)
                out.push_back(static_cast<char>('0' + digit_value(text[i])));
            out += "年";
        }
        position = at + 1;
    }
    text.append(out, position, text.size());
    return out;
}

}  // namespace

std::string process_suffix(std::string_view text, std::u32string_view suffix) {
    return cjk::rewrite_before_marker(numeral_script(), text, suffix);
}

std::string process(std::string_view source) {
    std::string text = replace_all(source, "纪元前", "公元前");
    text = replace_all(text, "纪元", "公元");
    text = years(text);
    text = process_suffix(text, U"月");
    return process_suffix(text, U"日");
}

}  // namespace vori::itn::zh::date
