/*
 * Converts audio files, PCM buffers, sample buffers and plain float arrays into one run of float
 * samples, mostly by driving the platform's pull-style converter. An entry point sets up the
 * formats and buffers, then gives the converter an input block that it calls for data; a loop
 * drains the output buffer until the stream ends. File and array input is cut into bounded pieces
 * with a converter made for that call, while buffer conversions borrow the single cached one under
 * a mutex. Exceptions raised while input is being fetched are parked and rethrown once the
 * converter has returned. Buffers of three or more channels bypass the platform converter and are
 * averaged and interpolated here.
 */
#include "aurelon/shared/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "aurelon/shared/DecimalText.h"
#include "platform/accelerate/VectorOps.h"

namespace aurelon {

using platform::avfoundation::AVAudioCommonFormat;
using platform::avfoundation::AVAudioConverterInputStatus;
using platform::avfoundation::AVAudioConverterOutputStatus;
using platform::avfoundation::AVAudioFormat;
using platform::avfoundation::AVAudioPCMBuffer;
using platform::avfoundation::AVError;

namespace {

// Upper bound for the output buffer of buffer conversions and for one chunk of an array: 1,048,576
// mono floats take 4 MiB. Longer audio is not cut off, it just needs more passes.
constexpr std::uint32_t kSliceFrames = 1'048'576;
// Extra frames on top of the rate-ratio estimate. The estimate need not be exact, because the
// loops that drain a converter go round again when one output buffer was not enough.
constexpr std::uint32_t kSlack = 4096;
// A result is reserved up front from the rate ratio, but a header that claims absurd lengths must
// not make us reserve gigabytes before the first sample is read.
constexpr double kMaximumReservation = 1 << 26;

// Output frames to reserve. For 480,000 frames from 48,000 to 24,000 Hz it gives 0.5 * 480,000 +
// 4,096 = 244,096. This is only a capacity hint, so a result longer than the cap still grows as
// usual.
std::size_t reservation(double targetRate, double sourceRate, double frames) {
    const double estimate = std::ceil(targetRate / sourceRate * frames) + kSlack;
    // Written as a negation so that NaN also lands here; converting NaN to an integer would be
    // undefined. The cap below likewise brings an infinite estimate into range before the cast.
    if (!(estimate > 0)) return 0;
    return static_cast<std::size_t>(std::min(estimate, kMaximumReservation));
}

const char* const kNonFinite = "The audio holds a sample that is not a finite number (NaN or infinity)";

// Appends the first channel of `buffer`'s frames to `out`, as floats whatever the sample format.
void appendFirstChannel(const AVAudioPCMBuffer& buffer, std::vector<float>& out) {
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) return;
    // The bulk copy needs float data lying side by side. With a stride of 2, as in interleaved
    // stereo, it would mix in the second channel, so such buffers and other sample formats take
    // the per-sample loop.
    if (float* const* data = buffer.floatChannelData(); data != nullptr && buffer.stride() == 1) {
        out.insert(out.end(), data[0], data[0] + frames);
        return;
    }
    for (std::uint32_t i = 0; i < frames; ++i) out.push_back(buffer.sampleAsFloat(0, i));
}

// Runs the converter to the end of the stream, handing every output it filled to `take`. An error the
// input block stored is thrown first; a failed conversion is AudioConverterError::conversionFailed.
template <class Take>
void convertToEnd(platform::avfoundation::AVAudioConverter& converter, AVAudioPCMBuffer& output,
                  const platform::avfoundation::AVAudioConverterInputBlock& input,
                  const std::exception_ptr& storedError, Take&& take) {
    while (true) {
        // The same output buffer serves all passes, so its length goes back to zero first and
        // `take` has to copy what it wants to keep.
        output.setFrameLength(0);
        std::optional<AVError> failure;
        const auto status = converter.convert(output, &failure, input);
        // Checked ahead of the status: a failing input block reports the end of the stream, so the
        // converter may finish normally and truncated audio would pass for a complete result. The
        // reference matters, since the block sets the exception during the call above.
        if (storedError) std::rethrow_exception(storedError);
        if (status == AVAudioConverterOutputStatus::error) {
            throw AudioConverterError::conversionFailed(failure ? std::optional<std::string>(failure->what())
                                                                : std::nullopt);
        }
        // Taken before the end is tested, because the pass that reports the end of the stream can
        // still carry the last frames.
        take(output);
        if (status == AVAudioConverterOutputStatus::endOfStream) break;
    }
}

// Runs `action` when the scope ends, however it ends.
template <class F>
class ScopeExit {
public:
    // The action also runs while an exception unwinds the stack, and destructors are noexcept by
    // default, so an action that throws would terminate the program.
    explicit ScopeExit(F action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F action_;
};

}  // namespace

// MARK: - Errors

AudioConverterError::AudioConverterError(Kind kind, std::optional<std::string> underlying,
                                         std::int32_t status)
    : Error(describe(kind, underlying, status)),
      kind_(kind),
      underlying_(std::move(underlying)),
      status_(status) {}

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
    return AudioConverterError(Kind::conversionFailed, std::move(underlying), 0);
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    return AudioConverterError(Kind::sampleBufferCopyFailed, std::nullopt, status);
}

