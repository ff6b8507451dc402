#include "aurelon/shared/StreamingResampler.h"

#include <algorithm>

#include "aurelon/shared/AudioConverter.h"
#include "platform/avfoundation/AVAudioConverter.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"

namespace aurelon {

namespace {

bool sameLayout(const platform::avfoundation::AVAudioFormat& a,
                const platform::avfoundation::AVAudioFormat& b) {
    return a.sampleRate() == b.sampleRate() && a.channelCount() == b.channelCount() &&
           a.commonFormat() == b.commonFormat() && a.isInterleaved() == b.isInterleaved();
}

}  // namespace

StreamingResampler::StreamingResampler(AudioConverter& converter) : converter_(converter) {}

StreamingResampler::StreamingResampler(double targetRate)
    : owned_(std::make_unique<AudioConverter>(targetRate, AudioConverter::ResamplerQuality::balanced)),
      converter_(*owned_) {}

StreamingResampler::~StreamingResampler() = default;

void StreamingResampler::convert(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                 std::vector<float>& out) {
    if (buffer.frameLength() == 0) return;
    // Already at the target rate and layout: the samples are taken as they are, after the tail of any
    // stream at another format that came before them.
    const bool copied = sameLayout(buffer.format(), converter_.targetFormat());
    // A new stream's converter is made before the old stream ends, so a format no converter takes
    // leaves that stream as it was.
    std::unique_ptr<platform::avfoundation::AVAudioConverter> made;
    if (!copied && !continues(buffer.format())) {
        made = platform::avfoundation::AVAudioConverter::make(buffer.format(), converter_.targetFormat());
        if (!made) throw AudioConverterError::failedToCreateConverter();
        AudioConverter::applyQuality(*made, converter_.resamplerQuality());
    }
    const std::size_t before = out.size();
    try {
        if (copied) {
            finish(out);
            const std::vector<float> samples = converter_.resampleBuffer(buffer);
            out.insert(out.end(), samples.begin(), samples.end());
            return;
        }
        if (made) {
            finish(out);
            stream_ = std::move(made);
        }
        AudioConverter::continueConversion(*stream_, &buffer, out);
    } catch (...) {
        // What the filter took in before the failure is not trusted with the next buffer.
        stream_.reset();
        out.resize(before);
        throw;
    }
}

void StreamingResampler::convert(std::span<const float> samples, double sourceRate, std::vector<float>& out) {
    using platform::avfoundation::AVAudioFormat;
    using platform::avfoundation::AVAudioPCMBuffer;
    if (samples.empty()) return;
    const auto source = AVAudioFormat::standard(sourceRate, 1);
    if (!source) throw AudioConverterError::failedToCreateSourceFormat();
    // One buffer reused for slices of at most a million frames, the largest a buffer is made for here.
    constexpr std::size_t slice = 1'048'576;
    auto input = AVAudioPCMBuffer::make(*source, static_cast<std::uint32_t>(std::min(samples.size(), slice)));
    if (!input || input->floatChannelData() == nullptr) throw AudioConverterError::failedToCreateBuffer();
    const std::size_t before = out.size();
    try {
        for (std::size_t at = 0; at < samples.size(); at += slice) {
            const std::size_t n = std::min(slice, samples.size() - at);
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, input->floatChannelData()[0]);
            input->setFrameLength(static_cast<std::uint32_t>(n));
            convert(*input, out);
        }
    } catch (...) {
        stream_.reset();
        out.resize(before);
        throw;
    }
}

bool StreamingResampler::continues(const platform::avfoundation::AVAudioFormat& format) const {
    return stream_ && stream_->inputFormat() == format;
}

void StreamingResampler::finish(std::vector<float>& out) {
    if (!stream_) return;
    const std::size_t before = out.size();
    auto ending = std::move(stream_);
    try {
        AudioConverter::continueConversion(*ending, nullptr, out);
    } catch (...) {
        out.resize(before);
        throw;
    }
}

void StreamingResampler::reset() noexcept {
    stream_.reset();
}

}  // namespace aurelon
