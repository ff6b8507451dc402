#include "aurelon/shared/AudioStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace aurelon {

namespace {

// Rounded to the nearest integer, halves away from zero.
std::int64_t rounded(double value) {
    return static_cast<std::int64_t>(std::llround(value));
}

}  // namespace

AudioStreamError::AudioStreamError(Kind kind)
    : Error("The operation couldn\u2019t be completed. (Aurelon.AudioStreamError error " +
            std::to_string(static_cast<int>(kind)) + ".)"),
      kind_(kind) {}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy,
                         AudioStreamStartupStrategy startupStrategy, double sampleRate,
                         std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkingStrategy_(chunkingStrategy),
      converter_(
          [&] {
              // Checked here, before anything else is built, so that a bad rate reports the stream's error.
              const double chunk = chunkDuration * sampleRate;
              if (!std::isfinite(chunk) || !std::isfinite(sampleRate) || sampleRate <= 0 ||
                  rounded(chunk) < 1 || chunk > 1e12) {
                  throw AudioStreamError::invalidChunkDuration();
              }
              return platform::avfoundation::AVAudioFormat::standard(sampleRate, 1);
          }(),
          AudioConverter::ResamplerQuality::balanced, false) {
    chunkSize_ = rounded(chunkDuration_ * sampleRate_);
    const double skip = chunkSkip_ * sampleRate_;
    if (!std::isfinite(skip)) throw AudioStreamError::invalidChunkSkip();
    skipSize_ = rounded(skip);
    if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError::invalidChunkSkip();

    const double capacity = sampleRate_ * bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_);
    if (!std::isfinite(capacity) || capacity > 1e12) throw AudioStreamError::bufferTooSmall();
    capacity_ = rounded(capacity);
    if (capacity_ < chunkSize_) throw AudioStreamError::bufferTooSmall();
    // The same bound as a block's time: the buffer's start is rounded to a sample index and a timed
    // write measures its gap from there, so a start that cannot be counted (NaN, infinite, past 2^62
    // samples) overflowed that arithmetic and gave every chunk a meaningless start time.
    if (!(std::fabs(streamStartTime * sampleRate_) < 0x1p62)) {
        throw std::invalid_argument(
            "AudioStream: the start time must be a finite number the stream can count");
    }
    buffer_.assign(static_cast<std::size_t>(capacity_), 0.0f);

    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            writeIndex_ = 0;
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            writeIndex_ = 0;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(queue_);
    return hasNewChunkLocked();
}

void AudioStream::bind(Callback callback) {
    auto shared = std::make_shared<const Callback>(std::move(callback));
    std::unique_lock lock(queue_);
    callback_ = std::move(shared);
}

void AudioStream::bind(TaskPriority, Callback callback, platform::dispatch::ThreadPool& pool) {
    auto body = std::make_shared<const Callback>(std::move(callback));
    bind([body, &pool](std::vector<float> chunk, double start) {
        auto job =
            std::make_shared<platform::dispatch::PoolJob>([body, chunk = std::move(chunk), start]() mutable {
                try {
                    (*body)(std::move(chunk), start);
                } catch (...) {
                    // A detached chunk task has nobody to report to.
                }
            });
        pool.enqueue(std::move(job));
    });
}

void AudioStream::unbind() {
    std::shared_ptr<const Callback> dropped;
    std::unique_lock lock(queue_);
    dropped = std::move(callback_);
}

void AudioStream::write(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                        std::optional<double> atTime) {
    writeConverted(buffer, atTime);
}

void AudioStream::write(const platform::avfoundation::CMSampleBuffer& sampleBuffer,
                        std::optional<double> atTime) {
    auto buffer = converter_.extractAVAudioPCMBuffer(sampleBuffer);
    writeConverted(*buffer, atTime);
}

void AudioStream::writeConverted(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                 std::optional<double> atTime) {
    double held = 0;
    const std::vector<float> samples = convertContinuing(buffer, held);
    // The samples delivered end `held` samples before the end of the buffer's audio.
    if (atTime && held > 0) *atTime -= held / sampleRate_;
    write(std::span<const float>(samples), atTime);
}

