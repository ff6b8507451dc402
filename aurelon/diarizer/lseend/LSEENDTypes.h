#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "aurelon/shared/Error.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

// The configuration document an LS-EEND model carries in its metadata ("config"), and what follows
// from it. Decoded from JSON whose keys are snake case (chunk_size) or already the field names
// (chunkSize); every key is required.
struct LSEENDMetadata {
    // A document that is not JSON, lacks a key or holds a value of the wrong type.
    class DecodingError : public Error {
    public:
        explicit DecodingError(const std::string& message) : Error(message) {}
    };

    std::int64_t chunkSize = 0;       // output frames per step
    float frameDurationSeconds = 0;   // seconds per output frame
    std::int64_t maxSpeakers = 0;     // speaker columns per output frame
    std::int64_t sampleRate = 0;      // audio rate the model expects
    std::int64_t maxNspks = 0;        // speaker slots of the decoder cache
    std::int64_t hopLength = 0;       // mel hop in samples
    std::int64_t winLength = 0;       // mel window in samples
    std::int64_t nMels = 0;           // mel bands
    std::int64_t contextSize = 0;     // mel frames of context on each side of a chunk
    std::int64_t subsampling = 0;     // mel frames per output frame
    std::int64_t convDelay = 0;       // output frames of look-ahead delay
    std::int64_t nUnits = 0;          // model width
    std::int64_t nHeads = 0;          // attention heads
    std::int64_t encNLayers = 0;      // encoder layers
    std::int64_t decNLayers = 0;      // decoder layers
    std::int64_t convKernelSize = 0;  // length of the encoder convolution cache

    // Throws DecodingError naming the missing or mistyped key.
    static LSEENDMetadata decode(std::string_view json);
    // The document with the field names as keys.
    std::string encode() const;

    // Mel frames of one model input: (chunkSize - 1) x subsampling + 2 x contextSize + 1.
    std::int64_t melFrames() const;
    // The smallest power of two not below winLength (0 for 0).
    std::int64_t nFFT() const;
    std::int64_t headDim() const { return nUnits / nHeads; }

    // Refuses a document that cannot describe a usable model (a size or count below its least
    // value, a frame duration that is not a positive finite number, a width not divisible into
    // heads) with LSEENDError::initializationFailed naming the field.
    void validate() const;

    bool operator==(const LSEENDMetadata&) const = default;
};

// The model's recurrent memory: six single-precision caches, each both a model input and, through an
// output backing, where the model writes its next value. The arrays are created once and only their
// contents change; copies are made only by copy().
class LSEENDState {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    // Aligned, zero-filled arrays in the shapes the metadata gives.
    explicit LSEENDState(const LSEENDMetadata& metadata);
    LSEENDState(Array encRetKv, Array encRetScale, Array encConvCache, Array cnnWindow, Array decRetKv,
                Array decRetScale);
    LSEENDState(LSEENDState&&) noexcept = default;
    LSEENDState& operator=(LSEENDState&&) noexcept = default;
    LSEENDState(const LSEENDState&) = delete;
    LSEENDState& operator=(const LSEENDState&) = delete;

    const Array& encRetKv() const { return encRetKv_; }
    const Array& encRetScale() const { return encRetScale_; }
    const Array& encConvCache() const { return encConvCache_; }
    const Array& cnnWindow() const { return cnnWindow_; }
    const Array& decRetKv() const { return decRetKv_; }
    const Array& decRetScale() const { return decRetScale_; }

    // Zero-fills the six arrays in place.
    void reset();
    // New arrays of the same shapes holding the same values.
    LSEENDState copy() const;
    // Copies the values into another state of the same shapes.
    void copy(LSEENDState& to) const;

private:
    Array encRetKv_, encRetScale_, encConvCache_, cnnWindow_, decRetKv_, decRetScale_;
};

}  // namespace aurelon
