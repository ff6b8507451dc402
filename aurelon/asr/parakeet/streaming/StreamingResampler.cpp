#include "aurelon/asr/parakeet/streaming/StreamingResampler.h"

#include "aurelon/shared/AudioConverter.h"

namespace aurelon {

namespace {

bool sameLayout(const platform::avfoundation::AVAudioFormat& a,
                const platform::avfoundation::AVAudioFormat& b) {
    return a.sampleRate() == b.sampleRate() && a.channelCount() == b.channelCount() &&
           a.commonFormat() == b.commonFormat() && a.isInterleaved() == b.isInterleaved();
}

}  // namespace

StreamingResampler::StreamingResampler(AudioConverter& converter) : converter_(converter) {}

StreamingResampler::~StreamingResampler() = default;

void StreamingResampler::convert(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                 std::vector<float>& out) {
    if (buffer.frameLength() == 0) return;
    const std::size_t before = out.size();
    try {
        if (sameLayout(buffer.format(), converter_.targetFormat())) {
            // Already at the target rate and layout: the samples are taken as they are, after the
            // tail of any stream at another format that came before them.
            finish(out);
            const std::vector<float> samples = converter_.resampleBuffer(buffer);
            out.insert(out.end(), samples.begin(), samples.end());
            return;
        }
        if (stream_ && !(stream_->inputFormat() == buffer.format())) finish(out);
        if (!stream_) {
            auto made =
                platform::avfoundation::AVAudioConverter::make(buffer.format(), converter_.targetFormat());
            if (!made) throw AudioConverterError::failedToCreateConverter();
            AudioConverter::applyQuality(*made, converter_.resamplerQuality());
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
