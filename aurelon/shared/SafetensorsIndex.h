#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace aurelon {

// One tensor of a safetensors file, referenced by position: its bytes lie inside the file's data area
// (byteOffset ≥ data start, byteOffset + byteCount ≤ file size).
struct SafetensorsTensor {
    std::string dtype;  // as written: "F32", "F16", "I64", ...
    std::vector<std::int64_t> shape;
    std::int64_t byteOffset = 0;  // from the start of the file
    std::int64_t byteCount = 0;
    bool operator==(const SafetensorsTensor&) const = default;
};

// What stopped a safetensors header from being indexed. Each reader words these in its own error.
struct SafetensorsFault {
    enum class Kind {
        truncated,        // fewer than 8 bytes
        lengthNegative,   // the header length has its top bit set
        lengthPastFile,   // the header length reaches past the file
        tooDeep,          // the header JSON nests deeper than the JSON bound
        jsonSyntax,       // the header is no JSON; `jsonError` holds the parser's own error
        notObject,        // the header is JSON but not an object
        entryNotObject,   // an entry (other than "__metadata__") is not an object
        entryIncomplete,  // no string "dtype", no "shape" array or no two "data_offsets"
        badShape,         // a shape element that is not a whole number within the rules' bound
        badOffsets,       // an offset that is not a whole number from 0 to the file size
        negativeSpan,     // begin > end
        pastDataArea,     // end reaches past the data area
    };
    Kind kind;
    std::string name;               // the entry's key, for the entry faults
    std::int64_t headerLength = 0;  // as read, for the length faults
    std::int64_t begin = 0;         // the offsets, for negativeSpan and pastDataArea
    std::int64_t end = 0;
    std::exception_ptr jsonError;  // jsonSyntax only
};

struct SafetensorsIndexRules {
    // Entries that are not objects are passed over instead of refused.
    bool skipNonObjectEntries = false;
    // Largest shape element accepted; negative means the file size.
    std::int64_t maxDimension = -1;
};

using SafetensorsIndex = std::map<std::string, SafetensorsTensor>;

// The tensors of a whole safetensors file by name ("__metadata__" skipped, whatever it holds), or the
// first fault met (JSON object order decides which when several entries are bad). Every tensor
// returned lies inside the data area.
std::variant<SafetensorsIndex, SafetensorsFault> indexSafetensors(std::string_view bytes,
                                                                  const SafetensorsIndexRules& rules = {});

}  // namespace aurelon