// Builds the message for the base class, which is initialised before the members; `underlying` has
// therefore not been moved from yet. Being static, it cannot touch the members that do not exist
// at that point.
std::string AudioConverterError::describe(Kind kind, const std::optional<std::string>& underlying,
                                          std::int32_t status) {
    switch (kind) {
        case Kind::conversionFailed:
            return "Audio conversion failed: " + underlying.value_or("Unknown error");
        case Kind::sampleBufferCopyFailed:
            return "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")";
        case Kind::failedToCreateConverter:
            return "Failed to create audio converter";
        case Kind::failedToCreateBuffer:
            return "Failed to create conversion buffer";
        case Kind::sampleBufferFormatMissing:
            return "Sample buffer is missing a valid audio format description.";
        case Kind::failedToCreateSourceFormat:
            return "Failed to create a source audio format description for CMSampleBuffer.";
    }
    // Reached only by a value outside the enumeration, as each enumerator returns above.
    return {};
}

// MARK: - Set-up

AudioConverter::AudioConverter(std::optional<AVAudioFormat> targetFormat, ResamplerQuality resamplerQuality,
                               bool debug)
    : logger_("AudioConverter"),
      targetFormat_(targetFormat ? *targetFormat : *AVAudioFormat::standard(16000, 1)),
      resamplerQuality_(resamplerQuality),
      debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, ResamplerQuality resamplerQuality, bool debug)
    : logger_("AudioConverter"),
      targetFormat_([&] {
          // The rate is checked inside the initialiser, so a bad one throws before the object
          // exists and no converter ever holds an unusable target format.
          auto format = AVAudioFormat::standard(sampleRate, 1);
          if (!format) throw std::invalid_argument("an audio converter needs a positive, finite sample rate");
          return *format;
      }()),
      resamplerQuality_(resamplerQuality),
      debug_(debug) {}

void AudioConverter::applyQuality(platform::avfoundation::AVAudioConverter& converter,
                                  ResamplerQuality quality) {
    using platform::avfoundation::AVSampleRateConverterAlgorithm;
    // Neighbouring levels differ in one setting: fast and balanced share medium quality but not
    // the algorithm, balanced and best share the mastering algorithm but not the quality.
    switch (quality) {
        case ResamplerQuality::fast:
            converter.setSampleRateConverterAlgorithm(AVSampleRateConverterAlgorithm::normal);
            converter.setSampleRateConverterQuality(platform::avfoundation::AVAudioQualityMedium);
            break;
        case ResamplerQuality::balanced:
            converter.setSampleRateConverterAlgorithm(AVSampleRateConverterAlgorithm::mastering);
            converter.setSampleRateConverterQuality(platform::avfoundation::AVAudioQualityMedium);
            break;
        case ResamplerQuality::best:
            converter.setSampleRateConverterAlgorithm(AVSampleRateConverterAlgorithm::mastering);
            converter.setSampleRateConverterQuality(platform::avfoundation::AVAudioQualityMax);
            break;
    }
}

