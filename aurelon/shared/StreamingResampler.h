#pragma once

#include <memory>
#include <span>
#include <vector>

namespace platform::avfoundation {
class AVAudioConverter;
class AVAudioFormat;
class AVAudioPCMBuffer;
}  // namespace platform::avfoundation

namespace aurelon {

class AudioConverter;

// Brings the buffers of one live stream to an AudioConverter's target format as one continuous
// signal. A buffer converted on its own starts and ends the resampler's filter at its edges and has
// its length rounded by itself: at 48 kHz a one-frame buffer gives no sample at all and a few frames
// give too many, so a stream of small buffers turns into silence or stretched audio. Here the
// platform converter of the current source format lives on from buffer to buffer; the last few
// samples stay in its filter until the next buffer or finish(). Buffers already in the target format
// are copied as they are, without a filter.
//
// Not thread-safe: the owner serialises the calls and keeps the samples in the order they come out.
class StreamingResampler {
public:
    // `converter` gives the target format and the resampler quality, and copies the buffers already in
    // the target format; it must outlive this object.
    explicit StreamingResampler(AudioConverter& converter);
    // Converts to mono float at `targetRate` with a balanced-quality converter of its own.
    explicit StreamingResampler(double targetRate);
    ~StreamingResampler();
    StreamingResampler(const StreamingResampler&) = delete;
    StreamingResampler& operator=(const StreamingResampler&) = delete;

    // Appends the buffer's audio in the target format to `out`, continuing the buffers before it. A
    // buffer in another format than the stream so far first ends that stream (its tail is appended
    // before the buffer's own samples). A buffer without frames changes nothing. On a failure `out`
    // is left as it was, the converter is dropped so the next buffer starts with a clean filter, and
    // the error (an AudioConverterError) is passed on.
    void convert(const platform::avfoundation::AVAudioPCMBuffer& buffer, std::vector<float>& out);
    // The same for mono float samples at `sourceRate` (finite and positive): samples at the target
    // rate are copied as they are, after the tail of a stream at another rate.
    void convert(std::span<const float> samples, double sourceRate, std::vector<float>& out);
    // Ends the stream: appends what the filter still holds to `out` and drops the converter, so the
    // next buffer starts a new stream. Nothing when no converter runs. On a failure `out` is left as
    // it was, the converter is dropped and the error is passed on.
    void finish(std::vector<float>& out);
    // Drops the converter and whatever its filter holds.
    void reset() noexcept;
    // Whether a converter runs, holding the last few samples of the audio given so far.
    bool running() const noexcept { return stream_ != nullptr; }
    // Whether a buffer in `format` would continue the stream that runs.
    bool continues(const platform::avfoundation::AVAudioFormat& format) const;

private:
    std::unique_ptr<AudioConverter> owned_;
    AudioConverter& converter_;
    std::unique_ptr<platform::avfoundation::AVAudioConverter> stream_;
};

}  // namespace aurelon
