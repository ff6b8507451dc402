/*
 * Turns the JSON configuration of an LS-EEND model into sizes and gives the model's recurrent
 * caches their storage. Decoding maps each key to its field name and then reads the fields by
 * type; it checks presence and type, so a decoded document may still hold sizes that make no
 * sense. validate() checks ranges and the relations between fields, and belongs before a state is
 * built, because the cache shapes come straight from those fields. Clearing a state or copying
 * into it changes the contents of its arrays and keeps the arrays themselves.
 */
#include "aurelon/diarizer/lseend/LSEENDTypes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "aurelon/diarizer/lseend/LSEENDError.h"
#include "aurelon/shared/ANEMemoryUtils.h"
#include "platform/foundation/BoundedJson.h"

namespace aurelon {

namespace {

using json = nlohmann::json;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// "enc_n_layers" -> "encNLayers"; a key without underscores stays as it is.
std::string camelCase(const std::string& key) {
    // Underscores at either end are kept: "_a_b_" becomes "_aB_". A key with no underscore after
    // its first word returns unchanged, which lets "chunkSize" through with its capital intact.
    const auto first = key.find_first_not_of('_');
    if (first == std::string::npos || key.find('_', first) == std::string::npos) return key;
    const auto last = key.find_last_not_of('_');
    std::string out = key.substr(0, first);
    bool firstWord = true;
    std::size_t at = first;
    while (at <= last) {
        auto end = key.find('_', at);
        if (end == std::string::npos || end > last) end = last + 1;
        std::string word = key.substr(at, end - at);
        // Two underscores in a row give an empty word, which is skipped, so "n__mels" also becomes
        // "nMels" and word[0] exists below.
        if (!word.empty()) {
            // Later words are lowered before they get their capital, so "chunk_SIZE" and
            // "chunk_size" both give "chunkSize"; the first word keeps its case.
            if (!firstWord) {
                for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            }
            out += word;
            firstWord = false;
        }
        at = end + 1;
    }
    out += key.substr(last + 1);
    return out;
}

// The map holds pointers into the parsed document, so the returned reference is valid only while
// that document lives. A key whose value is null counts as present here and fails in the typed
// readers.
const json& required(const std::map<std::string, const json*>& fields, const char* name) {
    const auto found = fields.find(name);
    if (found == fields.end())
        throw LSEENDMetadata::DecodingError(std::string("The model config has no value for \"") + name +
                                            "\".");
    return *found->second;
}

// Accepts a whole number in either JSON spelling: 10 and 10.0 both give 10, while 10.5, "10" and
// true are refused.
std::int64_t integer(const std::map<std::string, const json*>& fields, const char* name) {
    const json& value = required(fields, name);
    if (value.is_number_integer()) {
        // The library keeps non-negative literals as unsigned, so a value above the signed 64-bit
        // maximum would turn negative in the conversion below.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw LSEENDMetadata::DecodingError(std::string("The model config value of \"") + name +
                                                "\" does not fit an integer.");
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bound lies just under 2^63 (about 9.22e18), which keeps the cast to a 64-bit integer
        // defined.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18)
            return static_cast<std::int64_t>(d);
    }
    throw LSEENDMetadata::DecodingError(std::string("The model config value of \"") + name +
                                        "\" is not an integer.");
}

// Takes integers as well as fractions, so a duration written as 1 reads as 1.0. The range is
// checked on the double, before it is narrowed.
float real(const std::map<std::string, const json*>& fields, const char* name) {
    const json& value = required(fields, name);
    if (!value.is_number())
        throw LSEENDMetadata::DecodingError(std::string("The model config value of \"") + name +
                                            "\" is not a number.");
    const double number = value.get<double>();
    // Converting a double past the float range is undefined; such a value describes no model.
    if (!(std::fabs(number) <= static_cast<double>(std::numeric_limits<float>::max())))
        throw LSEENDMetadata::DecodingError(std::string("The model config value of \"") + name +
                                            "\" does not fit a 32-bit float.");
    return static_cast<float>(number);
}

LSEENDState::Array alignedZeros(const std::vector<std::int64_t>& shape) {
    return ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
}

// Clears by bytes of storage, not by element count, since rows may be padded. An array can be
// empty: a convDelay of 0 gives cnnWindow a last dimension of 0.
void zeroFill(MLMultiArray& array) {
    if (array.storageByteCount() > 0) std::memset(array.dataPointer(), 0, array.storageByteCount());
}

// The new array has the source's shape and type but its own row layout, so the values are copied
// by stride and not as one block.
LSEENDState::Array copyOf(const LSEENDState::Array& source) {
    auto copy = ANEMemoryUtils::createAlignedArray(source->shape(), source->dataType(), true);
    ANEMemoryUtils::strideAwareCopy(*source, *copy);
    return copy;
}

}  // namespace

