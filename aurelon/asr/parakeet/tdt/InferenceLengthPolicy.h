#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace aurelon {

// Which lengths a decoding attempt declares to the models instead of the actual audio length. The
// empty set is the normal policy ("actual").
struct InferenceLengthPolicy {
    std::int64_t rawValue = 0;

    constexpr InferenceLengthPolicy() = default;
    constexpr explicit InferenceLengthPolicy(std::int64_t rawValue) : rawValue(rawValue) {}
    InferenceLengthPolicy(std::initializer_list<InferenceLengthPolicy> members) {
        for (auto member : members) rawValue |= member.rawValue;
    }

    // The encoder is told every mel frame of its input is valid.
    static const InferenceLengthPolicy encoderFull;
    // The preprocessor is told the whole sample array is audio.
    static const InferenceLengthPolicy preprocessorFull;
    // The last 200 ms of the actual audio are cut off and zeroed.
    static const InferenceLengthPolicy trimmedTail;

    bool isEmpty() const { return rawValue == 0; }
    bool contains(InferenceLengthPolicy member) const { return (rawValue & member.rawValue) == member.rawValue; }
    InferenceLengthPolicy unionWith(InferenceLengthPolicy other) const {
        return InferenceLengthPolicy(rawValue | other.rawValue);
    }
    InferenceLengthPolicy intersection(InferenceLengthPolicy other) const {
        return InferenceLengthPolicy(rawValue & other.rawValue);
    }
    InferenceLengthPolicy symmetricDifference(InferenceLengthPolicy other) const {
        return InferenceLengthPolicy(rawValue ^ other.rawValue);
    }
    void insert(InferenceLengthPolicy member) { rawValue |= member.rawValue; }
    void remove(InferenceLengthPolicy member) { rawValue &= ~member.rawValue; }
    void update(InferenceLengthPolicy member) { rawValue |= member.rawValue; }
    bool isSubset(InferenceLengthPolicy other) const { return (rawValue & ~other.rawValue) == 0; }
    bool isSuperset(InferenceLengthPolicy other) const { return other.isSubset(*this); }
    bool isDisjoint(InferenceLengthPolicy other) const { return (rawValue & other.rawValue) == 0; }

    // The members' names in the order encoderFull, preprocessorFull, trimmedTail joined by "+";
    // "actual" for the empty set. Other bits are not named.
    std::string description() const;

    bool operator==(const InferenceLengthPolicy&) const = default;
};

}  // namespace aurelon
