/*
 * Converts between the two variants and their raw names; parsing scans the case list and compares
 * each one's raw value, so the two directions cannot disagree.
 */
#include "aurelon/tts/cadrel/CadrelVariant.h"

namespace aurelon {

std::optional<CadrelVariant> CadrelVariant::fromRawValue(std::string_view rawValue) {
    for (const CadrelVariant variant : allCases())
        if (variant.rawValue() == rawValue) return variant;
    return std::nullopt;
}

const std::vector<CadrelVariant>& CadrelVariant::allCases() {
    static const std::vector<CadrelVariant> cases{micro, nano};
    return cases;
}

std::string_view CadrelVariant::rawValue() const {
    // Anything other than nano yields "micro", so a further case needs its own branch here.
    return value_ == nano ? "nano" : "micro";
}

}  // namespace aurelon