std::vector<float> AudioStream::convertContinuing(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                                  double& held) {
    std::lock_guard lock(conversionLock_);
    std::vector<float> out;
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) return out;
    const auto& target = converter_.targetFormat();
    out.reserve(static_cast<std::size_t>(
        std::min(std::ceil(target.sampleRate() / buffer.format().sampleRate() * frames) + 4096, 1048576.0)));

    if (!resampler_.continues(buffer.format())) {
        // A change of source format: the audio before it is delivered whole, its filter tail included,
        // and the count of what the new stream owes starts again.
        resampler_.finish(out);
        streamInputFrames_ = 0;
        streamOutputFrames_ = 0;
    }
    const std::size_t before = out.size();
    resampler_.convert(buffer, out);
    // Buffers already at the stream's rate are copied as they are and owe nothing.
    if (!resampler_.running()) return out;
    const double ratio = target.sampleRate() / buffer.format().sampleRate();
    if (ratio * frames >= static_cast<double>(skipSize_)) {
        // A block that makes at least one chunk step on its own is delivered whole, filter tail
        // included, and the next buffer starts afresh: holding its tail back would only make the
        // following block run past a buffer sized for whole blocks.
        resampler_.finish(out);
        return out;
    }
    streamInputFrames_ += frames;
    streamOutputFrames_ += static_cast<std::int64_t>(out.size() - before);
    held = streamInputFrames_ * ratio - static_cast<double>(streamOutputFrames_);
    return out;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count == 0) return;
    // A time whose sample index does not fit well inside 64 bits cannot be placed: its rounding
    // and the gap to the buffer's end would overflow. NaN fails the comparison too.
    if (atTime && !(std::fabs(*atTime * sampleRate_) < 0x1p62)) {
        throw std::invalid_argument(
            "AudioStream: the time of a block must be a finite number the stream can count");
    }
    {
        std::unique_lock lock(queue_);
        if (atTime) {
            const std::int64_t end = rounded(bufferStartTime_ * sampleRate_) + writeIndex_ + count;
            const std::int64_t gap = rounded(*atTime * sampleRate_) - end;
            if (gap > 0) {
                appendZeros(gap, count);
            } else if (gap < 0) {
                writeIndex_ += gap;
                if (writeIndex_ < 0) {
                    bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        append(samples.data(), count);
    }

    std::shared_ptr<const Callback> callback;
    {
        std::shared_lock lock(queue_);
        callback = callback_;
    }
    while (callback) {
        std::optional<Chunk> chunk;
        {
            std::unique_lock lock(queue_);
            chunk = cutChunkLocked();
        }
        if (!chunk) return;
        (*callback)(std::move(chunk->chunk), chunk->chunkStartTime);
        std::shared_lock lock(queue_);
        callback = callback_;
    }
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    std::unique_lock lock(queue_);
    return cutChunkLocked();
}

std::optional<AudioStream::Chunk> AudioStream::cutChunkLocked() {
    // Availability is checked again under the exclusive lock, so two readers never share a chunk.
    if (!hasNewChunkLocked()) return std::nullopt;
    Chunk chunk;
    std::int64_t first = 0;
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent)
        first = writeIndex_ - temporaryChunkSize_;
    chunk.chunk.assign(buffer_.begin() + first, buffer_.begin() + first + temporaryChunkSize_);
    chunk.chunkStartTime = bufferStartTime_ + static_cast<double>(first) / sampleRate_;
    if (temporaryChunkSize_ == chunkSize_) {
        if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
            forgetOldest(skipSize_);
        } else {
            forgetOldest(writeIndex_ - (chunkSize_ - skipSize_));
        }
    } else {
        temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return chunk;
}

std::int64_t AudioStream::shiftTarget() const {
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity_;
}

void AudioStream::append(const float* samples, std::int64_t count) {
    const std::int64_t n = prepareToAppendAndReturnNumAdded(count, capacity_, shiftTarget());
    if (n <= 0) return;
    std::memcpy(buffer_.data() + writeIndex_, samples + (count - n),
                static_cast<std::size_t>(n) * sizeof(float));
    writeIndex_ += n;
}

void AudioStream::appendZeros(std::int64_t count, std::int64_t beforeAdding) {
    // Capping at capacity minus the block keeps room for the block that follows.
    const std::int64_t n =
        prepareToAppendAndReturnNumAdded(count, capacity_ - beforeAdding, shiftTarget() - beforeAdding);
    if (n <= 0) return;
    std::fill(buffer_.begin() + writeIndex_, buffer_.begin() + writeIndex_ + n, 0.0f);
    writeIndex_ += n;
}

std::int64_t AudioStream::prepareToAppendAndReturnNumAdded(std::int64_t count, std::int64_t cap,
                                                           std::int64_t shiftTo) {
    std::int64_t end = writeIndex_ + count;
    if (end > cap) {
        forgetOldest(end - shiftTo);
        end = shiftTo;
    }
    if (end <= 0) {
        // That many of the next samples to arrive will be passed over.
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return count;
    const std::int64_t added = count + writeIndex_;
    writeIndex_ = 0;
    return added;
}

void AudioStream::forgetOldest(std::int64_t count) {
    if (count < writeIndex_) {
        std::memmove(buffer_.data(), buffer_.data() + count,
                     static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
    }
    writeIndex_ -= count;
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

}  // namespace aurelon
