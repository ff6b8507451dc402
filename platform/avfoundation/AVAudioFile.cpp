/*
 * Reads and writes audio files through libsndfile, giving callers float samples with one array per
 * channel whatever the file itself stores. The two factories open a file, check its rate, channels
 * and format, and fix whether the object reads or writes. After that, read() and write() work
 * onwards from a shared frame position, which setFramePosition() can move, and pass multichannel
 * audio through a reused interleaved buffer. Failures are thrown as AVError. Once close() has run,
 * reading and writing throw, while seeking or closing again does nothing.
 */
#include "platform/avfoundation/AVAudioFile.h"

#include <cmath>

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/avfoundation/AVError.h"

namespace platform::avfoundation {

// Owns the libsndfile handle. The factories create it before opening, so an exception thrown by a
// later check still closes the file. A null file means that opening failed or close() has already
// run.
struct AVAudioFile::Handle {
    SNDFILE* file = nullptr;
    ~Handle() {
        if (file != nullptr) sf_close(file);
    }
};

namespace {

// Picks the sample type that describes the stored data without losing bits: 8-bit goes to int16
// and 24-bit to int32. Compressed subtypes have no sample width of their own and fall to float32,
// as stored floats do. The result is only descriptive, since read() and write() exchange floats
// with the library.
AVAudioCommonFormat storedFormat(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
            return AVAudioCommonFormat::pcmFormatInt16;
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
            return AVAudioCommonFormat::pcmFormatInt32;
        case SF_FORMAT_DOUBLE:
            return AVAudioCommonFormat::pcmFormatFloat64;
        default:
            return AVAudioCommonFormat::pcmFormatFloat32;
    }
}

std::string openFailure(const std::filesystem::path& path, const std::string& reason) {
    return "The audio file \"" + path.filename().string() + "\" could not be opened: " + reason;
}

// Gives only the container. Vorbis and Opus share Ogg here and are told apart by subtypeFormat().
int majorFormat(AVAudioFile::FileType type) {
    switch (type) {
        case AVAudioFile::FileType::wav:
            return SF_FORMAT_WAV;
        case AVAudioFile::FileType::aiff:
            return SF_FORMAT_AIFF;
        case AVAudioFile::FileType::flac:
            return SF_FORMAT_FLAC;
        case AVAudioFile::FileType::oggVorbis:
        case AVAudioFile::FileType::oggOpus:
            return SF_FORMAT_OGG;
        case AVAudioFile::FileType::mp3:
            return SF_FORMAT_MPEG;
    }
    return 0;
}

// For the compressed types the codec is the subtype and the requested sample format is ignored:
// oggVorbis with int16 is still Vorbis.
int subtypeFormat(AVAudioFile::FileType type, AVAudioFile::SampleFormat format) {
    switch (type) {
        case AVAudioFile::FileType::oggVorbis:
            return SF_FORMAT_VORBIS;
        case AVAudioFile::FileType::oggOpus:
            return SF_FORMAT_OPUS;
        case AVAudioFile::FileType::mp3:
            return SF_FORMAT_MPEG_LAYER_III;
        default:
            break;
    }
    switch (format) {
        case AVAudioFile::SampleFormat::int16:
            return SF_FORMAT_PCM_16;
        case AVAudioFile::SampleFormat::int24:
            return SF_FORMAT_PCM_24;
        case AVAudioFile::SampleFormat::int32:
            return SF_FORMAT_PCM_32;
        case AVAudioFile::SampleFormat::float32:
            return SF_FORMAT_FLOAT;
        case AVAudioFile::SampleFormat::float64:
            return SF_FORMAT_DOUBLE;
        // A file type that stores plain samples cannot be written as compressed. Zero leaves the
        // format without a subtype, which sf_format_check() in forWriting() refuses.
        case AVAudioFile::SampleFormat::compressed:
            return 0;
    }
    return 0;
}

}  // namespace

