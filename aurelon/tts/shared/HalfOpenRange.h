#pragma once

#include <cstdint>
#include <iosfwd>

namespace aurelon {

// The positions lowerBound ..< upperBound: indices into a caller's array, Unicode-scalar offsets,
// token positions or acoustic frames. Empty when upperBound is not above lowerBound.
struct HalfOpenRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;

    constexpr bool isEmpty() const { return upperBound <= lowerBound; }
    constexpr std::int64_t count() const { return isEmpty() ? 0 : upperBound - lowerBound; }
    constexpr bool contains(std::int64_t position) const {
        return position >= lowerBound && position < upperBound;
    }
    constexpr bool operator==(const HalfOpenRange&) const = default;
};

// "2..<12", for logs and test messages.
std::ostream& operator<<(std::ostream& out, const HalfOpenRange& range);

}  // namespace aurelon
