/*
 * Creates PCM formats through one set of checks and converts them to and from stream descriptions.
 * make() holds the range rules, and standard() and fromStreamDescription() both end in it, so a
 * format from either obeys the same limits. streamDescription() computes the byte counts that
 * fromStreamDescription() later verifies, which is why the two must change together for a format
 * to survive the round trip.
 */
#include "platform/avfoundation/AVAudioFormat.h"

#include <cmath>
#include <locale>
#include <sstream>

namespace platform::avfoundation {

namespace {
// Far above any audio rate, far below what would overflow frame arithmetic.
constexpr double kMaximumSampleRate = 1e9;
// With at most 8 bytes a sample, a frame takes at most 8192 bytes, so even 2^32 frames come to
// 2^45 bytes and fit a 64-bit size.
constexpr std::uint32_t kMaximumChannels = 1024;
}  // namespace

std::optional<AVAudioFormat> AVAudioFormat::make(AVAudioCommonFormat commonFormat, double sampleRate,
                                                 std::uint32_t channelCount, bool interleaved) {
    if (commonFormat == AVAudioCommonFormat::otherFormat) return std::nullopt;
    // NaN fails both comparisons and would slip through them, so isfinite() is what refuses it.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || sampleRate > kMaximumSampleRate) return std::nullopt;
    if (channelCount == 0 || channelCount > kMaximumChannels) return std::nullopt;
    // One channel has no layout; it counts as non-interleaved so equal formats compare equal.
    if (channelCount == 1) interleaved = false;
    return AVAudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

std::optional<AVAudioFormat> AVAudioFormat::standard(double sampleRate, std::uint32_t channelCount) {
    return make(AVAudioCommonFormat::pcmFormatFloat32, sampleRate, channelCount, false);
}

std::optional<AVAudioFormat> AVAudioFormat::fromStreamDescription(const AudioStreamBasicDescription& d) {
    if (d.mFormatID != kAudioFormatLinearPCM) return std::nullopt;
    if (d.mFormatFlags & kAudioFormatFlagIsBigEndian) return std::nullopt;
    if (d.mFramesPerPacket != 1 || d.mChannelsPerFrame == 0) return std::nullopt;
    AVAudioCommonFormat format = AVAudioCommonFormat::otherFormat;
    // The float flag is looked at first, so it wins if the integer flag is set too. A width that
    // does not fit the kind, such as 24 bits, leaves otherFormat and is refused below.
    if (d.mFormatFlags & kAudioFormatFlagIsFloat) {
        if (d.mBitsPerChannel == 32) format = AVAudioCommonFormat::pcmFormatFloat32;
        if (d.mBitsPerChannel == 64) format = AVAudioCommonFormat::pcmFormatFloat64;
    } else if (d.mFormatFlags & kAudioFormatFlagIsSignedInteger) {
        if (d.mBitsPerChannel == 16) format = AVAudioCommonFormat::pcmFormatInt16;
        if (d.mBitsPerChannel == 32) format = AVAudioCommonFormat::pcmFormatInt32;
    }
    if (format == AVAudioCommonFormat::otherFormat) return std::nullopt;
    const bool interleaved = (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
    const std::uint32_t sampleBytes = d.mBitsPerChannel / 8;
    // Without interleaving the byte counts describe one channel only: 16-bit stereo has 4 bytes a
    // frame interleaved and 2 otherwise. Comparing them rules out padded samples without
    // consulting the packed flag.
    const std::uint32_t frameBytes = interleaved ? sampleBytes * d.mChannelsPerFrame : sampleBytes;
    if (d.mBytesPerFrame != frameBytes || d.mBytesPerPacket != frameBytes) return std::nullopt;
    // The rate and the upper channel limit are left to make(), which also drops the interleaved
    // mark for one channel.
    return make(format, d.mSampleRate, d.mChannelsPerFrame, interleaved);
}

std::uint32_t AVAudioFormat::bytesPerSample() const {
    switch (commonFormat_) {
        case AVAudioCommonFormat::pcmFormatInt16:
            return 2;
        case AVAudioCommonFormat::pcmFormatFloat64:
            return 8;
        // Float32 and Int32 both take 4 bytes; otherFormat never gets here because make() refuses
        // it.
        default:
            return 4;
    }
}

AudioStreamBasicDescription AVAudioFormat::streamDescription() const {
    AudioStreamBasicDescription d;
    d.mSampleRate = sampleRate_;
    d.mFormatID = kAudioFormatLinearPCM;
    const bool isFloat = commonFormat_ == AVAudioCommonFormat::pcmFormatFloat32 ||
                         commonFormat_ == AVAudioCommonFormat::pcmFormatFloat64;
    // A single channel is stored as non-interleaved, so its description carries that flag even if
    // the caller asked for interleaving.
    d.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                     kAudioFormatFlagIsPacked | (interleaved_ ? 0u : kAudioFormatFlagIsNonInterleaved);
    d.mBitsPerChannel = bytesPerSample() * 8;
    d.mChannelsPerFrame = channelCount_;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = interleaved_ ? bytesPerSample() * channelCount_ : bytesPerSample();
    d.mBytesPerPacket = d.mBytesPerFrame;
    return d;
}

std::string AVAudioFormat::description() const {
    // Indexed by the enum's value, so the order must follow AVAudioCommonFormat.
    static const char* const names[] = {"other", "Float32", "Float64", "Int16", "Int32"};
    std::ostringstream out;
    out.imbue(std::locale::classic());  // "16000 Hz", never "16.000 Hz"
    out << channelCount_ << " ch, " << sampleRate_ << " Hz, " << names[static_cast<int>(commonFormat_)]
        << (interleaved_ ? ", interleaved" : ", deinterleaved");
    return out.str();
}

}  // namespace platform::avfoundation
