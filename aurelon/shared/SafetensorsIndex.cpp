/*
 * Reads the length prefix and JSON header at the front of a safetensors image and turns each
 * tensor entry into a position in the file. The checks run from the outside in: prefix, header
 * extent, nesting depth, JSON syntax, then entry by entry, and each relies on those before it. The
 * first failure returns a fault and drops the entries gathered so far, so a caller gets a full
 * index or none. Tensor data is not read or copied; only offsets and counts come out.
 */
#include "aurelon/shared/SafetensorsIndex.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/foundation/BoundedJson.h"

namespace aurelon {
namespace {

// A header number taken as a whole count from 0 to `limit`; fractions, negatives, non-finite and
// larger values give nothing, so no arithmetic on them can overflow.
std::optional<std::int64_t> countWithin(const nlohmann::json& value, std::int64_t limit) {
    // is_number_integer() is also true for unsigned values, so this case comes first: read as
    // int64, a number of 2^63 or more would not fit.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(limit)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0 || number > limit) return std::nullopt;
        return number;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The 2^63 test is needed beside the limit: a limit near the int64 maximum rounds up to
        // 2^63 as a double, and casting that value back would be undefined. So 3.0 gives 3, while
        // 2.5 gives nothing.
        if (!std::isfinite(number) || number < 0 || number >= 0x1.0p63 ||
            number > static_cast<double>(limit) || std::trunc(number) != number)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

SafetensorsFault fault(SafetensorsFault::Kind kind, std::string name = {}) {
    SafetensorsFault out{kind, std::move(name)};
    return out;
}

}  // namespace

std::variant<SafetensorsIndex, SafetensorsFault> indexSafetensors(std::string_view bytes,
                                                                  const SafetensorsIndexRules& rules) {
    using Kind = SafetensorsFault::Kind;
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (size < 8) return fault(Kind::truncated);

    std::uint64_t rawLength = 0;
    std::memcpy(&rawLength, bytes.data(), 8);
    const auto headerLength = static_cast<std::int64_t>(rawLength);
    if (headerLength < 0) {
        auto out = fault(Kind::lengthNegative);
        out.headerLength = headerLength;
        return out;
    }
    // Subtracting from size, already at least 8, avoids the overflow that 8 + headerLength could
    // hit. With 100 bytes, a length of 92 passes and leaves an empty data area; 93 is refused.
    if (headerLength > size - 8) {
        auto out = fault(Kind::lengthPastFile);
        out.headerLength = headerLength;
        return out;
    }

    const std::string_view header = bytes.substr(8, static_cast<std::size_t>(headerLength));
    if (!platform::foundation::jsonDepthWithin(header)) return fault(Kind::tooDeep);
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(header);
    } catch (const nlohmann::json::exception&) {
        auto out = fault(Kind::jsonSyntax);
        // Keeps the parser's exception alive past this catch, so the caller can rethrow or inspect
        // it.
        out.jsonError = std::current_exception();
        return out;
    }
    if (!document.is_object()) return fault(Kind::notObject);

    const std::int64_t dataStart = 8 + headerLength;
    const std::int64_t dataSize = size - dataStart;
    const std::int64_t maxDimension = rules.maxDimension < 0 ? size : rules.maxDimension;
    SafetensorsIndex tensors;
    for (const auto& [name, entry] : document.items()) {
        if (name == "__metadata__") continue;
        if (!entry.is_object()) {
            if (rules.skipNonObjectEntries) continue;
            return fault(Kind::entryNotObject, name);
        }
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        // The end() tests must precede each dereference, and the size test makes the two index
        // accesses below valid.
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
            offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
            return fault(Kind::entryIncomplete, name);

        SafetensorsTensor tensor;
        tensor.dtype = dtype->get<std::string>();
        for (const auto& dimension : *shape) {
            const auto value = countWithin(dimension, maxDimension);
            if (!value) return fault(Kind::badShape, name);
            tensor.shape.push_back(*value);
        }
        // Bounded by the file size first, then by the data area. With 100 bytes and a 60-byte
        // header the data area holds 32, so an end of 40 is pastDataArea but 101 is badOffsets.
        const auto begin = countWithin((*offsets)[0], size);
        const auto end = countWithin((*offsets)[1], size);
        if (!begin || !end) return fault(Kind::badOffsets, name);
        // Equal offsets pass as an empty tensor. Checking end alone suffices, since begin is no
        // larger.
        if (*end < *begin || *end > dataSize) {
            auto out = fault(*end < *begin ? Kind::negativeSpan : Kind::pastDataArea, name);
            out.headerLength = headerLength;
            out.begin = *begin;
            out.end = *end;
            return out;
        }
        tensor.byteOffset = dataStart + *begin;
        tensor.byteCount = *end - *begin;
        tensors.emplace(name, std::move(tensor));
    }
    return tensors;
}

}  // namespace aurelon