// Reads by type only; call validate() for the ranges. Keys that match no field are ignored.
LSEENDMetadata LSEENDMetadata::decode(std::string_view text) {
    const json document = platform::foundation::parseBoundedJson(text);
    if (document.is_discarded()) throw DecodingError("The model config is not valid JSON.");
    if (!document.is_object()) throw DecodingError("The model config is not a JSON object.");
    // Keys are the converted names. If a document holds both "chunkSize" and "chunk_size", emplace
    // keeps the first one met; the library iterates in sorted order, where 'S' comes before '_',
    // so the field-name spelling wins.
    std::map<std::string, const json*> fields;
    for (auto it = document.begin(); it != document.end(); ++it)
        fields.emplace(camelCase(it.key()), &it.value());

    LSEENDMetadata m;
    m.chunkSize = integer(fields, "chunkSize");
    m.frameDurationSeconds = real(fields, "frameDurationSeconds");
    m.maxSpeakers = integer(fields, "maxSpeakers");
    m.sampleRate = integer(fields, "sampleRate");
    m.maxNspks = integer(fields, "maxNspks");
    m.hopLength = integer(fields, "hopLength");
    m.winLength = integer(fields, "winLength");
    m.nMels = integer(fields, "nMels");
    m.contextSize = integer(fields, "contextSize");
    m.subsampling = integer(fields, "subsampling");
    m.convDelay = integer(fields, "convDelay");
    m.nUnits = integer(fields, "nUnits");
    m.nHeads = integer(fields, "nHeads");
    m.encNLayers = integer(fields, "encNLayers");
    m.decNLayers = integer(fields, "decNLayers");
    m.convKernelSize = integer(fields, "convKernelSize");
    return m;
}

// The float widens to a double without loss and is written with enough digits to read back equal.
// A duration that is not finite would be written as null, which decode() refuses.
std::string LSEENDMetadata::encode() const {
    json document = json::object();
    document["chunkSize"] = chunkSize;
    document["frameDurationSeconds"] = frameDurationSeconds;
    document["maxSpeakers"] = maxSpeakers;
    document["sampleRate"] = sampleRate;
    document["maxNspks"] = maxNspks;
    document["hopLength"] = hopLength;
    document["winLength"] = winLength;
    document["nMels"] = nMels;
    document["contextSize"] = contextSize;
    document["subsampling"] = subsampling;
    document["convDelay"] = convDelay;
    document["nUnits"] = nUnits;
    document["nHeads"] = nHeads;
    document["encNLayers"] = encNLayers;
    document["decNLayers"] = decNLayers;
    document["convKernelSize"] = convKernelSize;
    return document.dump();
}

// Neighbouring output frames lie `subsampling` mel frames apart, so a chunk spans (chunkSize - 1)
// steps plus one frame, with the context added at both ends: 9 x 10 + 2 x 7 + 1 = 105.
std::int64_t LSEENDMetadata::melFrames() const {
    return (chunkSize - 1) * subsampling + 2 * contextSize + 1;
}

// Doubles from 1 until the window fits: 200 gives 256, and 512 stays 512. validate() bounds
// winLength before it calls this.
std::int64_t LSEENDMetadata::nFFT() const {
    if (winLength <= 0) return 0;
    std::int64_t n = 1;
    while (n < winLength) n *= 2;
    return n;
}

