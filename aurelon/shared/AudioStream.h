#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/Error.h"
#include "aurelon/shared/StreamingResampler.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/avfoundation/CMSampleBuffer.h"
#include "platform/dispatch/ThreadPool.h"

namespace aurelon {

enum class AudioStreamChunkingStrategy {
    useFixedSkip,   // chunks start exactly one skip apart; nothing is passed over unless the buffer overflows
    useMostRecent,  // each chunk is the newest audio; a writer running ahead makes older audio pass over
};

enum class AudioStreamStartupStrategy {
    startSilent,       // one overlap of silence before the start, so the first chunk comes after one skip
    rampUpChunkSize,   // the first chunk is one skip long, each next one a skip longer up to a full chunk
    waitForFullChunk,  // the first chunk comes once a full chunk of real audio has arrived
};

// Errors carry no text of their own; what() is the generic description of the case.
class AudioStreamError : public Error {
public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

    static AudioStreamError bufferTooSmall() { return AudioStreamError(Kind::bufferTooSmall); }
    static AudioStreamError invalidChunkSkip() { return AudioStreamError(Kind::invalidChunkSkip); }
    static AudioStreamError invalidChunkDuration() { return AudioStreamError(Kind::invalidChunkDuration); }

    Kind kind() const noexcept { return kind_; }
    bool operator==(const AudioStreamError& other) const { return kind_ == other.kind_; }

private:
    explicit AudioStreamError(Kind kind);
    Kind kind_;
};

// Turns audio arriving in pieces of any size into fixed-length, possibly overlapping chunks on the
// stream's own timeline, either pushed to a bound callback or pulled by the caller. Incoming
// buffers are converted to mono float at the stream's rate. The buffer has a fixed capacity: when
// audio overflows it, the oldest is dropped. Any thread may call any operation; callbacks run
// outside the stream's lock, so a callback may call the stream.
class AudioStream {
public:
    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime = 0;
    };
    using Callback = std::function<void(std::vector<float> chunk, double chunkStartTime)>;
    // A hint for detached chunk tasks; the shared pool runs every task alike.
    enum class TaskPriority { background, utility, low, medium, high, userInitiated };

    // Throws AudioStreamError: invalidChunkDuration for a chunk below one sample (or a duration or
    // rate that is not finite), invalidChunkSkip for a skip below one sample or above the chunk,
    // bufferTooSmall for a capacity below one chunk; std::invalid_argument for a start time that is not
    // finite or whose sample index passes 2^62, as write() does for a block's time.
    AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                double sampleRate, std::optional<double> bufferCapacitySeconds);
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t skipSize() const { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    bool hasNewChunk() const;

    // Chunks are handed to `callback` on the writing thread; an exception it throws ends write().
    void bind(Callback callback);
    // Each chunk starts a task of its own on `pool`; tasks may overlap and finish in any order.
    void bind(TaskPriority priority, Callback callback,
              platform::dispatch::ThreadPool& pool = platform::dispatch::ThreadPool::shared());
    void unbind();

    // Samples already mono float at the stream's rate. `atTime` is the stream time at which the
    // block ends: a later time inserts silence before it, an earlier one overwrites the newest audio.
    // Throws std::invalid_argument for a time that is not finite, and whatever the callback throws.
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    // Buffers are converted as one continuous signal: the resampler keeps its filter and position from
    // one buffer to the next, so a stream of buffers of any size gives the samples one long conversion
    // would (the last few stay in the filter until the next buffer arrives, and a timed block ends
    // where its last delivered sample lies). Throws AudioConverterError before anything is placed when
    // the conversion fails; the stream goes on with the next buffer.
    void write(const platform::avfoundation::AVAudioPCMBuffer& buffer,
               std::optional<double> atTime = std::nullopt);
    void write(const platform::avfoundation::CMSampleBuffer& sampleBuffer,
               std::optional<double> atTime = std::nullopt);

    std::optional<Chunk> readChunkIfAvailable();
    template <class F>
    auto withChunkIfAvailable(F&& body)
        -> std::optional<std::invoke_result_t<F, std::vector<float>, double>> {
        auto chunk = readChunkIfAvailable();
        if (!chunk) return std::nullopt;
        return body(std::move(chunk->chunk), chunk->chunkStartTime);
    }

private:
    bool hasNewChunkLocked() const { return writeIndex_ >= temporaryChunkSize_; }
    std::optional<Chunk> cutChunkLocked();
    void append(const float* samples, std::int64_t count);
    void appendZeros(std::int64_t count, std::int64_t beforeAdding);
    std::int64_t prepareToAppendAndReturnNumAdded(std::int64_t count, std::int64_t cap, std::int64_t shiftTo);
    void forgetOldest(std::int64_t count);
    std::int64_t shiftTarget() const;
    // The buffer's audio at the stream's rate, continuing the previous buffers; `held` is set to the
    // output samples the resampler still owes for the audio given so far.
    std::vector<float> convertContinuing(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                         double& held);
    void writeConverted(const platform::avfoundation::AVAudioPCMBuffer& buffer, std::optional<double> atTime);

    double sampleRate_;
    double chunkDuration_;
    double chunkSkip_;
    std::int64_t chunkSize_;
    std::int64_t skipSize_;
    AudioStreamChunkingStrategy chunkingStrategy_;
    std::int64_t capacity_;

    mutable std::shared_mutex queue_;  // guards everything below
    std::int64_t writeIndex_;
    std::shared_ptr<const Callback> callback_;
    std::int64_t temporaryChunkSize_;
    double bufferStartTime_;
    std::vector<float> buffer_;

    AudioConverter converter_;

    std::mutex conversionLock_;  // guards the three below; never held while queue_ is
    // Buffers of one source format are converted as one signal, never reset between them.
    StreamingResampler resampler_{converter_};
    double streamInputFrames_ = 0;         // frames of the running stream given to it
    std::int64_t streamOutputFrames_ = 0;  // frames it delivered of them
};

}  // namespace aurelon
