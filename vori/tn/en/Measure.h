#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::tn::en::measure {

// The spoken forms of one unit: `singular` after the number one and in the per form, `plural` after
// every other number, after decimals and after scale words.
struct UnitInfo {
    std::string_view singular;
    std::string_view plural;

    bool operator==(const UnitInfo&) const = default;
};

// A written quantity with a unit ("5 km", "37°C", "2.5-inch", "3x4 m2", "60 km/h", "100/s") in words.
std::optional<std::string> parse(std::string_view text);

// The unit a key names, exactly as written ("km", "°C", "sq ft").
std::optional<UnitInfo> unit_info(std::string_view key);

// The text with every "," removed.
std::string strip_commas(std::string_view text);

}  // namespace vori::tn::en::measure