// Throws at the first rule broken, so the order of the checks decides which field is named. The
// later checks rely on the earlier ones: they divide by nHeads and multiply sizes already known to
// be bounded.
void LSEENDMetadata::validate() const {
    // Sizes far beyond any model keep the products below from overflowing.
    constexpr std::int64_t kLimit = std::int64_t{1} << 24;
    const auto atLeast = [&](const char* name, std::int64_t value, std::int64_t least) {
        if (value < least || value > kLimit) {
            throw LSEENDError::initializationFailed(
                "Invalid model config: `" + std::string(name) + "` must lie between " +
                std::to_string(least) + " and " + std::to_string(kLimit) + ", not " + std::to_string(value));
        }
    };
    atLeast("chunkSize", chunkSize, 1);
    atLeast("maxSpeakers", maxSpeakers, 1);
    atLeast("sampleRate", sampleRate, 1);
    atLeast("maxNspks", maxNspks, 1);
    atLeast("hopLength", hopLength, 1);
    atLeast("winLength", winLength, 1);
    atLeast("nMels", nMels, 1);
    atLeast("contextSize", contextSize, 0);
    atLeast("subsampling", subsampling, 1);
    atLeast("convDelay", convDelay, 0);
    atLeast("nUnits", nUnits, 1);
    atLeast("nHeads", nHeads, 1);
    atLeast("encNLayers", encNLayers, 1);
    atLeast("decNLayers", decNLayers, 1);
    atLeast("convKernelSize", convKernelSize, 1);
    if (!(std::isfinite(frameDurationSeconds) && frameDurationSeconds > 0)) {
        throw LSEENDError::initializationFailed(
            "Invalid model config: `frameDurationSeconds` must be a positive number");
    }
    // nHeads is at least 1 by now, so the remainder is defined. An exact split matters because
    // headDim() is an integer division: 10 units in 4 heads would give 2 and lose two units.
    if (nUnits % nHeads != 0) {
        throw LSEENDError::initializationFailed("Invalid model config: `nUnits` (" + std::to_string(nUnits) +
                                                ") is not a multiple of `nHeads` (" + std::to_string(nHeads) +
                                                ")");
    }
    // Every array the model takes stays within what one tensor may hold.
    const double hd = static_cast<double>(headDim());
    // The products are formed as doubles because four factors of up to 2^24 would not fit 64 bits.
    // With 2^20 units in one head, a single layer's cache already needs 2^40 values.
    const double largest = std::max(
        {static_cast<double>(encNLayers) * static_cast<double>(nHeads) * hd * hd,
         static_cast<double>(decNLayers) * static_cast<double>(maxNspks) * static_cast<double>(nHeads) * hd *
             hd,
         static_cast<double>(encNLayers) * static_cast<double>(convKernelSize) * static_cast<double>(nUnits),
         static_cast<double>(melFrames()) * static_cast<double>(nMels),
         static_cast<double>(chunkSize) * static_cast<double>(maxSpeakers)});
    // The bound is 2^31 elements, and a product of exactly that size still passes.
    if (largest > 2147483648.0)
        throw LSEENDError::initializationFailed("Invalid model config: the model's arrays are too large");
    // The mel hop must fit the transform it steps over.
    if (hopLength > nFFT()) {
        throw LSEENDError::initializationFailed("Invalid model config: `hopLength` (" +
                                                std::to_string(hopLength) + ") exceeds the transform size (" +
                                                std::to_string(nFFT()) + ")");
    }
}

// Expects validated metadata, since headDim() divides by nHeads. Layers come first in the encoder
// and decoder caches; the encoder then has a single row where decRetKv has one per speaker slot.
// Twelve units in 4 heads give heads of 3 x 3, and a convDelay of 2 gives a window of 4.
LSEENDState::LSEENDState(const LSEENDMetadata& m)
    : encRetKv_(alignedZeros({m.encNLayers, 1, m.nHeads, m.headDim(), m.headDim()})),
      encRetScale_(alignedZeros({m.encNLayers, 1})),
      encConvCache_(alignedZeros({m.encNLayers, 1, m.convKernelSize, m.nUnits})),
      cnnWindow_(alignedZeros({1, m.nUnits, 2 * m.convDelay})),
      decRetKv_(alignedZeros({m.decNLayers, m.maxNspks, m.nHeads, m.headDim(), m.headDim()})),
      decRetScale_(alignedZeros({m.decNLayers, 1})) {}

// Takes the arrays as given, without copying or checking them. All six must be non-null, as the
// methods below dereference them, and a caller that keeps its pointers shares the storage.
LSEENDState::LSEENDState(Array encRetKv, Array encRetScale, Array encConvCache, Array cnnWindow,
                         Array decRetKv, Array decRetScale)
    : encRetKv_(std::move(encRetKv)),
      encRetScale_(std::move(encRetScale)),
      encConvCache_(std::move(encConvCache)),
      cnnWindow_(std::move(cnnWindow)),
      decRetKv_(std::move(decRetKv)),
      decRetScale_(std::move(decRetScale)) {}

// The pointers stay the same, so whoever holds one of the arrays sees it cleared. A moved-from
// state has null pointers and must not be reset.
void LSEENDState::reset() {
    for (const Array* a : {&encRetKv_, &encRetScale_, &encConvCache_, &cnnWindow_, &decRetKv_, &decRetScale_})
        zeroFill(**a);
}

// The copy shares no storage with this state, so either can run on without changing the other.
LSEENDState LSEENDState::copy() const {
    return LSEENDState(copyOf(encRetKv_), copyOf(encRetScale_), copyOf(encConvCache_), copyOf(cnnWindow_),
                       copyOf(decRetKv_), copyOf(decRetScale_));
}

// Writes through the target's existing arrays, so pointers to them stay valid. Each pair must
// agree in shape, but the strides may differ.
void LSEENDState::copy(LSEENDState& to) const {
    ANEMemoryUtils::strideAwareCopy(*encRetKv_, *to.encRetKv_);
    ANEMemoryUtils::strideAwareCopy(*encRetScale_, *to.encRetScale_);
    ANEMemoryUtils::strideAwareCopy(*encConvCache_, *to.encConvCache_);
    ANEMemoryUtils::strideAwareCopy(*cnnWindow_, *to.cnnWindow_);
    ANEMemoryUtils::strideAwareCopy(*decRetKv_, *to.decRetKv_);
    ANEMemoryUtils::strideAwareCopy(*decRetScale_, *to.decRetScale_);
}

}  // namespace aurelon