std::unique_ptr<platform::avfoundation::AVAudioConverter> AudioConverter::makeConverter(
    const AVAudioFormat& from, const AVAudioFormat& to) const {
    // The platform reports an unsupported pair of formats by returning null, which becomes an
    // exception here, so callers need no check. The quality is set once at creation and stays
    // valid for a cached converter, because `resamplerQuality_` does not change after
    // construction.
    auto converter = platform::avfoundation::AVAudioConverter::make(from, to);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    applyQuality(*converter, resamplerQuality_);
    return converter;
}

bool AudioConverter::isTargetFormat(const AVAudioFormat& format) const {
    // All four properties have to match before samples may be copied without conversion; equal
    // rates alone would let through a different sample type or channel layout.
    return format.sampleRate() == targetFormat_.sampleRate() &&
           format.channelCount() == targetFormat_.channelCount() &&
           format.commonFormat() == targetFormat_.commonFormat() &&
           format.isInterleaved() == targetFormat_.isInterleaved();
}

void AudioConverter::requireFinite(std::span<const float> samples) {
    if (!platform::accelerate::allFinite(samples.data(), samples.size()))
        throw AudioConverterError::conversionFailed(std::string(kNonFinite));
}

void AudioConverter::continueConversion(platform::avfoundation::AVAudioConverter& converter,
                                        const AVAudioPCMBuffer* input, std::vector<float>& out) {
    const AVAudioFormat& target = converter.outputFormat();
    const double ratio = target.sampleRate() / converter.inputFormat().sampleRate();
    // With no input the estimate is just the slack, 4,096 frames for the tail. A piece of 16,000
    // frames going from 48,000 to 16,000 Hz gives 5,334 + 4,096 = 9,430. The cap applies below,
    // and a larger piece is drained over several passes.
    const double estimate = std::ceil(ratio * (input ? input->frameLength() : 0)) + kSlack;
    auto output =
        AVAudioPCMBuffer::make(target, static_cast<std::uint32_t>(std::min<double>(estimate, kSliceFrames)));
    // The float pointer is tested up front, so a converter whose output is not float is refused
    // before it consumes any input.
    if (!output || output->floatChannelData() == nullptr) throw AudioConverterError::failedToCreateBuffer();
    // Starting as true when there is no input sends the block straight to its end-of-stream
    // answer, so a null buffer is never announced as data.
    bool handedOver = input == nullptr;
    const platform::avfoundation::AVAudioConverterInputBlock block =
        [&](std::uint32_t, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
        if (!handedOver) {
            handedOver = true;
            status = AVAudioConverterInputStatus::haveData;
            return input;
        }
        // "No data now" keeps the filter's state for the next piece; the end of the stream flushes it.
        status = input ? AVAudioConverterInputStatus::noDataNow : AVAudioConverterInputStatus::endOfStream;
        return nullptr;
    };
    while (true) {
        std::optional<AVError> failure;
        const auto status = converter.convert(*output, &failure, block);
        if (status == AVAudioConverterOutputStatus::error) {
            throw AudioConverterError::conversionFailed(failure ? std::optional<std::string>(failure->what())
                                                                : std::nullopt);
        }
        appendFirstChannel(*output, out);
        // `haveData` means more output may be waiting for room, so the loop goes on. Other
        // statuses mean that the piece is used up or the stream has ended; the frames of that pass
        // were appended just above.
        if (status != AVAudioConverterOutputStatus::haveData) break;
    }
}