std::unique_ptr<AVAudioFile> AVAudioFile::forReading(const std::filesystem::path& path) {
    SF_INFO info;
    // libsndfile expects the format field to be zero when it opens a file for reading, as it works
    // out the format itself.
    std::memset(&info, 0, sizeof info);
    auto handle = std::make_unique<Handle>();
    handle->file = sf_open(path.c_str(), SFM_READ, &info);
    // With no handle to ask, sf_strerror(nullptr) gives the reason for the last failed open.
    if (handle->file == nullptr)
        throw AVError(AVError::Code::fileOpenFailed, openFailure(path, sf_strerror(nullptr)));
    // Tested before the range check below, so that a missing rate is reported as missing and not
    // as out of range.
    if (info.channels <= 0 || info.samplerate <= 0) {
        throw AVError(AVError::Code::invalidFormat,
                      openFailure(path, "it declares no channels or no sample rate"));
    }
    // A few hertz would be resampled many thousandfold (minutes and gigabytes for a small file);
    // no recording is made outside this range.
    if (info.samplerate < kMinFileSampleRate || info.samplerate > kMaxFileSampleRate) {
        throw AVError(AVError::Code::invalidFormat,
                      openFailure(path, "its sample rate of " + std::to_string(info.samplerate) +
                                            " Hz is outside " + std::to_string(kMinFileSampleRate) + " to " +
                                            std::to_string(kMaxFileSampleRate) + " Hz"));
    }
    const auto processing =
        AVAudioFormat::standard(info.samplerate, static_cast<std::uint32_t>(info.channels));
    // The same rate and channels as the processing format, but interleaved and in the file's own
    // sample type.
    const auto stored = AVAudioFormat::make(storedFormat(info.format & SF_FORMAT_SUBMASK), info.samplerate,
                                            static_cast<std::uint32_t>(info.channels), true);
    if (!processing || !stored) {
        throw AVError(AVError::Code::invalidFormat,
                      openFailure(path, "its channel count or rate is not usable"));
    }
    // A negative frame count becomes zero, and read() then returns empty buffers. The length is
    // only what the file states; read() deals with files that end sooner.
    const std::int64_t length = std::max<sf_count_t>(0, info.frames);
    return std::unique_ptr<AVAudioFile>(
        new AVAudioFile(path, std::move(handle), *stored, *processing, length, false));
}

// Gives the number of frames the file would have at another rate, rounded up so that a last
// partial frame has room: 100000 frames at 44100 Hz make 36281.2 at 16000 Hz, so 36282. The stated
// length may be absurd, so the sum is done in double and limited by duration before it becomes an
// integer.
std::int64_t AVAudioFile::convertedLength(double targetRate) const {
    const double rate = processingFormat_.sampleRate();
    const double frames = std::ceil(static_cast<double>(length_) / rate * targetRate);
    const double limit = targetRate * static_cast<double>(kMaxConvertedSeconds);
    // Written as negated comparisons so that NaN is refused too. The target rate needs its own
    // test: at a rate of zero both frames and limit would be zero and pass.
    if (!(targetRate > 0) || !(frames <= limit)) {
        throw AVError(AVError::Code::invalidFormat,
                      "The audio file \"" + path_.filename().string() +
                          "\" is too long to convert: it states " + std::to_string(length_) + " frames at " +
                          std::to_string(static_cast<long long>(rate)) + " Hz, more than " +
                          std::to_string(kMaxConvertedSeconds / 3600) + " hours");
    }
    return static_cast<std::int64_t>(frames);
}

