#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing::pockettts {

// Safetensors files: an 8-byte little-endian header length, a JSON header naming each tensor's dtype,
// shape and data offsets, then the data area.
struct SafetensorsFile {
    struct Tensor {
        std::string name;
        std::string dtype;
        std::vector<std::int64_t> shape;
        std::string data;  // raw bytes
    };

    std::vector<Tensor> tensors;            // packed into the data area in this order
    std::string metadata;                   // the JSON object of "__metadata__" when not empty
    std::vector<std::string> extraMembers;  // raw '"name": value' header members, as written

    SafetensorsFile& add(std::string name, std::string dtype, std::vector<std::int64_t> shape,
                         std::string data);

    std::string header() const;
    std::string bytes() const;

    // Any header text over any data area.
    static std::string withHeader(std::string_view headerJson, std::string_view data = {});
    static std::string floatBytes(const std::vector<float>& values);
    static std::string int64Bytes(const std::vector<std::int64_t>& values);
    static std::string int32Bytes(const std::vector<std::int32_t>& values);
    // Half precision ("F16") and bfloat16 ("BF16", the upper half of each float, rounded to even).
    static std::string halfBytes(const std::vector<float>& values);
    static std::string bfloat16Bytes(const std::vector<float>& values);
};

// A voice snapshot file: for each layer i of `layers`, "transformer.layers.<i>.self_attn/cache" (F32,
// [2, 1, seqLen, 16, 64], value k = cacheValue(i, k)) and ".../offset" (I64 [1], offsets[i], or
// seqLen when offsets is shorter), plus one unrelated tensor.
SafetensorsFile voiceSnapshotFile(const std::vector<int>& layers, int seqLen,
                                  const std::vector<std::int64_t>& offsets = {});
float cacheValue(int layer, std::size_t index);

}  // namespace testing::pockettts