// MARK: - Files

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) {
    auto file = platform::avfoundation::AVAudioFile::forReading(path);
    std::vector<float> result;
    // Refuses a file whose stated length would expand past what one file may give, before decoding.
    const auto frames = static_cast<double>(file->convertedLength(targetFormat_.sampleRate()));
    // The length is already counted in target-rate frames, so the same rate is passed twice to
    // make the ratio 1, leaving only the slack and the cap to act.
    result.reserve(reservation(targetFormat_.sampleRate(), targetFormat_.sampleRate(), frames));
    // The run is valid only during the call, hence the copy into the result.
    convertFile(*file,
                [&](std::span<const float> run) { result.insert(result.end(), run.begin(), run.end()); });
    return result;
}

void AudioConverter::convertFile(platform::avfoundation::AVAudioFile& file, const Sink& emit) {
    // Called for its refusal alone, the returned length being dropped. Callers can reach this
    // method without going through resampleAudioFile, so the check is repeated here.
    file.convertedLength(targetFormat_.sampleRate());
    const AVAudioFormat source = file.processingFormat();
    // The output is always standard mono at the target rate, whatever channel count or sample type
    // `targetFormat_` has.
    const auto work = AVAudioFormat::standard(targetFormat_.sampleRate(), 1);
    if (!work) throw AudioConverterError::failedToCreateSourceFormat();

    // About one second of audio per read.
    const auto readBlock = static_cast<std::uint32_t>(std::max(4096.0, std::trunc(source.sampleRate())));
    // One buffer is reused for all reads, so each block must be emitted or consumed by the
    // converter before the next read overwrites it.
    auto readBuffer = AVAudioPCMBuffer::make(source, readBlock);
    if (!readBuffer) throw AudioConverterError::failedToCreateBuffer();

    bool hasRead = false;
    // Reads the next block; false at the end of the file. A failing read within the last block after
    // good reads counts as the end, since some formats only estimate their length.
    auto readNext = [&]() -> bool {
        const std::int64_t remaining = file.length() - file.framePosition();
        if (remaining <= 0) return false;
        // The last block is shortened to what is left: 100,000 frames in blocks of 44,100 are read
        // as 44,100, 44,100 and 11,800.
        const auto frames = static_cast<std::uint32_t>(std::min<std::int64_t>(readBlock, remaining));
        try {
            file.read(*readBuffer, frames);
        } catch (const AVError&) {
            // With blocks of 44,100, a failure 30,000 frames before the stated end finishes the
            // file quietly, while one at 50,000 frames is rethrown. A failure on the very first
            // read is always rethrown, so an unreadable file never looks like an empty one.
            if (hasRead && remaining <= static_cast<std::int64_t>(readBlock)) {
                logger_.warning("Read failed " + std::to_string(remaining) +
                                " frames before the estimated end; treating it as end of file");
                return false;
            }
            throw;
        }
        // A read that yields nothing ends the file even if its length claims more; otherwise the
        // direct loop below could spin without advancing.
        if (readBuffer->frameLength() == 0) return false;
        hasRead = true;
        return true;
    };

    // When the decoded audio already has the working rate and layout, blocks go straight to the
    // sink and no filter touches the samples.
    const bool direct = source.sampleRate() == work->sampleRate() && source.channelCount() == 1 &&
                        source.commonFormat() == AVAudioCommonFormat::pcmFormatFloat32 &&
                        !source.isInterleaved();
    if (direct) {
        float* const* data = readBuffer->floatChannelData();
        if (data == nullptr) throw AudioConverterError::failedToCreateBuffer();
        while (readNext()) {
            const std::uint32_t frames = readBuffer->frameLength();
            // The whole block is checked before it is emitted, so the sink never gets a bad one on
            // this path. Blocks before it have already been delivered by then.
            if (!platform::accelerate::allFinite(data[0], frames)) {
                throw AudioConverterError::conversionFailed(std::string(kNonFinite));
            }
            emit(std::span<const float>(data[0], frames));
        }
        return;
    }

    auto converter = makeConverter(source, *work);
    // Room for the output of one full read: from 32,000 to 16,000 Hz that is 16,000 + 4,096 =
    // 20,096 frames.
    const double outputFrames = std::ceil(work->sampleRate() / source.sampleRate() * readBlock) + kSlack;
    // The negated comparison refuses NaN as well as sizes that do not fit the 32-bit cast below.
    if (!(outputFrames < 0xFFFFFFFFu)) throw AudioConverterError::failedToCreateBuffer();
    auto output = AVAudioPCMBuffer::make(*work, static_cast<std::uint32_t>(outputFrames));
    if (!output || output->floatChannelData() == nullptr) throw AudioConverterError::failedToCreateBuffer();

    bool finished = false;
    std::exception_ptr storedError;
    const platform::avfoundation::AVAudioConverterInputBlock input =
        [&](std::uint32_t, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
        // The end of the stream is the default answer, so each early return of null below is
        // already labelled correctly; only a successful read changes it.
        status = AVAudioConverterInputStatus::endOfStream;
        if (finished) return nullptr;
        try {
            if (!readNext()) {
                finished = true;
                return nullptr;
            }
        } catch (...) {
            // Kept instead of thrown, so that no exception travels through the platform converter
            // that is calling this block; convertToEnd rethrows it.
            storedError = std::current_exception();
            finished = true;
            return nullptr;
        }
        status = AVAudioConverterInputStatus::haveData;
        return readBuffer.get();
    };

    convertToEnd(*converter, *output, input, storedError, [&](const AVAudioPCMBuffer& filled) {
        // A pass can end without output, and the sink is spared such empty runs.
        if (filled.frameLength() > 0)
            emit(std::span<const float>(filled.floatChannelData()[0], filled.frameLength()));
    });
}

