/*
 * Converts a stream of PCM buffers by pulling input through the caller's block, staging it as
 * planar floats and writing the result in the output format. Each input buffer is mixed to the
 * output's channel count on the way into the input stage, so the filter and everything after it
 * see output channels alone. A conversion loop then copies or resamples from that stage into an
 * output stage, which is delivered once at the end of a successful call. Leftover input, the
 * filter's memory and the end-of-stream flags live on between calls, until a reset clears them for
 * a new stream.
 */
#include "platform/avfoundation/AVAudioConverter.h"

#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/accelerate/VectorOps.h"

namespace platform::avfoundation {

namespace {

// Atomic because the counter is shared by the whole process, while a converter belongs to one
// caller at a time.
std::atomic<std::uint64_t> convertersMade{0};

// The class keeps the filter as a plain void pointer, so its header does not need soxr's.
soxr_t asSoxr(void* p) {
    return static_cast<soxr_t>(p);
}

// Channel `channel` of the first `frames` frames of `buffer`, as floats.
void readChannel(const AVAudioPCMBuffer& buffer, std::uint32_t channel, float* out, std::size_t frames) {
    if (frames == 0) return;
    const AVAudioFormat& format = buffer.format();
    const std::size_t stride = buffer.stride();
    // Interleaved audio lies in one block with the channels side by side, planar audio in one
    // block per channel. With interleaved stereo and a stride of 2, frame 3 of channel 1 is sample
    // 1 + 3 * 2 = 7 of block 0.
    const std::size_t block = format.isInterleaved() ? 0 : channel;
    const std::size_t first = format.isInterleaved() ? channel : 0;
    const std::uint8_t* base = buffer.blockBytes(block);
    switch (format.commonFormat()) {
        case AVAudioCommonFormat::pcmFormatFloat32: {
            const float* in = reinterpret_cast<const float*>(base) + first;
            if (stride == 1) {
                std::memcpy(out, in, frames * sizeof(float));
            } else {
                for (std::size_t i = 0; i < frames; ++i) out[i] = in[i * stride];
            }
            break;
        }
        case AVAudioCommonFormat::pcmFormatFloat64: {
            const double* in = reinterpret_cast<const double*>(base) + first;
            for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(in[i * stride]);
            break;
        }
        // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0; writeChannel
        // multiplies by the same factor, so 16-bit samples survive a round trip unchanged.
        case AVAudioCommonFormat::pcmFormatInt16: {
            const std::int16_t* in = reinterpret_cast<const std::int16_t*>(base) + first;
            for (std::size_t i = 0; i < frames; ++i)
                out[i] = static_cast<float>(in[i * stride]) * (1.0f / 32768.0f);
            break;
        }
        case AVAudioCommonFormat::pcmFormatInt32: {
            const std::int32_t* in = reinterpret_cast<const std::int32_t*>(base) + first;
            for (std::size_t i = 0; i < frames; ++i) {
                // Scaled in double, so that rounding to float's 24 significant bits happens once,
                // at the end.
                out[i] = static_cast<float>(static_cast<double>(in[i * stride]) * (1.0 / 2147483648.0));
            }
            break;
        }
        // Not reached from a converter: make() refuses such formats and stage() takes nothing but
        // the input format.
        case AVAudioCommonFormat::otherFormat:
            std::memset(out, 0, frames * sizeof(float));
            break;
    }
}

// Writes floats into channel `channel` of `buffer` from frame `offset` on, in the buffer's format.
// Integer formats round to nearest and clip at full scale.
void writeChannel(AVAudioPCMBuffer& buffer, std::uint32_t channel, std::size_t offset, const float* in,
                  std::size_t frames) {
    if (frames == 0) return;
    const AVAudioFormat& format = buffer.format();
    const std::size_t stride = buffer.stride();
    const std::size_t block = format.isInterleaved() ? 0 : channel;
    // The offset counts frames, so it is multiplied by the stride to step over the other channels'
    // samples.
    const std::size_t first = (format.isInterleaved() ? channel : 0) + offset * stride;
    std::uint8_t* base = buffer.blockBytes(block);
    switch (format.commonFormat()) {
        case AVAudioCommonFormat::pcmFormatFloat32: {
            float* out = reinterpret_cast<float*>(base) + first;
            if (stride == 1) {
                std::memcpy(out, in, frames * sizeof(float));
            } else {
                for (std::size_t i = 0; i < frames; ++i) out[i * stride] = in[i];
            }
            break;
        }
        case AVAudioCommonFormat::pcmFormatFloat64: {
            double* out = reinterpret_cast<double*>(base) + first;
            for (std::size_t i = 0; i < frames; ++i) out[i * stride] = in[i];
            break;
        }
        case AVAudioCommonFormat::pcmFormatInt16: {
            std::int16_t* out = reinterpret_cast<std::int16_t*>(base) + first;
            for (std::size_t i = 0; i < frames; ++i) {
                // Full scale is lopsided: 0.5 gives 16384 and -1.0 gives -32768, but 1.0 gives
                // 32768, which does not fit and is clipped to 32767. Clipping comes before the
                // cast, since casting an out-of-range float to an integer is undefined.
                const float v = std::clamp(std::nearbyint(in[i] * 32768.0f), -32768.0f, 32767.0f);
                out[i * stride] = static_cast<std::int16_t>(v);
            }
            break;
        }
        case AVAudioCommonFormat::pcmFormatInt32: {
            std::int32_t* out = reinterpret_cast<std::int32_t*>(base) + first;
            for (std::size_t i = 0; i < frames; ++i) {
                // Needs double: 2147483647 has no float equivalent and would round up to
                // 2147483648, a limit that lets an overflowing value through to the cast.
                const double v =
                    std::clamp(std::nearbyint(double{in[i]} * 2147483648.0), -2147483648.0, 2147483647.0);
                out[i * stride] = static_cast<std::int32_t>(v);
            }
            break;
        }
        case AVAudioCommonFormat::otherFormat:
            break;
    }
}

// Whether the first `frames` samples at each channel's output position are finite numbers.
bool allFiniteFrom(const std::vector<void*>& channels, std::size_t frames) {
    for (void* channel : channels) {
        if (!accelerate::allFinite(static_cast<const float*>(channel), frames)) return false;
    }
    return true;
}

AVError overflowedFilter() {
    return AVError(AVError::Code::nonFiniteSample,
                   "The audio holds samples too large to resample (near the largest float): the "
                   "sample-rate filter's result is not a finite number");
}

}  // namespace

// Both formats must be ones that readChannel and writeChannel can handle; a refused pair is not
// counted.
std::unique_ptr<AVAudioConverter> AVAudioConverter::make(const AVAudioFormat& from, const AVAudioFormat& to) {
    if (from.commonFormat() == AVAudioCommonFormat::otherFormat ||
        to.commonFormat() == AVAudioCommonFormat::otherFormat) {
        return nullptr;
    }
    convertersMade.fetch_add(1);
    // The constructor is private, which std::make_unique could not call.
    return std::unique_ptr<AVAudioConverter>(new AVAudioConverter(from, to));
}

std::uint64_t AVAudioConverter::createdCount() {
    return convertersMade.load();
}

// The channel count and both pointer tables follow the output format, because mixing comes before
// resampling: stereo to mono runs the filter over one channel, not two.
AVAudioConverter::AVAudioConverter(const AVAudioFormat& from, const AVAudioFormat& to)
    : inputFormat_(from),
      outputFormat_(to),
      resamples_(from.sampleRate() != to.sampleRate()),
      channels_(to.channelCount()),
      inPointers_(to.channelCount()),
      outPointers_(to.channelCount()) {}

AVAudioConverter::~AVAudioConverter() {
    releaseResampler();
}

// Leaving the pointer null is what makes ensureResampler() build a new filter.
void AVAudioConverter::releaseResampler() {
    if (resampler_ != nullptr) soxr_delete(asSoxr(resampler_));
    resampler_ = nullptr;
}

void AVAudioConverter::setSampleRateConverterAlgorithm(AVSampleRateConverterAlgorithm algorithm) {
    // An unchanged setting keeps the filter, and with it the samples it still holds from the
    // running stream; a changed one drops both.
    if (algorithm == algorithm_) return;
    algorithm_ = algorithm;
    releaseResampler();  // the next conversion builds the filter for the new setting
}

void AVAudioConverter::setSampleRateConverterQuality(int quality) {
    // Clamped before the comparison, so asking for 200 while at 127 changes nothing.
    quality = std::clamp(quality, 0, 127);
    if (quality == quality_) return;
    quality_ = quality;
    releaseResampler();
}

// The thresholds are inclusive lower bounds. The default quality of 64 lies between low (32) and
// high (96), so it selects LQ with the normal algorithm and HQ with the other two.
unsigned long AVAudioConverter::resamplerRecipe() const {
    if (algorithm_ == AVSampleRateConverterAlgorithm::normal) {
        if (quality_ >= AVAudioQualityHigh) return SOXR_MQ;
        if (quality_ >= AVAudioQualityLow) return SOXR_LQ;
        return SOXR_QQ;
    }
    const unsigned long phase =
        algorithm_ == AVSampleRateConverterAlgorithm::minimumPhase ? SOXR_MINIMUM_PHASE : 0;
    if (quality_ >= AVAudioQualityHigh) return SOXR_VHQ | phase;
    if (quality_ >= AVAudioQualityLow) return SOXR_HQ | phase;
    return SOXR_MQ | phase;
}

// The filter is cleared rather than rebuilt, as its settings still hold. The stages keep their
// memory; zeroing the frame count and offset is enough to make old input unreachable.
void AVAudioConverter::reset() {
    if (resampler_ != nullptr) soxr_clear(asSoxr(resampler_));
    inputEnded_ = false;
    finished_ = false;
    inFrames_ = 0;
    inOffset_ = 0;
}

std::optional<AVError> AVAudioConverter::ensureResampler() {
    if (resampler_ != nullptr) return std::nullopt;
    soxr_error_t failure = nullptr;
    // Split (planar) floats on both sides, matching the stages: soxr gets one pointer per channel.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(resamplerRecipe(), 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t made = soxr_create(inputFormat_.sampleRate(), outputFormat_.sampleRate(),
                              static_cast<unsigned>(channels_), &failure, &io, &quality, &runtime);
    if (made == nullptr || failure != nullptr) {
        if (made != nullptr) soxr_delete(made);
        return AVError(
            AVError::Code::converterFailed,
            std::string("The sample-rate converter could not be set up: ") + soxr_strerror(failure));
    }
    resampler_ = made;
    return std::nullopt;
}

