/*
 * Reads a voice style from JSON into two flat float arrays with their shapes. The work goes in
 * stages: read the file, parse it, check the structure of both components, compare their shapes
 * with the expected ones, and only then copy the numbers. Problems up to the structure check are
 * reported as a load failure with the path, a wrong shape as an error of its own. Until the copy,
 * the components merely point into the parsed document, which has to stay alive that long.
 */
#include "aurelon/tts/supertonic3/Supertonic3VoiceStyle.h"

#include <cfloat>
#include <cmath>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "aurelon/tts/supertonic3/Supertonic3Constants.h"
#include "aurelon/tts/supertonic3/Supertonic3Error.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace {

// The dims are a copy, but data is borrowed from the parsed JSON and is valid only while that
// document exists unchanged.
struct Component {
    std::vector<std::int64_t> dims;
    const nlohmann::json* data = nullptr;
};

// Throws plain runtime errors that name the key; decode adds the path and turns them into the
// module's own error. The "type" must be present and be text, but its content is not compared with
// anything.
Component decodeComponent(const nlohmann::json& root, const char* key) {
    const auto found = root.find(key);
    if (found == root.end() || !found->is_object())
        throw std::runtime_error(std::string("missing \"") + key + "\"");
    const nlohmann::json& object = *found;
    for (const char* field : {"data", "dims", "type"})
        if (!object.contains(field))
            throw std::runtime_error(std::string("\"") + key + "\" has no \"" + field + "\"");
    if (!object["type"].is_string())
        throw std::runtime_error(std::string("\"") + key + "\".type is not text");
    const nlohmann::json& dims = object["dims"];
    if (!dims.is_array()) throw std::runtime_error(std::string("\"") + key + "\".dims is not an array");
    Component component;
    for (const auto& dim : dims) {
        if (!dim.is_number_integer())
            throw std::runtime_error(std::string("\"") + key + "\".dims holds a non-integer");
        component.dims.push_back(dim.get<std::int64_t>());
    }
    // Three nested arrays of numbers, checked before anything is flattened.
    const nlohmann::json& data = object["data"];
    if (!data.is_array()) throw std::runtime_error(std::string("\"") + key + "\".data is not an array");
    for (const auto& plane : data) {
        if (!plane.is_array())
            throw std::runtime_error(std::string("\"") + key + "\".data is not three-deep");
        for (const auto& row : plane) {
            if (!row.is_array())
                throw std::runtime_error(std::string("\"") + key + "\".data is not three-deep");
            for (const auto& value : row) {
                // Only numbers stored as floating point need the range test below: the largest
                // 64-bit integer, about 1.8e19, is far under FLT_MAX, about 3.4e38.
                if (!value.is_number())
                    throw std::runtime_error(std::string("\"") + key + "\".data holds a non-number");
                // The values become 32-bit floats: one beyond their range has no such value (its
                // conversion is undefined) and would reach the models as an infinity.
                if (value.is_number_float() && !(std::fabs(value.get<double>()) <= FLT_MAX))
                    throw std::runtime_error(std::string("\"") + key +
                                             "\".data holds a value beyond the 32-bit float range");
            }
        }
    }
    component.data = &data;
    return component;
}

// Walks plane, row and column in order, so with 256 columns the value at row 1, column 1 lands at
// index 257.
std::vector<float> flatten(const Component& component) {
    std::vector<float> values;
    std::int64_t count = 1;
    // The product only sizes the reservation, for example 1 * 50 * 256 = 12800, and stops growing
    // once it reaches 2 to the power 24. The number of values stored comes from the data itself.
    for (const auto dim : component.dims) count = dim > 0 && count < (1 << 24) ? count * dim : count;
    values.reserve(static_cast<std::size_t>(count));
    for (const auto& plane : *component.data)
        for (const auto& row : plane)
            for (const auto& value : row) values.push_back(value.get<float>());
    return values;
}

}  // namespace

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
    std::string text;
    try {
        text = platform::foundation::readFile(file);
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), error.what());
    }
    // Called outside the try block, so errors from decoding keep their kind and are not wrapped a
    // second time.
    return decode(text, file);
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::decode(std::string_view json,
                                                    const std::filesystem::path& path) {
    Component ttl, dp;
    // Declared outside the try block because both components point into it until they are
    // flattened.
    nlohmann::json root;
    try {
        root = platform::foundation::parseBoundedJson(json);
        // This parser marks bad input with a discarded value, which is turned into an exception so
        // that one handler deals with all failures.
        if (root.is_discarded()) throw std::runtime_error("malformed JSON");
        if (!root.is_object()) throw std::runtime_error("top level is not an object");
        ttl = decodeComponent(root, "style_ttl");
        dp = decodeComponent(root, "style_dp");
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(path.string(), std::string("decode: ") + error.what());
    }
    const std::vector<std::int64_t> ttlExpected{1, Supertonic3Constants::ttlStyleTokens,
                                                Supertonic3Constants::ttlStyleDim};
    const std::vector<std::int64_t> dpExpected{1, Supertonic3Constants::dpStyleTokens,
                                               Supertonic3Constants::dpStyleDim};
    // The comparison includes the order of the dims, so [1, 16, 8] does not pass for [1, 8, 16].
    // It stands after the handler so that a mismatch is not reported as a load failure. If both
    // components are wrong, "style_ttl" is the one named.
    if (ttl.dims != ttlExpected)
        throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlExpected, ttl.dims);
    if (dp.dims != dpExpected)
        throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpExpected, dp.dims);
    Supertonic3VoiceStyle style;
    // The name comes from the file name, not from the JSON: "F1.json" gives "F1".
    style.name = path.stem().string();
    style.ttlValues = flatten(ttl);
    style.ttlDims = ttl.dims;
    style.dpValues = flatten(dp);
    style.dpDims = dp.dims;
    return style;
}

}  // namespace aurelon