// MARK: - Buffers

std::vector<float> AudioConverter::resampleBuffer(const AVAudioPCMBuffer& buffer) {
    if (isTargetFormat(buffer.format())) {
        float* const* data = buffer.floatChannelData();
        if (data == nullptr || buffer.frameLength() == 0) return {};
        std::vector<float> copy(buffer.frameLength());
        // Stepping by the stride picks the first channel from either layout: interleaved stereo,
        // with a stride of 2, is read at 0, 2, 4 and so on.
        for (std::size_t i = 0; i < copy.size(); ++i) copy[i] = data[0][i * buffer.stride()];
        return copy;
    }
    return convertBuffer(buffer, targetFormat_, kSliceFrames);
}

std::vector<float> AudioConverter::convertBuffer(const AVAudioPCMBuffer& buffer, const AVAudioFormat& format,
                                                 std::uint32_t outputSliceFrames) {
    // The platform converter handles one or two channels only. Wider buffers are averaged into
    // mono by linearResample, where the quality setting has no effect.
    if (buffer.format().channelCount() >= 3) return linearResample(buffer, format);

    // From here this call owns the converter alone. The guard below is declared after it and so is
    // destroyed first, while the converter can still be moved back into the cache.
    auto converter = checkOutConverter(buffer.format(), format);
    // The converter goes back into the cache whatever happens below.
    ScopeExit putBack([&] { checkInConverter(std::move(converter)); });

    const double estimated =
        std::ceil(format.sampleRate() / buffer.format().sampleRate() * buffer.frameLength());
    // The lower bound is applied last and wins: a slice of 100 frames still gives a buffer of
    // 4,096. For 48,000 frames going from 48,000 to 24,000 Hz the buffer is 24,000 + 4,096 =
    // 28,096 frames, unless the slice is smaller.
    const double capacity =
        std::max(4096.0, std::min(static_cast<double>(outputSliceFrames), estimated + kSlack));
    auto output = AVAudioPCMBuffer::make(format, static_cast<std::uint32_t>(capacity));
    if (!output) throw AudioConverterError::failedToCreateBuffer();
    std::vector<float> result;
    result.reserve(static_cast<std::size_t>(std::max(0.0, std::min(estimated, kMaximumReservation))));

    bool handedOver = false;
    const platform::avfoundation::AVAudioConverterInputBlock input =
        [&](std::uint32_t, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
        // The converter asks again after the buffer has been used up. Without this flag it would
        // be handed the same audio over and over and the stream would never end.
        if (handedOver) {
            status = AVAudioConverterInputStatus::endOfStream;
            return nullptr;
        }
        handedOver = true;
        status = AVAudioConverterInputStatus::haveData;
        return &buffer;
    };
    // The input block hands over the one buffer and never fails.
    convertToEnd(*converter, *output, input, std::exception_ptr(),
                 [&](const AVAudioPCMBuffer& filled) { appendFirstChannel(filled, result); });
    if (debug_) {
        const double ratio = static_cast<double>(result.size()) / static_cast<double>(buffer.frameLength());
        logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples \u2192 " +
                      std::to_string(result.size()) + " samples, ratio: " + shortestDecimal(ratio));
    }
    return result;
}

