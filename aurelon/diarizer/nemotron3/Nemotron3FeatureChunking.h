#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "aurelon/diarizer/nemotron3/Nemotron3Config.h"

namespace aurelon {

class AudioMelSpectrogram;

// One chunk of log-mel frames for the model: `features` holds chunkMelFrames x melFeatures values
// (frame-major, zero past `length` frames); `leftOffset` and `rightOffset` are the context frames
// actually included before and after the core.
struct Nemotron3Chunk {
    std::vector<float> features;
    std::int64_t length = 0;
    std::int64_t leftOffset = 0;
    std::int64_t rightOffset = 0;
    bool operator==(const Nemotron3Chunk&) const = default;
};

// Computes mel frames as audio arrives and releases a chunk as soon as its full right context is
// computed (a final call releases the rest, the last core and its context shortened). It keeps only
// the audio and mel frames later chunks still need.
class Nemotron3StreamingFrontend {
public:
    explicit Nemotron3StreamingFrontend(Nemotron3Config config);
    ~Nemotron3StreamingFrontend();
    Nemotron3StreamingFrontend(Nemotron3StreamingFrontend&&) noexcept;
    Nemotron3StreamingFrontend& operator=(Nemotron3StreamingFrontend&&) noexcept;

    // Empties the buffers (keeping their storage) and sets every counter to 0.
    void reset();
    void appendAudio(std::span<const float> samples);
    std::optional<Nemotron3Chunk> nextChunk(bool final);

    std::int64_t samplesReceived() const { return samplesReceived_; }
    std::int64_t melFramesComputed() const { return melFramesComputed_; }
    std::int64_t nextCoreMel() const { return nextCoreMel_; }
    std::int64_t audioStart() const { return audioStart_; }
    std::size_t bufferedSamples() const { return audio_.size(); }
    std::size_t cachedMelFrames() const;

    static constexpr float preemph = 0.97f;

private:
    void computeMel(bool final);

    Nemotron3Config config_;
    std::unique_ptr<AudioMelSpectrogram> mel_;
    std::vector<float> audio_;
    std::int64_t audioStart_ = 0;
    std::int64_t samplesReceived_ = 0;
    std::vector<float> melCache_;
    std::int64_t melCacheStart_ = 0;
    std::int64_t melFramesComputed_ = 0;
    std::int64_t nextCoreMel_ = 0;
    std::vector<float> segment_;
};

// Walks the mel frames of a whole recording by chunks of the same geometry.
class Nemotron3FeatureLoader {
public:
    // `featSeq` holds at least featLength frames; `featSeqLength` of them hold real features.
    Nemotron3FeatureLoader(const Nemotron3Config& config, std::span<const float> featSeq,
                           std::int64_t featLength, std::int64_t featSeqLength);

    std::optional<Nemotron3Chunk> next();
    // Writes the next chunk into `chunk` (reusing its storage); false when none is left.
    bool next(Nemotron3Chunk& chunk);

    std::int64_t startFeat() const { return startFeat_; }

private:
    std::int64_t lcMel_, rcMel_, coreMel_, melFeatures_, capacityMel_;
    std::span<const float> featSeq_;
    std::int64_t featLength_, featSeqLength_;
    std::int64_t startFeat_ = 0;
};

}  // namespace aurelon
