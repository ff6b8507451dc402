/*
 * Assembles safetensors files in memory. Tensors gathered by add() keep their order, header()
 * derives running offsets from the payload sizes, and bytes() joins the payloads in that same
 * order, so both walks must stay in step. Payload strings come from the static converters, which
 * copy values in host byte order. Nothing checks a shape against its payload size, so mismatched
 * files can be built too.
 */
#include "testing/pockettts/SafetensorsFile.h"

#include <cstring>

#include "platform/accelerate/Float16.h"

namespace testing::pockettts {

namespace {

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) out += (k ? "," : "") + std::to_string(shape[k]);
    return out + "]";
}

}  // namespace

SafetensorsFile& SafetensorsFile::add(std::string name, std::string dtype, std::vector<std::int64_t> shape,
                                      std::string data) {
    tensors.push_back({std::move(name), std::move(dtype), std::move(shape), std::move(data)});
    return *this;
}

std::string SafetensorsFile::header() const {
    std::string out = "{";
    // Only the opening brace is present before the first member, so a size above 1 means a comma
    // is due.
    const auto member = [&](const std::string& text) { out += (out.size() > 1 ? "," : "") + text; };
    if (!metadata.empty()) member("\"__metadata__\":" + metadata);
    // Offsets count from the start of the data area, not of the file: payloads of 16 and 8 bytes
    // get [0,16] and [16,24].
    std::size_t offset = 0;
    for (const Tensor& tensor : tensors) {
        member("\"" + tensor.name + "\":{\"dtype\":\"" + tensor.dtype +
               "\",\"shape\":" + shapeText(tensor.shape) + ",\"data_offsets\":[" + std::to_string(offset) +
               "," + std::to_string(offset + tensor.data.size()) + "]}");
        offset += tensor.data.size();
    }
    for (const std::string& extra : extraMembers) member(extra);
    return out + "}";
}

std::string SafetensorsFile::bytes() const {
    std::string data;
    for (const Tensor& tensor : tensors) data += tensor.data;
    return withHeader(header(), data);
}

std::string SafetensorsFile::withHeader(std::string_view headerJson, std::string_view data) {
    std::string out;
    const std::uint64_t length = headerJson.size();
    // Least significant byte first on any host: a 300-byte header (0x12C) starts 2C 01, then six
    // zero bytes.
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((length >> (8 * k)) & 0xFF));
    out += headerJson;
    out += data;
    return out;
}

std::string SafetensorsFile::floatBytes(const std::vector<float>& values) {
    std::string out(values.size() * sizeof(float), '\0');
    // An empty vector may return a null data(), which memcpy must not receive even for zero bytes.
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::string SafetensorsFile::int64Bytes(const std::vector<std::int64_t>& values) {
    std::string out(values.size() * sizeof(std::int64_t), '\0');
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::string SafetensorsFile::int32Bytes(const std::vector<std::int32_t>& values) {
    std::string out(values.size() * sizeof(std::int32_t), '\0');
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::string SafetensorsFile::halfBytes(const std::vector<float>& values) {
    std::string out(values.size() * 2, '\0');
    for (std::size_t k = 0; k < values.size(); ++k) {
        const std::uint16_t bits = platform::accelerate::floatToHalfBits(values[k]);
        std::memcpy(out.data() + 2 * k, &bits, 2);
    }
    return out;
}

std::string SafetensorsFile::bfloat16Bytes(const std::vector<float>& values) {
    std::string out(values.size() * 2, '\0');
    for (std::size_t k = 0; k < values.size(); ++k) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &values[k], 4);
        // Adding 0x7FFF plus the upper half's lowest bit carries ties to the even neighbour:
        // 0x3F808000 gives 0x3F80, 0x3F818000 gives 0x3F82.
        const auto rounded = static_cast<std::uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
        std::memcpy(out.data() + 2 * k, &rounded, 2);
    }
    return out;
}

float cacheValue(int layer, std::size_t index) {
    // The index part stays at or below 498, so layers cannot share a value: layer 2, index 3 gives
    // 2001.5.
    return static_cast<float>(layer) * 1000.0f + static_cast<float>(index % 997) * 0.5f;
}

SafetensorsFile voiceSnapshotFile(const std::vector<int>& layers, int seqLen,
                                  const std::vector<std::int64_t>& offsets) {
    SafetensorsFile file;
    file.metadata = R"({"format":"pt"})";
    for (std::size_t k = 0; k < layers.size(); ++k) {
        const int layer = layers[k];
        // 2048 is 2 * 16 * 64, the cache shape without seqLen; change them together.
        std::vector<float> cache(static_cast<std::size_t>(seqLen) * 2048);
        for (std::size_t index = 0; index < cache.size(); ++index) cache[index] = cacheValue(layer, index);
        const std::string prefix = "transformer.layers." + std::to_string(layer) + ".self_attn/";
        file.add(prefix + "cache", "F32", {2, 1, seqLen, 16, 64}, SafetensorsFile::floatBytes(cache));
        // Offsets pair with positions in `layers`, not layer numbers: layers {3, 5} with offsets
        // {7} give layer 3 offset 7 and layer 5 seqLen.
        file.add(prefix + "offset", "I64", {1},
                 SafetensorsFile::int64Bytes({k < offsets.size() ? offsets[k] : seqLen}));
    }
    file.add("speaker.embedding", "F32", {4}, SafetensorsFile::floatBytes({1, 2, 3, 4}));
    return file;
}

}  // namespace testing::pockettts