std::unique_ptr<platform::avfoundation::AVAudioConverter> AudioConverter::checkOutConverter(
    const AVAudioFormat& from, const AVAudioFormat& to) {
    std::unique_ptr<platform::avfoundation::AVAudioConverter> cached;
    {
        std::lock_guard lock(cachedConverterMutex_);
        // Moves the converter out whether or not it fits, leaving the cache empty. A second thread
        // then builds its own instead of waiting, and the lock is held for the move only, not for
        // the conversion.
        cached = std::move(cachedConverter_);
    }
    if (cached && cached->inputFormat() == from && cached->outputFormat() == to) {
        // The previous conversion ran to the end of its stream, so the converter must be reset
        // before it accepts new input; this also clears the filter's memory of the earlier audio.
        cached->reset();
        return cached;
    }
    // A converter for other formats is dropped before its replacement is built. The cache thus
    // follows the latest pair of formats, and alternating between two pairs rebuilds each time.
    cached.reset();
    return makeConverter(from, to);
}

void AudioConverter::checkInConverter(std::unique_ptr<platform::avfoundation::AVAudioConverter> converter) {
    // Declared ahead of the lock so that it is destroyed after the mutex is released, which keeps
    // the teardown of an old converter outside the lock. If two threads return converters, the
    // later one stays.
    std::unique_ptr<platform::avfoundation::AVAudioConverter> replaced;
    std::lock_guard lock(cachedConverterMutex_);
    replaced = std::move(cachedConverter_);
    cachedConverter_ = std::move(converter);
}

std::vector<float> AudioConverter::linearResample(const AVAudioPCMBuffer& buffer,
                                                  const AVAudioFormat& format) {
    float* const* data = buffer.floatChannelData();
    if (data == nullptr) throw AudioConverterError::failedToCreateBuffer();
    const std::size_t channels = buffer.format().channelCount();
    const std::size_t stride = buffer.stride();
    const std::size_t n = buffer.frameLength();
    // Averaging rather than summing keeps the mix within the range of its inputs: four channels at
    // 0.4, 0.2, 0.0 and 0.2 give 0.25 * 0.8 = 0.2.
    const float scale = 1.0f / static_cast<float>(channels);

    std::vector<float> mono(n);
    for (std::size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
            // Interleaved audio keeps all channels behind the first pointer, with frame i starting
            // at i * stride; otherwise each channel has its own pointer.
            sum += buffer.format().isInterleaved() ? data[0][i * stride + c] : data[c][i];
        }
        mono[i] = scale * sum;
    }
    const double sourceRate = buffer.format().sampleRate();
    const double targetRate = format.sampleRate();
    if (sourceRate == targetRate) return mono;

    // Input frames to advance per output frame, the inverse of the ratio used elsewhere here. From
    // 48,000 to 16,000 Hz it is 3, so 10 input frames give 3 outputs, taken at 0, 3 and 6.
    const double ratio = sourceRate / targetRate;
    const auto count = static_cast<std::size_t>(static_cast<double>(n) / ratio);
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double position = ratio * static_cast<double>(i);
        const auto k = static_cast<std::size_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(k));
        // Blends the two neighbours by distance. From 24,000 to 16,000 Hz the ratio is 1.5, so
        // output 1 sits at 1.5 and is half of mono[1] plus half of mono[2]. No low-pass filter is
        // applied first.
        if (k + 1 < n) {
            out[i] = (1.0f - fraction) * mono[k] + mono[k + 1] * fraction;
        } else if (k + 1 == n) {
            // The last input frame has no right neighbour, so its value is held. Doubling the rate
            // of 4 frames puts output 7 at 3.5, which takes mono[3].
            out[i] = mono[k];
        } else {
            // The count is rounded down, so positions stay below n apart from floating-point
            // rounding; this branch keeps such a case from reading past the end.
            out[i] = 0.0f;
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channels) + " channels \u2192 mono, " +
                      shortestDecimal(sourceRate) + "Hz \u2192 " + shortestDecimal(targetRate) + "Hz");
    }
    return out;
}

