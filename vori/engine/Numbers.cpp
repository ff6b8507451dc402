#include "vori/engine/Numbers.h"

#include <algorithm>

namespace vori {

std::string to_decimal(u128 value) {
    if (value == 0) return "0";
    std::string out;
    while (value > 0) {
        out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string to_decimal(i128 value) {
    if (value >= 0) return to_decimal(static_cast<u128>(value));
    // The magnitude of the most negative value does not fit the signed type; take it unsigned.
    u128 magnitude = u128(0) - static_cast<u128>(value);
    std::string out = to_decimal(magnitude);
    out.insert(out.begin(), '-');
    return out;
}

}  // namespace vori
