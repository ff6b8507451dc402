/*
 * Converts the model's settings and option types to and from text. The config is read from JSON
 * with strict checks, so a missing, mistyped or out-of-range field throws std::runtime_error
 * instead of leaving a default in place. Quantizations and voices each have one table of names,
 * and the reverse lookups search through that same table, so both directions agree. Variant and
 * file names are built from these names too, so changing a name also changes what is looked up on
 * disk or in the repository.
 */
#include "aurelon/tts/supertonic3/Supertonic3Types.h"

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/foundation/BoundedJson.h"

namespace aurelon {

namespace {

int requiredInt(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw std::runtime_error(std::string("missing key \"") + key + "\"");
    if (!found->is_number_integer())
        throw std::runtime_error(std::string("\"") + key + "\" is not an integer");
    // The range is checked before the cast below, which would otherwise alter a large value
    // silently: 3000000000 is a valid JSON integer but throws here where int has 32 bits.
    const auto value = platform::foundation::jsonInteger(*found, std::numeric_limits<int>::min(),
                                                         std::numeric_limits<int>::max());
    if (!value) throw std::runtime_error(std::string("\"") + key + "\" is out of range");
    return static_cast<int>(*value);
}

// Returns a reference into the given object, so the parsed document must outlive the result;
// decode keeps root alive for this.
const nlohmann::json& requiredObject(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw std::runtime_error(std::string("missing key \"") + key + "\"");
    if (!found->is_object()) throw std::runtime_error(std::string("\"") + key + "\" is not an object");
    return *found;
}

}  // namespace

Supertonic3Config Supertonic3Config::decode(std::string_view json) {
    const nlohmann::json root = platform::foundation::parseBoundedJson(json);
    // A discarded value is how nlohmann reports a failed parse without throwing. It is also not an
    // object, so testing it first keeps the two messages distinct.
    if (root.is_discarded()) throw std::runtime_error("malformed JSON");
    if (!root.is_object()) throw std::runtime_error("top level is not an object");
    const nlohmann::json& ae = requiredObject(root, "ae");
    const nlohmann::json& ttl = requiredObject(root, "ttl");
    Supertonic3Config config;
    config.ae.sampleRate = requiredInt(ae, "sample_rate");
    config.ae.baseChunkSize = requiredInt(ae, "base_chunk_size");
    config.ttl.chunkCompressFactor = requiredInt(ttl, "chunk_compress_factor");
    config.ttl.latentDim = requiredInt(ttl, "latent_dim");
    return config;
}

// Writes just the four fields decode reads, so other keys in a decoded document do not survive a
// round trip.
std::string Supertonic3Config::encode() const {
    nlohmann::json root;
    root["ae"] = {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}};
    root["ttl"] = {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}};
    return root.dump();
}

std::string_view rawValue(Supertonic3Quantization quantization) {
    switch (quantization) {
        case Supertonic3Quantization::int8:
            return "int8";
        case Supertonic3Quantization::int6:
            return "int6";
        case Supertonic3Quantization::int4:
            return "int4";
    }
    return "int8";
}

std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view raw) {
    for (const auto q : kSupertonic3QuantizationAllCases)
        if (rawValue(q) == raw) return q;
    return std::nullopt;
}

// The fp16 kind has no variant name and ignores the quantization; dynamic with int4 gives
// "dyn-int4".
std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    switch (kind_) {
        case Kind::dynamic:
            return "dyn-" + std::string(rawValue(quantization_));
        case Kind::aneBucketed:
            return "ane-" + std::string(rawValue(quantization_));
        case Kind::fp16Dynamic:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string_view rawValue(Supertonic3Voice voice) {
    static constexpr std::array<std::string_view, 10> names{"F1", "F2", "F3", "F4", "F5",
                                                            "M1", "M2", "M3", "M4", "M5"};
    // The enumerator's value is the index, so the enum's order must match the names above.
    return names[static_cast<std::size_t>(voice)];
}

std::optional<Supertonic3Voice> supertonic3VoiceFromRawValue(std::string_view raw) {
    for (const auto voice : kSupertonic3VoiceAllCases)
        if (rawValue(voice) == raw) return voice;
    return std::nullopt;
}

std::optional<Supertonic3Voice> supertonic3VoiceFromName(std::string_view name) {
    // Raw values are ASCII, so only ASCII letters need upper-casing to find one.
    std::string upper(name);
    // Bytes of multi-byte UTF-8 characters fall outside a to z and stay unchanged; "f1" becomes
    // "F1".
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return supertonic3VoiceFromRawValue(upper);
}

std::string fileName(Supertonic3Voice voice) {
    return "voice_styles/" + std::string(rawValue(voice)) + ".json";
}

}  // namespace aurelon