// MARK: - Sample buffers

std::vector<float> AudioConverter::resampleSampleBuffer(
    const platform::avfoundation::CMSampleBuffer& sampleBuffer) {
    auto buffer = extractAVAudioPCMBuffer(sampleBuffer);
    // Goes through convertBuffer even when the audio is already in the target format, as the
    // copying shortcut belongs to resampleBuffer.
    return convertBuffer(*buffer, targetFormat_, kSliceFrames);
}

std::unique_ptr<AVAudioPCMBuffer> AudioConverter::extractAVAudioPCMBuffer(
    const platform::avfoundation::CMSampleBuffer& sampleBuffer) {
    if (!sampleBuffer.formatDescription()) throw AudioConverterError::sampleBufferFormatMissing();
    const auto format = AVAudioFormat::fromStreamDescription(*sampleBuffer.formatDescription());
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    const std::int64_t count = sampleBuffer.numSamples();
    // Checked before the casts below, which would silently wrap a negative or oversized count into
    // a plausible 32-bit length.
    if (count < 0 || count > 0xFFFFFFFFll) throw AudioConverterError::failedToCreateBuffer();
    auto buffer = AVAudioPCMBuffer::make(*format, static_cast<std::uint32_t>(count));
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    // The length is set before the copy so that the buffer's valid range already covers the frames
    // being written. With a count of zero the copy is skipped and an empty buffer is returned.
    buffer->setFrameLength(static_cast<std::uint32_t>(count));
    if (count != 0) {
        const std::int32_t status = sampleBuffer.copyPCMData(0, count, *buffer);
        if (status != 0) throw AudioConverterError::sampleBufferCopyFailed(status);
    }
    return buffer;
}

// MARK: - Arrays

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sourceRate) {
    // Tested before the rate is looked at, so empty input gives an empty result even with an
    // unusable rate.
    if (samples.empty()) return {};
    if (sourceRate == targetFormat_.sampleRate()) return {samples.begin(), samples.end()};
    // Short arrays get buffers of their own size; only longer ones are cut into slices of the
    // maximum size.
    const std::size_t slice = std::min<std::size_t>(samples.size(), kSliceFrames);
    return resampleWithAVAudio(samples, sourceRate, targetFormat_.sampleRate(), slice);
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                                       double targetRate, std::size_t sliceFrames) {
    std::size_t cursor = 0;
    // At least 1, or the cursor would never move and streamResample would skip empty chunks
    // forever. Ten samples with a slice of 4 are handed out as 4, 4 and 2, then nullopt.
    const std::size_t slice = std::max<std::size_t>(1, sliceFrames);
    return streamResample(sourceRate, targetRate, samples.size(), sliceFrames,
                          [&]() -> std::optional<std::span<const float>> {
                              if (cursor >= samples.size()) return std::nullopt;
                              const std::size_t end = std::min(samples.size(), cursor + slice);
                              auto chunk = samples.subspan(cursor, end - cursor);
                              cursor = end;
                              return chunk;
                          });
}

