#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/Error.h"
#include "platform/avfoundation/AVAudioConverter.h"
#include "platform/avfoundation/AVAudioFile.h"
#include "platform/avfoundation/AVAudioFormat.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/avfoundation/CMSampleBuffer.h"

namespace aurelon {

class AudioConverterError : public Error {
public:
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    // `underlying` is the wrapped error's description, when there is one.
    static AudioConverterError conversionFailed(std::optional<std::string> underlying);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    static AudioConverterError failedToCreateConverter() {
        return AudioConverterError(Kind::failedToCreateConverter, {}, 0);
    }
    static AudioConverterError failedToCreateBuffer() {
        return AudioConverterError(Kind::failedToCreateBuffer, {}, 0);
    }
    static AudioConverterError sampleBufferFormatMissing() {
        return AudioConverterError(Kind::sampleBufferFormatMissing, {}, 0);
    }
    static AudioConverterError failedToCreateSourceFormat() {
        return AudioConverterError(Kind::failedToCreateSourceFormat, {}, 0);
    }

    Kind kind() const noexcept { return kind_; }
    const std::optional<std::string>& underlying() const noexcept { return underlying_; }
    std::int32_t status() const noexcept { return status_; }

private:
    AudioConverterError(Kind kind, std::optional<std::string> underlying, std::int32_t status);
    static std::string describe(Kind kind, const std::optional<std::string>& underlying, std::int32_t status);

    Kind kind_;
    std::optional<std::string> underlying_;
    std::int32_t status_;
};

// Brings audio of any rate, sample format and channel layout into the format a model needs. All
// operations may be called from any thread; buffer conversions share one cached platform converter.
class AudioConverter {
public:
    enum class ResamplerQuality { fast, balanced, best };

    // Without a format the target is mono 32-bit float at 16,000 Hz.
    explicit AudioConverter(std::optional<platform::avfoundation::AVAudioFormat> targetFormat = std::nullopt,
                            ResamplerQuality resamplerQuality = ResamplerQuality::balanced,
                            bool debug = false);
    // Mono 32-bit float at `sampleRate`; throws std::invalid_argument for a rate that is not a
    // positive finite number.
    explicit AudioConverter(double sampleRate, ResamplerQuality resamplerQuality = ResamplerQuality::balanced,
                            bool debug = false);
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const platform::avfoundation::AVAudioFormat& targetFormat() const { return targetFormat_; }
    ResamplerQuality resamplerQuality() const { return resamplerQuality_; }

    // Every sample of an audio file, mono at the target rate. File errors pass through as
    // platform::avfoundation::AVError.
    std::vector<float> resampleAudioFile(const std::filesystem::path& path);
    // The buffer in the target format, first channel only.
    std::vector<float> resampleBuffer(const platform::avfoundation::AVAudioPCMBuffer& buffer);
    // Mono samples at `sourceRate`, resampled to the target rate.
    std::vector<float> resample(std::span<const float> samples, double sourceRate);
    std::vector<float> resampleSampleBuffer(const platform::avfoundation::CMSampleBuffer& sampleBuffer);
    // The first channel of `buffer` converted to `format`; the converter's output buffer holds at
    // most `outputSliceFrames` frames (at least 4096).
    std::vector<float> convertBuffer(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                     const platform::avfoundation::AVAudioFormat& format,
                                     std::uint32_t outputSliceFrames);
    std::unique_ptr<platform::avfoundation::AVAudioPCMBuffer> extractAVAudioPCMBuffer(
        const platform::avfoundation::CMSampleBuffer& sampleBuffer);

    // Streams a file through the conversion; `emit` receives each run of mono samples at the target
    // rate, in order, valid only during the call, and may throw to end the conversion.
    using Sink = std::function<void(std::span<const float>)>;
    void convertFile(platform::avfoundation::AVAudioFile& file, const Sink& emit);
    std::vector<float> resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                           double targetRate, std::size_t sliceFrames);

    // Throws conversionFailed, with the text a file holding such a sample gets, when a sample is NaN or
    // infinite: for models that take arrays straight, where one such sample would enter their state.
    static void requireFinite(std::span<const float> samples);

    // Drives a platform converter whose output is mono float and which is never reset, so that pieces
    // handed to it one after another are converted as one signal: hands over `input` and appends
    // what the converter delivers until it wants more; with no input, ends its stream and appends the
    // tail its filter still holds. A failed conversion is conversionFailed, and the converter is not
    // to be used again.
    static void continueConversion(platform::avfoundation::AVAudioConverter& converter,
                                   const platform::avfoundation::AVAudioPCMBuffer* input,
                                   std::vector<float>& out);

    // Applies the quality's algorithm and then its quality to a platform converter.
    static void applyQuality(platform::avfoundation::AVAudioConverter& converter, ResamplerQuality quality);

private:
    using NextChunk = std::function<std::optional<std::span<const float>>()>;
    std::vector<float> streamResample(double sourceRate, double targetRate, std::size_t expectedInputFrames,
                                      std::size_t maxChunkFrames, const NextChunk& nextChunk);
    std::vector<float> linearResample(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                      const platform::avfoundation::AVAudioFormat& format);
    std::unique_ptr<platform::avfoundation::AVAudioConverter> checkOutConverter(
        const platform::avfoundation::AVAudioFormat& from, const platform::avfoundation::AVAudioFormat& to);
    void checkInConverter(std::unique_ptr<platform::avfoundation::AVAudioConverter> converter);
    std::unique_ptr<platform::avfoundation::AVAudioConverter> makeConverter(
        const platform::avfoundation::AVAudioFormat& from,
        const platform::avfoundation::AVAudioFormat& to) const;
    bool isTargetFormat(const platform::avfoundation::AVAudioFormat& format) const;

    AppLogger logger_;
    platform::avfoundation::AVAudioFormat targetFormat_;
    ResamplerQuality resamplerQuality_;
    bool debug_;
    std::mutex cachedConverterMutex_;
    std::unique_ptr<platform::avfoundation::AVAudioConverter> cachedConverter_;
};

}  // namespace aurelon
