/*
 * Translates between element types and their integer codes, and reads or writes single tensor
 * elements in packed little-endian bytes. Numbers pass through double, whatever the stored type,
 * which is exact for integers up to 2^53 in magnitude. Types narrower than a byte are handled
 * first, through mil::subByteBits, and are packed from the lowest bit of each byte upwards; the
 * others go through a switch on the type. The reader and the writer must keep the same bit order,
 * or packed data would not survive a round trip.
 */
#include "platform/coreml/package/ProtoTypes.h"

#include <cmath>
#include <cstring>

#include "platform/accelerate/Float16.h"
#include "platform/coreml/mil/Constants.h"

namespace platform::coreml::package {

namespace {

struct Code {
    mil::DType type;
    int code;
};

// Both lookups scan this one table, so a pair added here works in both directions. Types and codes
// must each stay unique, as the first match wins, and 0 must stay free because codeForDType
// returns it for a type without a code.
constexpr Code kCodes[] = {
    {mil::DType::bool_, 1},    {mil::DType::string, 2},   {mil::DType::fp16, 10},   {mil::DType::fp32, 11},
    {mil::DType::fp64, 12},    {mil::DType::bf16, 13},    {mil::DType::int8, 21},   {mil::DType::int16, 22},
    {mil::DType::int32, 23},   {mil::DType::int64, 24},   {mil::DType::int4, 25},   {mil::DType::uint8, 31},
    {mil::DType::uint16, 32},  {mil::DType::uint32, 33},  {mil::DType::uint64, 34}, {mil::DType::uint4, 35},
    {mil::DType::uint2, 36},   {mil::DType::uint1, 37},   {mil::DType::uint6, 38},  {mil::DType::uint3, 39},
    {mil::DType::fp8e4m3, 40}, {mil::DType::fp8e5m2, 41},
};

template <class T>
T readLE(const std::uint8_t* p) {
    // Copying the bytes avoids a misaligned read, as p may point anywhere in a buffer. The caller
    // must make sure that sizeof(T) bytes are there.
    T value{};
    std::memcpy(&value, p, sizeof(T));  // little-endian hosts only, as the weight files
    return value;
}

template <class T>
void appendLE(std::string& bytes, T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes.append(raw, sizeof(T));
}

}  // namespace

// An unknown code gives nullopt and not an error, so the caller decides how to report it.
std::optional<mil::DType> dtypeForCode(int code) {
    for (const auto& c : kCodes) {
        if (c.code == code) return c.type;
    }
    return std::nullopt;
}

int codeForDType(mil::DType type) {
    for (const auto& c : kCodes) {
        if (c.type == type) return c.code;
    }
    return 0;
}

// Gives the width of one element in packed storage. bool takes a full byte, and 0 means that the
// type has no fixed width here, so check for it before dividing by the result.
int storedBits(mil::DType type) {
    if (const int bits = mil::subByteBits(type)) return bits;
    switch (type) {
        case mil::DType::bool_:
        case mil::DType::int8:
        case mil::DType::uint8:
        case mil::DType::fp8e4m3:
        case mil::DType::fp8e5m2:
            return 8;
        case mil::DType::fp16:
        case mil::DType::bf16:
        case mil::DType::int16:
        case mil::DType::uint16:
            return 16;
        case mil::DType::fp32:
        case mil::DType::int32:
        case mil::DType::uint32:
            return 32;
        case mil::DType::fp64:
        case mil::DType::int64:
        case mil::DType::uint64:
            return 64;
        default:
            return 0;
    }
}

// Does no bounds check: bytes must reach at least to the end of element index.
double storedElement(const std::uint8_t* bytes, std::size_t index, mil::DType type) {
    if (const int bits = mil::subByteBits(type)) {
        const std::size_t bit = index * static_cast<std::size_t>(bits);
        // A field of up to 6 bits spans at most two bytes; the second only when it crosses into it.
        std::uint32_t word = bytes[bit / 8];
        // For example, element 1 of a 6-bit type starts at bit 6 and needs 6 + 6 = 12 bits, so the
        // next byte is joined in above the first. Reading it only when needed keeps the last
        // element from running past the buffer.
        if ((bit % 8) + static_cast<std::size_t>(bits) > 8)
            word |= static_cast<std::uint32_t>(bytes[bit / 8 + 1]) << 8;
        const std::uint32_t v = (word >> (bit % 8)) & ((1u << bits) - 1u);
        // Of the sub-byte types only int4 is sign-extended: 15 becomes -1 and 8 becomes -8, while
        // 7 stays 7.
        if (type == mil::DType::int4 && (v & 8u))
            return static_cast<double>(static_cast<std::int32_t>(v) - 16);
        return v;
    }
    const std::uint8_t* p = bytes + index * static_cast<std::size_t>(storedBits(type) / 8);
    switch (type) {
        case mil::DType::bool_:
            return p[0] != 0 ? 1 : 0;
        case mil::DType::int8:
            return static_cast<std::int8_t>(p[0]);
        case mil::DType::uint8:
            return p[0];
        case mil::DType::fp8e4m3:
            return mil::float8e4m3ToFloat(p[0]);
        case mil::DType::fp8e5m2:
            return mil::float8e5m2ToFloat(p[0]);
        case mil::DType::fp16:
            return accelerate::halfBitsToFloat(readLE<std::uint16_t>(p));
        case mil::DType::bf16: {
            // A bf16 is the upper half of a 32-bit float, so shifting restores it: 0x3f80 becomes
            // 0x3f800000, which is 1.0.
            const std::uint32_t bits = static_cast<std::uint32_t>(readLE<std::uint16_t>(p)) << 16;
            float f;
            std::memcpy(&f, &bits, 4);
            return f;
        }
        case mil::DType::int16:
            return readLE<std::int16_t>(p);
        case mil::DType::uint16:
            return readLE<std::uint16_t>(p);
        case mil::DType::fp32:
            return readLE<float>(p);
        case mil::DType::int32:
            return readLE<std::int32_t>(p);
        case mil::DType::uint32:
            return readLE<std::uint32_t>(p);
        case mil::DType::fp64:
            return readLE<double>(p);
        case mil::DType::int64:
            return static_cast<double>(readLE<std::int64_t>(p));
        case mil::DType::uint64:
            return static_cast<double>(readLE<std::uint64_t>(p));
        default:
            return 0;
    }
}

// For sub-byte types index fixes the position, so elements must be written in order from 0 into a
// string that holds nothing else. The other types ignore index and append at the end.
void appendStoredElement(std::string& bytes, std::size_t index, mil::DType type, double value) {
    if (const int bits = mil::subByteBits(type)) {
        const std::size_t bit = index * static_cast<std::size_t>(bits);
        // Resizes to just the bytes needed up to this element: with 4 bits, index 1 needs (4 + 4 +
        // 7) / 8 = 1 byte and index 2 needs 2. A lower index after a higher one would cut off
        // data. New bytes start as zero because the loop below only sets bits.
        bytes.resize((bit + static_cast<std::size_t>(bits) + 7) / 8, '\0');
        // The mask keeps the low bits in two's complement, so -1 in 4 bits is stored as 15, which
        // storedElement reads back as -1.
        const auto v =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(value))) & ((1u << bits) - 1u);
        // Going bit by bit lets a field cross a byte boundary without a special case: 6 bits from
        // bit 6 fill bits 6 and 7 of one byte and bits 0 to 3 of the next.
        for (int b = 0; b < bits; ++b) {
            if (v & (1u << b))
                bytes[(bit + static_cast<std::size_t>(b)) / 8] |=
                    static_cast<char>(1u << ((bit + static_cast<std::size_t>(b)) % 8));
        }
        return;
    }
    switch (type) {
        case mil::DType::bool_:
            bytes.push_back(value != 0 ? 1 : 0);
            return;
        case mil::DType::int8:
            appendLE(bytes, static_cast<std::int8_t>(std::lround(value)));
            return;
        case mil::DType::uint8:
            appendLE(bytes, static_cast<std::uint8_t>(std::lround(value)));
            return;
        case mil::DType::fp16:
            appendLE(bytes, accelerate::floatToHalfBits(static_cast<float>(value)));
            return;
        case mil::DType::bf16: {
            const float f = static_cast<float>(value);
            std::uint32_t bits;
            std::memcpy(&bits, &f, 4);
            // Keeps the sign, the exponent and the top 7 fraction bits; the lower 16 bits are cut
            // off, not rounded.
            appendLE(bytes, static_cast<std::uint16_t>(bits >> 16));
            return;
        }
        case mil::DType::int16:
            appendLE(bytes, static_cast<std::int16_t>(std::lround(value)));
            return;
        case mil::DType::uint16:
            appendLE(bytes, static_cast<std::uint16_t>(std::lround(value)));
            return;
        case mil::DType::fp32:
            appendLE(bytes, static_cast<float>(value));
            return;
        case mil::DType::int32:
            appendLE(bytes, static_cast<std::int32_t>(std::llround(value)));
            return;
        case mil::DType::uint32:
            appendLE(bytes, static_cast<std::uint32_t>(std::llround(value)));
            return;
        case mil::DType::fp64:
            appendLE(bytes, value);
            return;
        case mil::DType::int64:
            appendLE(bytes, static_cast<std::int64_t>(std::llround(value)));
            return;
        case mil::DType::uint64:
            appendLE(bytes, static_cast<std::uint64_t>(value));
            return;
        default:
            return;
    }
}

}  // namespace platform::coreml::package