// Pulls chunks from `nextChunk` until it returns nullopt and converts them as one continuous
// signal, so no seams arise between chunks. When a conversion is needed, a chunk longer than
// `maxChunkFrames` (at least 1) is an error.
std::vector<float> AudioConverter::streamResample(double sourceRate, double targetRate,
                                                  std::size_t expectedInputFrames, std::size_t maxChunkFrames,
                                                  const NextChunk& nextChunk) {
    std::vector<float> result;
    const auto source = AVAudioFormat::standard(sourceRate, 1);
    const auto target = AVAudioFormat::standard(targetRate, 1);
    if (!source || !target) throw AudioConverterError::failedToCreateSourceFormat();
    result.reserve(reservation(targetRate, sourceRate, static_cast<double>(expectedInputFrames)));
    if (sourceRate == targetRate) {
        while (auto chunk = nextChunk()) result.insert(result.end(), chunk->begin(), chunk->end());
        return result;
    }

    // A converter of its own, not the cached one, so a long stream leaves the cache to the buffer
    // conversions.
    auto converter = makeConverter(*source, *target);
    const std::size_t inputCapacity = std::max<std::size_t>(1, maxChunkFrames);
    const double outputCapacity =
        std::ceil(targetRate / sourceRate * static_cast<double>(inputCapacity)) + kSlack;
    // Both capacities are cast to 32 bits below. Upsampling makes the output the larger one:
    // 1,048,576 frames from 8,000 to 48,000 Hz need 6,291,456 + 4,096 = 6,295,552.
    if (inputCapacity > 0xFFFFFFFFu || !(outputCapacity < 0xFFFFFFFFu))
        throw AudioConverterError::failedToCreateBuffer();
    auto input = AVAudioPCMBuffer::make(*source, static_cast<std::uint32_t>(inputCapacity));
    auto output = AVAudioPCMBuffer::make(*target, static_cast<std::uint32_t>(outputCapacity));
    if (!input || !output) throw AudioConverterError::failedToCreateBuffer();

    bool finished = false;
    std::exception_ptr storedError;
    const platform::avfoundation::AVAudioConverterInputBlock provider =
        [&](std::uint32_t, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
        status = AVAudioConverterInputStatus::endOfStream;
        if (finished) return nullptr;
        while (true) {
            std::optional<std::span<const float>> chunk;
            try {
                chunk = nextChunk();
            } catch (...) {
                storedError = std::current_exception();
                finished = true;
                return nullptr;
            }
            if (!chunk) {
                finished = true;
                return nullptr;
            }
            // An empty chunk does not mean the end, so the next one is fetched instead of handing
            // the converter a buffer without frames.
            if (chunk->empty()) continue;
            float* const* data = input->floatChannelData();
            if (chunk->size() > input->frameCapacity() || data == nullptr) {
                // Stored like an exception from `nextChunk`, so both failures leave through
                // convertToEnd. The test has to come before the copy, which would otherwise write
                // past the buffer.
                storedError = std::make_exception_ptr(AudioConverterError::failedToCreateBuffer());
                finished = true;
                return nullptr;
            }
            std::memcpy(data[0], chunk->data(), chunk->size() * sizeof(float));
            // Set for each chunk, since a shorter one, typically the last, would otherwise bring
            // along leftover samples of the chunk before it.
            input->setFrameLength(static_cast<std::uint32_t>(chunk->size()));
            status = AVAudioConverterInputStatus::haveData;
            return input.get();
        }
    };

    convertToEnd(*converter, *output, provider, storedError,
                 [&](const AVAudioPCMBuffer& filled) { appendFirstChannel(filled, result); });
    if (debug_) {
        // The expected count is only the caller's figure and may be zero, so the divisor is kept
        // at 1 or more.
        const double ratio = static_cast<double>(result.size()) /
                             static_cast<double>(std::max<std::size_t>(1, expectedInputFrames));
        logger_.debug("Audio resample: " + std::to_string(expectedInputFrames) + " samples \u2192 " +
                      std::to_string(result.size()) + " samples, ratio: " + shortestDecimal(ratio));
    }
    return result;
}

}  // namespace aurelon