// Called only once the previous input is used up, as it overwrites the stage. On failure the frame
// count and offset stay as they were, so a refused buffer is never converted.
std::optional<AVError> AVAudioConverter::stage(const AVAudioPCMBuffer& buffer) {
    if (!(buffer.format() == inputFormat_)) {
        return AVError(AVError::Code::formatMismatch, "The input buffer (" + buffer.format().description() +
                                                          ") is not in the converter's input format (" +
                                                          inputFormat_.description() + ")");
    }
    const std::size_t frames = buffer.frameLength();
    // The stage only grows, and channel c starts at c * inCapacity_ however few frames are staged.
    // With a capacity of 1024, channel 1 starts at float 1024 even for a 100-frame buffer.
    if (frames > inCapacity_) {
        inCapacity_ = frames;
        inStage_.assign(channels_ * inCapacity_, 0.0f);
    }
    const std::uint32_t sourceChannels = inputFormat_.channelCount();
    if (sourceChannels == channels_) {
        for (std::uint32_t c = 0; c < channels_; ++c)
            readChannel(buffer, c, inStage_.data() + c * inCapacity_, frames);
    } else if (channels_ == 1) {
        // Down to mono: the average of all channels, summed in channel order.
        float* mono = inStage_.data();
        channelScratch_.resize(frames);
        readChannel(buffer, 0, mono, frames);
        for (std::uint32_t c = 1; c < sourceChannels; ++c) {
            readChannel(buffer, c, channelScratch_.data(), frames);
            accelerate::vadd(mono, channelScratch_.data(), mono, frames);
        }
        // Stereo samples 0.5 and 0.25 add up to 0.75 and come out as 0.375.
        accelerate::vsmul(mono, 1.0f / static_cast<float>(sourceChannels), mono, frames);
    } else if (sourceChannels == 1) {
        for (std::uint32_t c = 0; c < channels_; ++c)
            readChannel(buffer, 0, inStage_.data() + c * inCapacity_, frames);
    } else {
        // Channels are matched by number: six to two keeps the first two, two to four leaves the
        // last two silent.
        for (std::uint32_t c = 0; c < channels_; ++c) {
            float* out = inStage_.data() + c * inCapacity_;
            if (c < sourceChannels) {
                readChannel(buffer, c, out, frames);
            } else {
                std::fill(out, out + frames, 0.0f);
            }
        }
    }
    // Checked after mixing, so a mono sum that overflowed to infinity is caught as well.
    for (std::size_t c = 0; c < channels_; ++c) {
        if (!accelerate::allFinite(inStage_.data() + c * inCapacity_, frames)) {
            return AVError(AVError::Code::nonFiniteSample,
                           "The audio holds a sample that is not a finite number (NaN or infinity)");
        }
    }
    inFrames_ = frames;
    inOffset_ = 0;
    return std::nullopt;
}