std::unique_ptr<AVAudioFile> AVAudioFile::forWriting(const std::filesystem::path& path, FileType type,
                                                     SampleFormat sampleFormat, double sampleRate,
                                                     std::uint32_t channelCount) {
    const auto processing = AVAudioFormat::standard(sampleRate, channelCount);
    // libsndfile takes the rate as an int, so 44100.5 is refused here and not quietly cut to
    // 44100.
    if (!processing || sampleRate != static_cast<int>(sampleRate)) {
        throw AVError(AVError::Code::invalidFormat,
                      "The audio file \"" + path.filename().string() +
                          "\" cannot be written at this rate and channel count");
    }
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = static_cast<int>(channelCount);
    info.format = majorFormat(type) | subtypeFormat(type, sampleFormat);
    // Judges the container, subtype, rate and channel count together, before the path is touched.
    if (!sf_format_check(&info)) {
        throw AVError(AVError::Code::invalidFormat,
                      "The audio file \"" + path.filename().string() + "\" cannot be written in this format");
    }
    auto handle = std::make_unique<Handle>();
    // Opening for writing empties a file that already exists at this path, so this comes after the
    // checks: a refused request leaves the old file as it was.
    handle->file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (handle->file == nullptr) {
        throw AVError(AVError::Code::writeFailed, "The audio file \"" + path.filename().string() +
                                                      "\" could not be created: " + sf_strerror(nullptr));
    }
    // Samples beyond full scale are clipped rather than wrapped around in integer files.
    sf_command(handle->file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const auto stored =
        AVAudioFormat::make(storedFormat(info.format & SF_FORMAT_SUBMASK), sampleRate, channelCount, true);
    // The length starts at zero and grows as write() adds frames.
    return std::unique_ptr<AVAudioFile>(
        new AVAudioFile(path, std::move(handle), *stored, *processing, 0, true));
}

// Takes over the open handle and stores values that the factories have already checked.
AVAudioFile::AVAudioFile(std::filesystem::path path, std::unique_ptr<Handle> handle, AVAudioFormat fileFormat,
                         AVAudioFormat processingFormat, std::int64_t length, bool writing)
    : path_(std::move(path)),
      handle_(std::move(handle)),
      fileFormat_(fileFormat),
      processingFormat_(processingFormat),
      length_(length),
      writing_(writing) {}

// Defined here because Handle is complete only in this source file, and unique_ptr needs the full
// type to delete it. Destruction closes a file still open but drops the result, so call close()
// after writing to learn of a failure.
AVAudioFile::~AVAudioFile() = default;

void AVAudioFile::setFramePosition(std::int64_t position) {
    if (!handle_ || handle_->file == nullptr) return;
    // Positions outside the file move to its nearest end: with 1000 frames, -5 becomes 0 and 2000
    // becomes 1000. Standing at the end is allowed, and the next read() then returns no frames.
    position = std::clamp<std::int64_t>(position, 0, length_);
    if (sf_seek(handle_->file, position, SEEK_SET) < 0) {
        throw AVError(AVError::Code::readFailed, "Cannot seek in \"" + path_.filename().string() + "\"");
    }
    // Updated only once the seek has succeeded, so that it keeps matching the library's own
    // position.
    framePosition_ = position;
}

// Replaces the buffer's contents with up to frameCount frames from the current position. Fewer may
// arrive, so callers must go by the buffer's frame length; zero marks the end of the file.
void AVAudioFile::read(AVAudioPCMBuffer& buffer, std::uint32_t frameCount) {
    if (writing_ || !handle_ || handle_->file == nullptr) {
        throw AVError(AVError::Code::readFailed,
                      "The audio file \"" + path_.filename().string() + "\" is not open for reading");
    }
    if (!(buffer.format() == processingFormat_)) {
        throw AVError(AVError::Code::formatMismatch, "The buffer is not in the file's processing format");
    }
    // Emptied before anything is read, so that the end of the file or a failed read does not leave
    // old frames looking valid.
    buffer.setFrameLength(0);
    const std::int64_t remaining = length_ - framePosition_;
    // The smallest limit wins: asking for 8192 frames with room for 4096 and 1000 left in the file
    // reads 1000.
    const std::int64_t wanted =
        std::min<std::int64_t>({std::int64_t{frameCount}, buffer.frameCapacity(), remaining});
    if (wanted <= 0) return;

    const std::size_t channels = processingFormat_.channelCount();
    float* const* channelData = buffer.floatChannelData();
    sf_count_t got;
    // A single channel is laid out alike in both forms, so it goes straight into the caller's
    // buffer.
    if (channels == 1) {
        got = sf_readf_float(handle_->file, channelData[0], wanted);
    } else {
        interleaved_.resize(static_cast<std::size_t>(wanted) * channels);
        got = sf_readf_float(handle_->file, interleaved_.data(), wanted);
        // Runs over the frames that arrived, not those wanted, as the read may be short. In
        // stereo, frame 3 of the second channel is at 3 * 2 + 1 = 7.
        for (sf_count_t f = 0; f < got; ++f) {
            for (std::size_t c = 0; c < channels; ++c) channelData[c][f] = interleaved_[f * channels + c];
        }
    }
    // At least one frame was due by the stated length, so getting none is a failure and not a
    // normal end. A short read is still delivered, and a following call reports the problem if
    // nothing more comes.
    if (got <= 0) {
        // Without a library error the data simply stopped early, as in a file cut short, and the
        // message says so.
        const int code = sf_error(handle_->file);
        const std::string reason = code != SF_ERR_NO_ERROR
                                       ? sf_strerror(handle_->file)
                                       : std::string("the file ended before its stated length");
        throw AVError(AVError::Code::readFailed, "Reading the audio file \"" + path_.filename().string() +
                                                     "\" failed at frame " + std::to_string(framePosition_) +
                                                     ": " + reason);
    }
    framePosition_ += got;
    buffer.setFrameLength(static_cast<std::uint32_t>(got));
}

// Writes all valid frames of the buffer at the current position. An empty buffer is accepted and
// changes nothing.
void AVAudioFile::write(const AVAudioPCMBuffer& buffer) {
    if (!writing_ || !handle_ || handle_->file == nullptr) {
        throw AVError(AVError::Code::writeFailed,
                      "The audio file \"" + path_.filename().string() + "\" is not open for writing");
    }
    if (!(buffer.format() == processingFormat_)) {
        throw AVError(AVError::Code::formatMismatch, "The buffer is not in the file's processing format");
    }
    const std::size_t frames = buffer.frameLength();
    if (frames == 0) return;
    const std::size_t channels = processingFormat_.channelCount();
    float* const* channelData = buffer.floatChannelData();
    sf_count_t written;
    if (channels == 1) {
        written = sf_writef_float(handle_->file, channelData[0], static_cast<sf_count_t>(frames));
    } else {
        // The library takes frames with their channels side by side, so the separate arrays are
        // woven together first. The member buffer keeps its memory for later calls.
        interleaved_.resize(frames * channels);
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t c = 0; c < channels; ++c) interleaved_[f * channels + c] = channelData[c][f];
        }
        written = sf_writef_float(handle_->file, interleaved_.data(), static_cast<sf_count_t>(frames));
    }
    // A partial write is an error too. The position and length are then left as they were, though
    // some frames may have reached the file.
    if (written != static_cast<sf_count_t>(frames)) {
        throw AVError(AVError::Code::writeFailed, "Writing the audio file \"" + path_.filename().string() +
                                                      "\" failed: " + sf_strerror(handle_->file));
    }
    framePosition_ += written;
    // Overwriting does not shrink the file: with 1000 frames, writing 300 from frame 200 leaves
    // the position at 500 and the length at 1000.
    length_ = std::max(length_, framePosition_);
}

void AVAudioFile::close() {
    if (!handle_ || handle_->file == nullptr) return;
    const int result = sf_close(handle_->file);
    // Cleared before the result is examined, so that neither another close() nor the destructor
    // closes the handle again after the exception.
    handle_->file = nullptr;
    if (result != 0) {
        throw AVError(AVError::Code::writeFailed,
                      "Closing the audio file \"" + path_.filename().string() + "\" failed");
    }
}

}  // namespace platform::avfoundation
