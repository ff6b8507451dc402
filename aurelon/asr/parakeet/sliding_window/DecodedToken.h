#pragma once

#include <cstdint>
#include <ostream>
#include <unordered_map>
#include <unordered_set>

namespace aurelon {

// One decoded token of the long-audio path. Timestamps are global encoder frames (1,280 samples,
// 80 ms) counted from the start of the recording.
struct DecodedToken {
    std::int64_t token = 0;
    std::int64_t timestamp = 0;
    float confidence = 0;
    std::int64_t duration = 0;  // encoder frames, as decoded

    bool operator==(const DecodedToken&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const DecodedToken& t) {
    return out << "(" << t.token << " @" << t.timestamp << " c" << t.confidence << " d" << t.duration << ")";
}

using TokenIdSet = std::unordered_set<std::int64_t>;
// Token id to the canonical id of its letter-case family.
using CaseVariantMap = std::unordered_map<std::int64_t, std::int64_t>;

}  // namespace aurelon