void AVAudioConverter::deliver(AVAudioPCMBuffer& output, std::size_t frames) {
    for (std::uint32_t c = 0; c < channels_; ++c) {
        writeChannel(output, c, 0, outStage_.data() + c * outCapacity_, frames);
    }
    output.setFrameLength(static_cast<std::uint32_t>(frames));
}

AVAudioConverterOutputStatus AVAudioConverter::convert(AVAudioPCMBuffer& output,
                                                       std::optional<AVError>* error,
                                                       const AVAudioConverterInputBlock& input) {
    // Frames already made in this call are not delivered on failure, though the input spent on
    // them stays spent.
    auto fail = [&](AVError failure) {
        output.setFrameLength(0);
        if (error != nullptr) *error = std::move(failure);
        return AVAudioConverterOutputStatus::error;
    };
    // Set first, so that an early return leaves no stale frames in the caller's buffer.
    output.setFrameLength(0);
    if (!(output.format() == outputFormat_)) {
        return fail(AVError(AVError::Code::formatMismatch, "The output buffer (" +
                                                               output.format().description() +
                                                               ") is not in the converter's output format (" +
                                                               outputFormat_.description() + ")"));
    }
    // The end is remembered until reset(): further calls answer the same without asking the block.
    if (finished_) return AVAudioConverterOutputStatus::endOfStream;
    const std::size_t capacity = output.frameCapacity();
    // Nothing fits, so nothing would ever come out: answering "have data" would keep a caller that
    // converts until the end of the stream asking for ever.
    if (capacity == 0) {
        return fail(
            AVError(AVError::Code::converterFailed, "The output buffer has no room for a single frame"));
    }
    if (resamples_) {
        if (auto failure = ensureResampler()) return fail(std::move(*failure));
    }
    if (capacity > outCapacity_) {
        outCapacity_ = capacity;
        outStage_.assign(channels_ * outCapacity_, 0.0f);
    }
    // Input frames per output frame, used to size requests: from 48000 to 24000 Hz it is 2, so
    // room for 512 frames asks for 1024.
    const double ratio = inputFormat_.sampleRate() / outputFormat_.sampleRate();
    std::size_t produced = 0;
    bool ranDry = false;

    // Each round does one of three things, in this order: use staged input, drain after the end,
    // or ask for more. The order ensures that no staged frame is overwritten or left behind.
    while (produced < capacity) {
        const std::size_t room = capacity - produced;
        for (std::size_t c = 0; c < channels_; ++c)
            outPointers_[c] = outStage_.data() + c * outCapacity_ + produced;

        // Input may outlast a call. Without resampling, a 1000-frame buffer fills two outputs of
        // 400, and the third call takes the remaining 200 before asking the block again.
        if (inOffset_ < inFrames_) {
            const std::size_t available = inFrames_ - inOffset_;
            if (!resamples_) {
                const std::size_t n = std::min(available, room);
                for (std::size_t c = 0; c < channels_; ++c) {
                    std::memcpy(outPointers_[c], inStage_.data() + c * inCapacity_ + inOffset_,
                                n * sizeof(float));
                }
                inOffset_ += n;
                produced += n;
                continue;
            }
            for (std::size_t c = 0; c < channels_; ++c)
                inPointers_[c] = inStage_.data() + c * inCapacity_ + inOffset_;
            std::size_t used = 0;
            std::size_t made = 0;
            soxr_error_t failure = soxr_process(asSoxr(resampler_), inPointers_.data(), available, &used,
                                                outPointers_.data(), room, &made);
            if (failure != nullptr) {
                return fail(AVError(AVError::Code::converterFailed,
                                    std::string("Sample-rate conversion failed: ") + soxr_strerror(failure)));
            }
            // Taking input without giving output is normal while the filter fills up; neither
            // taking nor giving would loop for ever.
            if (used == 0 && made == 0) {
                return fail(
                    AVError(AVError::Code::converterFailed, "Sample-rate conversion made no progress"));
            }
            inOffset_ += used;  // taken by the filter, whatever comes of it
            // Finite samples near the largest float overflow the filter's sums into NaN, which it
            // then spreads over the samples around them (a damaged float file holds such values).
            if (!allFiniteFrom(outPointers_, made)) return fail(overflowedFilter());
            produced += made;
            continue;
        }

        if (inputEnded_) {
            // Without a filter nothing is held back, so the end of the staged input is the end of
            // the stream.
            if (!resamples_) {
                finished_ = true;
                break;
            }
            // Drain what the filter still holds; an empty drain means everything is out.
            std::size_t made = 0;
            // Null input tells soxr that the stream is over. If the output fills up first, the
            // next call comes back here, because inputEnded_ stays set.
            soxr_error_t failure =
                soxr_process(asSoxr(resampler_), nullptr, 0, nullptr, outPointers_.data(), room, &made);
            if (failure != nullptr) {
                return fail(AVError(AVError::Code::converterFailed,
                                    std::string("Sample-rate conversion failed: ") + soxr_strerror(failure)));
            }
            if (made == 0) {
                finished_ = true;
                break;
            }
            if (!allFiniteFrom(outPointers_, made)) return fail(overflowedFilter());
            produced += made;
            continue;
        }

        // Starts as endOfStream, so a block that sets no status ends the stream.
        AVAudioConverterInputStatus status = AVAudioConverterInputStatus::endOfStream;
        // Capped before the cast, as the block's frame count has 32 bits.
        const auto wanted =
            static_cast<std::uint32_t>(std::min<double>(std::ceil(room * ratio), 0xFFFFFFFFu));
        const AVAudioPCMBuffer* buffer = input(wanted, status);
        if (status == AVAudioConverterInputStatus::haveData && buffer != nullptr) {
            if (auto failure = stage(*buffer)) return fail(std::move(*failure));
            // An empty buffer brings nothing: asking again at once would spin as long as the block
            // keeps answering so, so this call ends with what it made, as when the input ran dry.
            if (buffer->frameLength() == 0) {
                ranDry = true;
                break;
            }
        } else if (status == AVAudioConverterInputStatus::noDataNow) {
            ranDry = true;
            break;
        } else {
            // A haveData answer with a null buffer also lands here and ends the stream.
            inputEnded_ = true;
        }
    }

    // Frames can accompany endOfStream and inputRanDry too, so callers must take the frame length
    // into account with both. Output that fills exactly as the input runs out gives haveData, and
    // the end is reported by the next call, possibly with no frames.
    deliver(output, produced);
    if (finished_) return AVAudioConverterOutputStatus::endOfStream;
    if (ranDry) return AVAudioConverterOutputStatus::inputRanDry;
    return AVAudioConverterOutputStatus::haveData;
}

}  // namespace platform::avfoundation
