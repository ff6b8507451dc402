/*
 * Turns an audio file into a memory-mapped sample source and reports how long that took. A WAV
 * file whose layout already fits the target rate is mapped where it lies; anything else is
 * converted to raw mono floats in a temporary file, which is then mapped. Until the source has
 * taken over that file, a guard deletes it on any failure. Errors leave as AudioSourceError.
 */
#include "aurelon/shared/AudioSourceFactory.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/PcmWavLayout.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/Identifiers.h"

namespace aurelon {

static_assert(std::endian::native == std::endian::little, "the raw file holds little-endian floats");

namespace {

double wallClockSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A write-only descriptor that is closed on every path; a failing close is ignored.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // A single write may accept fewer bytes than asked, so the loop advances by what was written
    // until nothing is left.
    void write(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            const ssize_t written = ::write(fd_, bytes, size);
            // A signal interrupted the call before any byte was taken, so the same range is tried
            // again.
            if (written < 0 && errno == EINTR) continue;
            if (written < 0)
                throw std::system_error(errno, std::generic_category(), "writing the temporary audio file");
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
    }
    void synchronize() {
        if (::fsync(fd_) != 0)
            throw std::system_error(errno, std::generic_category(), "flushing the temporary audio file");
    }
    // Throws when the close reports a failure (data may not have reached the file).
    void closeChecked() {
        // The member is cleared before closing, so the destructor cannot close the same descriptor
        // number a second time, even when this throws.
        const int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0) {
            throw std::system_error(errno, std::generic_category(), "closing the temporary audio file");
        }
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_;
};

std::string describe(const std::exception& error) {
    return error.what();
}

}  // namespace

AudioSourceFactory::AudioSourceFactory() : logger_("AudioSourceFactory") {}

std::filesystem::path AudioSourceFactory::makeTemporaryURL() {
    return platform::foundation::Directories::temporary() /
           ("aurelon-streaming-" + platform::foundation::makeUuidString() + ".raw");
}

AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(
    const std::filesystem::path& url, int targetSampleRate,
    AudioConverter::ResamplerQuality resamplerQuality) {
    const double startTime = wallClockSeconds();
    try {
        std::string extension = url.extension().string();
        // Lets ".WAV" match as well. The cast to unsigned char is required because tolower is
        // undefined for negative char values.
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (extension == ".wav") {
            auto bytes = platform::foundation::MappedFile::map(url);
            // When parse yields no layout, control falls through to the conversion below instead
            // of failing.
            if (const auto layout = PcmWavLayout::parse(bytes->bytes(), targetSampleRate)) {
                logger_.debug("Mapped PCM wav in place: " + std::to_string(layout->sampleCount) + " samples");
                DiskBackedAudioSampleSource source(
                    std::move(bytes), DiskBackedAudioSampleSource::Encoding::pcm16(layout->dataOffset),
                    std::nullopt, layout->sampleCount);
                return Result{std::move(source), wallClockSeconds() - startTime};
            }
        }
        return convertToTemporaryFile(url, targetSampleRate, resamplerQuality, startTime);
    } catch (const AudioSourceError&) {
        // Rethrown as it is, so a message already in its final form is not wrapped and logged
        // again; other exceptions become processingFailed.
        throw;
    } catch (const std::exception& error) {
        const std::string message = "Streaming audio source creation failed: " + describe(error);
        logger_.error(message);
        throw AudioSourceError::processingFailed(message);
    }
}

AudioSourceFactory::Result AudioSourceFactory::convertToTemporaryFile(
    const std::filesystem::path& url, int targetSampleRate, AudioConverter::ResamplerQuality resamplerQuality,
    double startTime) {
    auto file = platform::avfoundation::AVAudioFile::forReading(url);
    const auto input = file->processingFormat();
    const auto target = platform::avfoundation::AVAudioFormat::standard(targetSampleRate, 1);
    if (!target) throw AudioConverterError::failedToCreateSourceFormat();

    const std::filesystem::path temporaryURL = makeTemporaryURL();
    // O_EXCL makes the call fail if the path already exists, so no existing file is overwritten,
    // and 0600 limits access to the owner.
    const int fd = ::open(temporaryURL.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " +
                                                 temporaryURL.string());
    }
    // Until the source owns the file, any failure removes it: no half-written file is left behind.
    bool owned = false;
    // Holds references, so it sees owned change later on. It is declared before the file handle,
    // so during unwinding the descriptor is closed first and the file removed afterwards. The
    // error_code form of remove keeps the destructor from throwing.
    struct RemoveUnlessOwned {
        const std::filesystem::path& path;
        const bool& owned;
        ~RemoveUnlessOwned() {
            if (!owned) {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
        }
    } guard{temporaryURL, owned};

    std::int64_t totalSamples = 0;
    {
        FileHandle handle(fd);
        logger_.debug("Streaming conversion " + shortestDecimal(input.sampleRate()) + "Hz\u00D7" +
                      std::to_string(input.channelCount()) + "ch \u2192 " +
                      shortestDecimal(target->sampleRate()) + "Hz\u00D7" +
                      std::to_string(target->channelCount()) + "ch");
        AudioConverter converter(*target, resamplerQuality, false);
        try {
            // Each converted run is appended as raw floats and counted, giving a total to compare
            // with the mapped file.
            converter.convertFile(*file, [&](std::span<const float> run) {
                handle.write(run.data(), run.size() * sizeof(float));
                totalSamples += static_cast<std::int64_t>(run.size());
            });
        } catch (const std::exception& error) {
            logger_.error("Streaming conversion failed before file mapping: " + describe(error));
            throw;
        }
        // Flushing and the checked close come before mapping, so a write error reported late still
        // throws while the guard can delete the file.
        handle.synchronize();
        handle.closeChecked();
    }

    // The size serves the log alone; failing to read it does not stop the conversion.
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(temporaryURL, sizeError);
    if (!sizeError) logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
    logger_.debug("Streaming audio total samples=" + std::to_string(totalSamples));

    DiskBackedAudioSampleSource source(platform::foundation::MappedFile::map(temporaryURL), temporaryURL);
    // Set once the source exists: if mapping or construction throws, the flag is still false and
    // the file is removed.
    owned = true;
    // A mismatch is logged but not fatal; the source keeps the count derived from the mapping.
    if (source.sampleCount() != totalSamples) {
        logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                        ", tracked=" + std::to_string(totalSamples) + "); continuing");
    }
    return Result{std::move(source), wallClockSeconds() - startTime};
}

}  // namespace aurelon
