#include "vori/itn/zh/Fraction.h"

#include "vori/itn/zh/Cardinal.h"
#include "vori/itn/zh/Decimal.h"

namespace vori::itn::zh::fraction {
namespace {

// A whole part joined by 又 stands right before the denominator; the 又 stays.
cjk::FractionLead readLead(const CodePointText& text, std::size_t position, std::size_t denominatorStart) {
    if (denominatorStart > position && text[denominatorStart - 1] == U'又') {
        const std::size_t wholeStart = run_start_before(text, denominatorStart - 1, position);
        if (const auto value = read_run(text, wholeStart, denominatorStart - 1)) {
            return {wholeStart, std::to_string(*value) + "又"};
        }
    }
    return {denominatorStart, ""};
}

}  // namespace

std::string process(std::string_view text) {
    return cjk::rewrite_fractions(numeral_script(), text, U"分之", decimal::is_point, readLead);
}

}  // namespace vori::itn::zh::fraction
